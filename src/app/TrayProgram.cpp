#include "app/TrayProgram.h"

#include "app/Application.h"
#include "app/ExitRequest.h"
#include "app/QtMessageBox.h"
#include "backup/DriverChainConnections.h"
#include "core/Clock.h"
#include "core/EndNow.h"
#include "core/ProgramFolder.h"
#include "credentials/KeychainMailPasswordStore.h"
#include "credentials/KeychainPasswordStore.h"
#include "ui/DocumentOpener.h"
#include "ui/FileDialogs.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <cstdlib>

KMB_TRAY_EXPORT int kmbRunTrayProgram(int argc, char* argv[])
{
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
    DatabaseConnections& connections = odbc.connections();
    KeychainPasswordStore passwords;
    DesktopDocumentOpener documents;
    KeychainMailPasswordStore mailPasswords;
    ApplicationServices services{messages, dialogs, clock, connections, passwords, programFolder(),
                                 [] {
                                     // "Beenden" ends the process at once, also from inside
                                     // nested event processing: nothing after it may run.
                                     endProcessNow(EXIT_SUCCESS);
                                 },
                                 documents};
    services.mailPasswords = &mailPasswords;
    Application program(std::move(services));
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
