#include "commandline/CommandLineProgram.h"

#include "archive/BackupFileCheck.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "credentials/KeychainMailPasswordStore.h"
#include "credentials/KeychainPasswordStore.h"

#include <QCoreApplication>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>

namespace {

// A GUI program starts without a console: borrow the one of the command prompt it was started
// from for the streams that are not redirected.
void useParentConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    const auto unset = [](DWORD which) {
        const HANDLE handle = GetStdHandle(which);
        return handle == nullptr || handle == INVALID_HANDLE_VALUE ||
               GetFileType(handle) == FILE_TYPE_UNKNOWN;
    };
    FILE* stream = nullptr;
    if (unset(STD_INPUT_HANDLE))
        freopen_s(&stream, "CONIN$", "r", stdin);
    if (unset(STD_OUTPUT_HANDLE))
        freopen_s(&stream, "CONOUT$", "w", stdout);
    if (unset(STD_ERROR_HANDLE))
        freopen_s(&stream, "CONOUT$", "w", stderr);
}

} // namespace
#endif

int runCommandLineProgram(int argc, char* argv[])
{
#ifdef _WIN32
    useParentConsole();
#endif
    QCoreApplication application(argc, argv);
    SystemConsole console;
    SystemClock clock;
    BackupFileCheck fileCheck;
    KeychainPasswordStore passwords;
    KeychainMailPasswordStore mailPasswords;
    CommandPorts ports{console, programFolder(), clock, fileCheck, passwords, mailPasswords.store()};
    return runCommandLine(QCoreApplication::arguments().mid(1), ports);
}
