/*
 * Answers the dialog interface with Qt's ready-made file and folder dialogs.
 */
#include "ui/FileDialogs.h"

#include <QFileDialog>

QString QtFileDialogs::openFile(QWidget* parent, const QString& preset, const QString& filter)
{
    // "A (*.x);;B (*)" gives "A (*.x)", which Qt preselects through the pointer.
    QString firstFilter = filter.section(QStringLiteral(";;"), 0, 0);
    return QFileDialog::getOpenFileName(parent, QString(), preset, filter, &firstFilter);
}

QString QtFileDialogs::pickFolder(QWidget* parent, const QString& title)
{
    return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}
