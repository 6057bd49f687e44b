#include "app/QtMessageBox.h"
#include "core/ProgramFolder.h"
#include "settings/SettingsStore.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    Settings settings;
    QtMessageBox messages;
    SettingsStore store(settings, programFolder(), messages);
    store.LoadSettings();

    return application.exec();
}
