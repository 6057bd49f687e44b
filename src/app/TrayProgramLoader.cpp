/*
 * Finds the tray library beside the executable, loads it and hands control to its entry function,
 * whose result becomes the exit status; a failure on the way is reported and gives 1.
 */
#include "app/TrayProgram.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QString>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The folder of the running executable, before any application object exists.
QString executableFolder()
{
#ifdef _WIN32
    // Room for the longest path Windows allows, 32767 characters and the closing zero, so a deep
    // folder isn't cut off at MAX_PATH.
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    return QFileInfo(QString::fromWCharArray(path, int(length))).absolutePath();
#else
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
#endif
}

void report(const QString& text)
{
#ifdef _WIN32
    MessageBoxW(nullptr, reinterpret_cast<LPCWSTR>(text.utf16()), L"KM_Backup", MB_OK | MB_ICONERROR);
#endif
    std::fputs((text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

} // namespace

int runTrayProgram(int argc, char* argv[])
{
    const QString path = QDir(executableFolder()).filePath(QString::fromLatin1(kTrayProgramFile));
    // Never unloaded: the process ends with it.
    QLibrary library(path);
    using Run = int (*)(int, char**);
    const Run run = library.load() ? reinterpret_cast<Run>(library.resolve("kmbRunTrayProgram")) : nullptr;
    // Null both when the library did not load and when it lacks the function; errorString() in the
    // message tells which.
    if (!run) {
        report(QStringLiteral("KM_Backup kann sein Fenster nicht laden: „%1“ fehlt neben dem Programm "
                              "oder ist beschädigt (%2). Bitte installieren Sie KM_Backup neu.")
                   .arg(QDir::toNativeSeparators(path), library.errorString()));
        return 1;
    }
    return run(argc, argv);
}
