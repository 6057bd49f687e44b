#pragma once

#include "settings/Settings.h"

#include <QString>

class MessagePort;

// Reads and writes BCK_Settings.ini in the program folder. Both procedures report their own
// failures as "Fehler: <number> <description>" and always return normally.
class SettingsStore {
public:
    SettingsStore(Settings& settings, QString programFolder, MessagePort& messages);

    void LoadSettings();
    void SaveSettings();

    QString settingsPath() const;
    QString defaultTargetDir() const;

private:
    Settings& m_settings;
    QString m_programFolder;
    MessagePort& m_messages;
};
