#include "app/HeadlessMain.h"

#include "backup/DriverChainConnections.h"
#include "backup/HelperConnections.h"
#include "backup/OdbcConnections.h"
#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "commandline/Console.h"
#include "credentials/KeychainPasswordStore.h"
#include "service/HeadlessProgram.h"
#include "service/StopRequest.h"
#include "service/WindowsService.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const QString kBackupOption = QStringLiteral("--backup");
const QString kServiceOption = QStringLiteral("--dienst");
const QString kInstallOption = QStringLiteral("--dienst-einrichten");
const QString kRemoveOption = QStringLiteral("--dienst-entfernen");
const QString kAccountOption = QStringLiteral("--konto");

int wrongCall(SystemConsole& console)
{
    console.writeError(QStringLiteral("Aufruf: KM_Backup --backup | --dienst | --dienst-einrichten "
                                      "[--konto BENUTZER] | --dienst-entfernen\n"));
    return 2;
}

// The program's lines go to standard output alone: what a driver writes there (MDB Tools prints
// blank lines for a damaged file) is dropped, so a scheduler reads one line per backup.
std::FILE* programOutput()
{
#ifdef _WIN32
    return stdout;
#else
    std::fflush(stdout);
    const int ours = ::dup(STDOUT_FILENO);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::FILE* output = ours >= 0 ? ::fdopen(ours, "w") : nullptr;
    if (!output || nowhere < 0 || ::dup2(nowhere, STDOUT_FILENO) < 0) {
        if (output)
            std::fclose(output);
        if (nowhere >= 0)
            ::close(nowhere);
        return stdout;
    }
    ::close(nowhere);
    ::fcntl(ours, F_SETFD, FD_CLOEXEC);
    return output;
#endif
}

#ifdef _WIN32
// Started by the setup (elevated) or by a double click, there is no console to ask the password
// in: one of its own, kept open until the user has read how it went. Piped input is used as it is.
bool openOwnConsole()
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleWindow() ||
        (input && input != INVALID_HANDLE_VALUE && GetFileType(input) != FILE_TYPE_UNKNOWN))
        return false;
    if (!AllocConsole())
        return false;
    std::FILE* stream = nullptr;
    freopen_s(&stream, "CONIN$", "r", stdin);
    freopen_s(&stream, "CONOUT$", "w", stdout);
    freopen_s(&stream, "CONOUT$", "w", stderr);
    return true;
}
#endif

int runWithoutWindow(int argc, char* argv[], BackupCaller caller)
{
    // Before any thread exists, so that only the listener hears SIGTERM and SIGINT.
    StopRequest::prepare();
    // The plain event loop wakes once a second for the tick and does nothing else; GLib's would
    // do more each time.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    SystemConsole console(0, programOutput());
    SystemClock clock;
    OdbcConnections odbc;
    HelperConnections helper(programFolder());
    DriverChainConnections connections(odbc, helper);
    KeychainPasswordStore passwords;
    HeadlessProgram program(
        {clock, connections, passwords, programFolder(),
         [&console](const QString& line) { console.writeOut(line + QLatin1Char('\n')); },
         [](int status) {
             // Ends in the middle of a backup, whose worker must not run on: nothing after it.
             WindowsService::reportStopped(status);
             std::fflush(nullptr);
             std::_Exit(status);
         }},
        caller);
    StopRequest::listen(&program, [&program] { program.stop(); });
    int status = 0;
    if (caller == BackupCaller::Command) {
        status = program.backupNow();
    } else {
        program.startSchedule();
        status = application.exec();
    }
    StopRequest::listen(nullptr, {});
    return status;
}

} // namespace

bool isHeadlessCommand(const QStringList& arguments)
{
    const QString first = arguments.value(0);
    return first == kBackupOption || first == kServiceOption || first == kInstallOption ||
           first == kRemoveOption;
}

int runHeadlessCommand(int argc, char* argv[], const QStringList& arguments)
{
    const QString command = arguments.value(0);
#ifdef _WIN32
    const bool ownConsole = command == kInstallOption && openOwnConsole();
#endif
    SystemConsole console;
    if (command == kBackupOption && arguments.size() == 1)
        return runWithoutWindow(argc, argv, BackupCaller::Command);
    if (command == kServiceOption && arguments.size() == 1) {
        return WindowsService::runUnderServiceControl(
            [argc, argv] { return runWithoutWindow(argc, argv, BackupCaller::Service); });
    }

    const WindowsService::Console setupConsole{
        [&console](const QString& prompt) { return console.readSecretLine(prompt); },
        [&console](const QString& text) { console.writeOut(text + QLatin1Char('\n')); },
        [&console](const QString& text) { console.writeError(text + QLatin1Char('\n')); }};
    if (command == kInstallOption) {
        QString account;
        if (arguments.size() == 3 && arguments[1] == kAccountOption && !arguments[2].isEmpty())
            account = arguments[2];
        else if (arguments.size() != 1)
            return wrongCall(console);
        QCoreApplication application(argc, argv);
        const int status = WindowsService::install(account, setupConsole);
#ifdef _WIN32
        if (ownConsole) {
            console.writeOut(QStringLiteral("Weiter mit der Eingabetaste …"));
            std::getchar();
        }
#endif
        return status;
    }
    if (command == kRemoveOption && arguments.size() == 1)
        return WindowsService::remove(setupConsole);
    return wrongCall(console);
}
