#pragma once

#include "settings/AdvancedSettings.h"

#include <QDialog>

class FileDialogs;
class MessagePort;
class QLabel;
class QLineEdit;
class QPushButton;
struct Settings;

// frmAdvanced, "Datei" → "Erweitert …": the second backup folder ("Zweitziel"), saved into
// BCK_Erweitert.ini by its own key, so that the other keys and comments there stay.
class AdvancedDialog final : public QDialog {
    Q_OBJECT
public:
    AdvancedDialog(const Settings& settings, AdvancedSettingsStore store, MessagePort& messages,
                   FileDialogs& dialogs, QWidget* parent = nullptr);

private:
    void browseClicked();
    void saveClicked();

    const Settings& m_settings;
    AdvancedSettingsStore m_store;
    MessagePort& m_messages;
    FileDialogs& m_dialogs;

    QLabel* lblZweitziel = nullptr;
    QLineEdit* txtZweitziel = nullptr;
    QPushButton* cmdBrowseZweitziel = nullptr;
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;
};
