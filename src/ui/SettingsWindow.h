#pragma once

#include "core/StatusColour.h"

#include <QMainWindow>
#include <QString>

#include <functional>

class FileDialogs;
class MessagePort;
class QAction;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class SettingsStore;
struct Settings;

// frmSettings: edits the four stored settings, starts a backup by hand, shows the last backup
// file and the status line. The text boxes are a working copy: `Settings` takes them over only
// through the save button. Closing the window destroys it and nothing else; whoever needs it
// again creates a new one.
class SettingsWindow final : public QMainWindow {
    Q_OBJECT
public:
    // The constructor is the load step: the window is minimised but not shown, the boxes are
    // filled from `settings`, and the status line is empty and red. `runBackup` returns "" on
    // success, otherwise the error text.
    SettingsWindow(Settings& settings, SettingsStore& store, std::function<QString()> runBackup,
                   MessagePort& messages, FileDialogs& dialogs, QString programFolder,
                   QWidget* parent = nullptr);

    // Text first, then colour; a long text wraps and the line grows downward.
    void setStatus(const QString& text, StatusColour colour);
    // Below the status line, in red: what failed beside the backups, such as the log or the
    // daily generation; "" for none. The window grows to show all of it.
    void setNotice(const QString& text);
    void setLastBackupName(const QString& text);
    // While a backup runs, the button for a manual one is off.
    void setBackupRunning(bool running);
    // Show without blocking, normal state, to the front, visible, focus; in that order.
    void bringUp();

    // True when none of the four settings boxes is empty; blanks count as filled.
    bool FieldsComplete() const;

signals:
    // "Beenden" in the menu; the application ends the program.
    void exitRequested();
    // "Protokoll öffnen" in the menu; the application opens the backup log.
    void logRequested();
    // "Wiederherstellen …" in the menu; the application opens the restore window.
    void restoreRequested();
    // "Benachrichtigung …" in the menu; the application opens the e-mail settings.
    void notificationRequested();
    // "Erweitert …" in the menu; the application opens the window of the second backup folder.
    void advancedRequested();

protected:
    bool event(QEvent* event) override;

private:
    void buildMenu();
    void buildControls();
    void fitStatusLines();

    void saveClicked();
    void manualBackupClicked();
    void browseDatabaseClicked();
    void browseFolderClicked();

    Settings& m_settings;
    SettingsStore& m_store;
    std::function<QString()> m_runBackup;
    MessagePort& m_messages;
    FileDialogs& m_dialogs;
    QString m_programFolder;
    int m_statusMinimumHeight = 0;
    int m_clientMinimumHeight = 0;

    QMenu* mnuDatei = nullptr;
    QAction* mnuRestore = nullptr;
    QAction* mnuNotification = nullptr;
    QAction* mnuAdvanced = nullptr;
    QAction* mnuLog = nullptr;
    QAction* mnuExit = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* txtFilename = nullptr;
    QPushButton* Command1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* txtTargetDir = nullptr;
    QPushButton* Command2 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* txtVon = nullptr;
    QLineEdit* txtBis = nullptr;
    QPushButton* Command3 = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* txtLastBackupName = nullptr;
    QPushButton* cmdGo = nullptr;
    QLabel* lblStatus = nullptr;
    QLabel* lblNotice = nullptr;
};
