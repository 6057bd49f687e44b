/*
 * Shows messages in two ways: showMessage() blocks in a nested event loop until its box is closed,
 * while showAndContinue() returns at once and puts later texts into the box still open.
 */
#include "app/QtMessageBox.h"

namespace {

QMessageBox::Icon boxIcon(MessageIcon icon)
{
    switch (icon) {
    case MessageIcon::Critical:
        return QMessageBox::Critical;
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

QtMessageBox::~QtMessageBox()
{
    // Null once the box was closed or went with its parent window, and deleting null does nothing.
    delete m_openBox.data();
}

QWidget* QtMessageBox::parentWindow() const
{
    return m_parent ? m_parent() : nullptr;
}

void QtMessageBox::showMessage(const QString& text, MessageIcon icon)
{
    QMessageBox box(boxIcon(icon), kApplicationTitle, text, QMessageBox::Ok, parentWindow());
    box.exec();
}

void QtMessageBox::showAndContinue(const QString& text, MessageIcon icon)
{
    if (!m_openBox) {
        m_openBox = new QMessageBox(boxIcon(icon), kApplicationTitle, text, QMessageBox::Ok,
                                    parentWindow());
        // Closing deletes the box, which empties m_openBox, so the next call builds a new one.
        m_openBox->setAttribute(Qt::WA_DeleteOnClose);
        m_openBox->setWindowModality(Qt::ApplicationModal);
    } else {
        m_openBox->setIcon(boxIcon(icon));
        m_openBox->setText(text);
    }
    m_openBox->show();
    m_openBox->raise();
    m_openBox->activateWindow();
}
