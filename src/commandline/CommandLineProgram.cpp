#include "commandline/CommandLineProgram.h"

#include "archive/BackupFileCheck.h"
#include "backup/DriverChainConnections.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "commandline/ServiceCommands.h"
#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "credentials/KeychainMailPasswordStore.h"
#include "credentials/KeychainPasswordStore.h"

#include <QCoreApplication>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>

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
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
#ifdef _WIN32
    // A service has no prompt of its own, and the console of the process that started it
    // (the service control manager's) is none of its business: its stop comes from that manager.
    if (arguments.value(0) != QLatin1String("--dienst"))
        useParentConsole();
#endif
    std::FILE* output = prepareForCommand(arguments);
    QCoreApplication application(argc, argv);
    SystemConsole console(0, output);
    SystemClock clock;
    BackupFileCheck fileCheck;
    KeychainPasswordStore passwords;
    ProgramDriverChain odbc(programFolder());
    DatabaseConnections& connections = odbc.connections();
    KeychainMailPasswordStore mailPasswords;
    CommandPorts ports{console,      programFolder(), clock,        fileCheck, passwords,
                       mailPasswords.store(), &connections, &passwords, nullptr, &mailPasswords};
    return runCommandLine(QCoreApplication::arguments().mid(1), ports);
}
