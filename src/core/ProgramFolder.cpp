/*
 * Gives the executable's folder in native separators; QCoreApplication must exist first.
 */
#include "core/ProgramFolder.h"

#include <QCoreApplication>

QString programFolder()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath());
}
