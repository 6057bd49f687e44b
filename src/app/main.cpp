#include "app/Application.h"
#include "app/ExitRequest.h"
#include "app/QtMessageBox.h"
#include "archive/ArchiveCommandLine.h"
#include "archive/BackupFileCheck.h"
#include "backup/DriverChainConnections.h"
#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "credentials/CommandLine.h"
#include "credentials/Console.h"
#include "credentials/KeychainPasswordStore.h"
#include "ui/DocumentOpener.h"
#include "ui/FileDialogs.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

// A GUI program starts without a console: borrow the one of the command prompt it was started
// from (run it with "start /wait") for the streams that are not redirected.
static void useParentConsole()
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
#endif

int main(int argc, char* argv[])
{
    // The tray program takes no arguments of its own but the toolkit's; the program's options
    // set up the database password or list and restore backups.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (!startsTheProgram(arguments)) {
#ifdef _WIN32
        useParentConsole();
#endif
        QCoreApplication application(argc, argv);
        const QStringList options = QCoreApplication::arguments().mid(1);
        if (isArchiveCommand(options)) {
            SystemConsole console;
            SystemClock clock;
            BackupFileCheck check;
            return runArchiveCommand(options, programFolder(), clock, check,
                                     {[&console](const QString& text) { console.writeOut(text); },
                                      [&console](const QString& text) { console.writeError(text); }});
        }
        return runCommandLine(options);
    }

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    // The program speaks German everywhere, so Qt's own dialogs (file and folder pickers,
    // message-box buttons) do so too, whatever the user's locale.
    QTranslator qtTexts;
    if (qtTexts.load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        application.installTranslator(&qtTexts);

    QtMessageBox messages;
    QtFileDialogs dialogs;
    SystemClock clock;
    ProgramDriverChain odbc(programFolder());
    KeychainPasswordStore passwords;
    DesktopDocumentOpener documents;
    Application program({messages, dialogs, clock, odbc.connections(), passwords, programFolder(), [] {
                             // "Beenden" ends the process at once, also from inside nested
                             // event processing: nothing after it may run.
                             std::fflush(nullptr);
                             std::_Exit(EXIT_SUCCESS);
                         }, documents});
    // A box belongs to the settings window while the user has it on the screen, so that it
    // opens over it and keeps it from taking input meanwhile.
    messages.setParentWindow([&program]() -> QWidget* {
        if (!program.settingsWindowLoaded())
            return nullptr;
        SettingsWindow* window = program.frmSettings();
        return window->isVisible() && !window->isMinimized() ? window : nullptr;
    });
    // Listening before the start-up, whose boxes may wait for the user meanwhile.
    listenForExitRequest(programFolder(), &application, [&program] { program.exitWhenNoBackupRuns(); });
    program.Main();
    return application.exec();
}
