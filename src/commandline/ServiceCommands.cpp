#include "commandline/ServiceCommands.h"

#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/EndNow.h"
#include "notify/MailPasswordStore.h"
#include "notify/Notifier.h"
#include "service/HeadlessProgram.h"
#include "service/StopRequest.h"
#include "service/WindowsService.h"

#include <QCoreApplication>

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const QString kBackup = QStringLiteral("--backup");
const QString kService = QStringLiteral("--dienst");
const QString kAccount = QStringLiteral("--konto");

int runWithoutWindow(CommandPorts& ports, BackupCaller caller)
{
    HeadlessProgram program(
        {ports.clock, *ports.connections, *ports.databasePassword, ports.programFolder,
         [&ports](const QString& line) { ports.console.writeOut(line + QLatin1Char('\n')); },
         [](int status) {
             // Ends in the middle of a backup, whose worker must not run on: nothing after it.
             WindowsService::reportStopped(status);
             endProcessNow(status);
         },
         ports.databaseCheck},
        caller);
    // The e-mail notices as in the tray program: after each backup, for the hours without one,
    // and what waits in the outbox. A mail server never holds a backup up.
    NoMailPassword noMailPassword;
    Notifier notifier({ports.programFolder, ports.clock, program.settings(),
                       ports.mailPasswordSource ? *ports.mailPasswordSource : noMailPassword});
    notifier.watch(program.backups());
    QObject::connect(&notifier, &Notifier::noticeChanged, &program,
                     [&ports](const QString& notice) {
                         if (!notice.isEmpty())
                             ports.console.writeOut(notice + QLatin1Char('\n'));
                     });
    StopRequest::listen(&program, [&program] { program.stop(); });
    int status = 0;
    if (caller == BackupCaller::Command) {
        status = program.backupNow();
        notifier.check();
        // What is not out by then stays in the outbox for the next run.
        notifier.waitUntilIdle(std::chrono::seconds(60));
    } else {
        program.startSchedule();
        notifier.checkEveryHour();
        status = QCoreApplication::exec();
    }
    StopRequest::listen(nullptr, {});
    return status;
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

WindowsService::Console setupConsole(ConsolePort& console)
{
    return {[&console](const QString& prompt) { return console.readSecretLine(prompt); },
            [&console](const QString& text) { console.writeOut(text + QLatin1Char('\n')); },
            [&console](const QString& text) { console.writeError(text + QLatin1Char('\n')); }};
}

} // namespace

int runBackupCommand(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    return runWithoutWindow(ports, BackupCaller::Command);
}

int runServiceCommand(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    return WindowsService::runUnderServiceControl(
        [&ports] { return runWithoutWindow(ports, BackupCaller::Service); });
}

int runInstallServiceCommand(const QStringList& parameters, CommandPorts& ports)
{
    QString account;
    if (parameters.size() == 2 && parameters[0] == kAccount && !parameters[1].isEmpty())
        account = parameters[1];
    else if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
#ifdef _WIN32
    const bool ownConsole = openOwnConsole();
#endif
    const int status = WindowsService::install(account, setupConsole(ports.console));
#ifdef _WIN32
    if (ownConsole) {
        ports.console.writeOut(QStringLiteral("Weiter mit der Eingabetaste …"));
        std::getchar();
    }
#endif
    return status;
}

int runRemoveServiceCommand(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    return WindowsService::remove(setupConsole(ports.console));
}

std::FILE* prepareForCommand(const QStringList& arguments)
{
    if (arguments.value(0) != kBackup && arguments.value(0) != kService)
        return stdout;
    // Before any thread exists, so that only the listener hears SIGTERM and SIGINT.
    StopRequest::prepare();
    // The plain event loop wakes for the tick every few seconds and does nothing else; GLib's would
    // do more each time.
    qputenv("QT_NO_GLIB", "1");
#ifdef _WIN32
    return stdout;
#else
    // A scheduler reads one line per backup: what a driver writes to standard output (MDB Tools
    // prints blank lines for a damaged file) goes nowhere.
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
