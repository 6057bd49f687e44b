#include "app/Application.h"
#include "app/QtMessageBox.h"
#include "backup/OdbcConnections.h"
#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "credentials/CommandLine.h"
#include "credentials/KeychainPasswordStore.h"
#include "ui/FileDialogs.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char* argv[])
{
    // The tray program takes no arguments; arguments only set up the database password.
    if (argc > 1) {
        QCoreApplication application(argc, argv);
        return runCommandLine(QCoreApplication::arguments().mid(1));
    }

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    QtMessageBox messages;
    QtFileDialogs dialogs;
    SystemClock clock;
    OdbcConnections connections;
    KeychainPasswordStore passwords;
    Application program({messages, dialogs, clock, connections, passwords, programFolder(), [] {
                             // "Beenden" ends the process at once, also from inside nested
                             // event processing: nothing after it may run.
                             std::fflush(nullptr);
                             std::_Exit(EXIT_SUCCESS);
                         }});
    program.Main();
    return application.exec();
}
