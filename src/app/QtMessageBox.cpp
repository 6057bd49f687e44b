#include "app/QtMessageBox.h"

#include <QMessageBox>

void QtMessageBox::showMessage(const QString& text, MessageIcon icon)
{
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    if (icon == MessageIcon::Critical)
        boxIcon = QMessageBox::Critical;
    else if (icon == MessageIcon::Information)
        boxIcon = QMessageBox::Information;
    QMessageBox box(boxIcon, kApplicationTitle, text, QMessageBox::Ok, m_parent);
    box.exec();
}
