#pragma once

#include <QDir>
#include <QString>

// The folder of the running executable, with native separators.
QString programFolder();

// Folder, separator, name: never looks at the folder's last character, so a root folder gives
// two separators in a row, which the file system accepts.
inline QString joinProgramPath(const QString& folder, const QString& name)
{
    return folder + QDir::separator() + name;
}
