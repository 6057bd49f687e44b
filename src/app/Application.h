#pragma once

#include "archive/Restore.h"
#include "backup/BackgroundWork.h"
#include "backup/LastBackupField.h"
#include "service/BackupService.h"
#include "scheduler/BackupRunner.h"
#include "scheduler/MainForm.h"
#include "scheduler/SchedulerView.h"
#include "settings/Settings.h"
#include "settings/SettingsStore.h"
#include "ui/RestoreDialog.h"
#include "ui/SettingsWindow.h"
#include "ui/TrayIcon.h"

#include <QPointer>

#include <functional>
#include <memory>

class Clock;
class DocumentOpener;
class FileDialogs;
class MessagePort;
class PasswordSource;
class RestorePrompts;

// What the program uses of the world outside; tests hand in fakes.
struct ApplicationServices {
    MessagePort& messages;
    FileDialogs& dialogs;
    const Clock& clock;
    DatabaseConnections& connections;
    PasswordSource& passwords;
    QString programFolder;
    // Ends the process at once: no further event, tick or step runs after it.
    std::function<void()> endProcess;
    // Opens the backup log in the system's program for text files.
    DocumentOpener& documents;
    // Whether the desktop has a notification area; empty: ask the desktop.
    std::function<bool()> trayAvailable = {};
    // Judges the database file and each copy; none: the check of the Access file format.
    DatabaseFileCheck* fileCheck = nullptr;
    // The pauses and waits of the copy for a database in use.
    CopyOptions copyWaits = {};
    // The questions of the restore window; none: Qt's file dialog and message box.
    RestorePrompts* restorePrompts = nullptr;
};

inline const QString kWaitingForQuietMomentText =
    QStringLiteral("Backup wartet auf einen ruhigen Moment der Datenbank …");
inline const QString kBackupAlreadyRunningText = QStringLiteral("Es läuft bereits ein Backup.");

// Holds what lives for the whole run: the settings record and the three program-wide windows
// frmTrayIcon, frmMain and frmSettings.
class Application final : public QObject,
                          private SchedulerView,
                          private LastBackupField,
                          private BackupRunner,
                          private BackgroundWork {
    Q_OBJECT
public:
    explicit Application(ApplicationServices services);
    ~Application() override;

    // Start-up: the settings first, then the tray icon, the timer and the hidden settings window.
    void Main();
    // The menu item "Beenden". Does not return in the real program.
    void exit();
    // The same exit once no backup runs: the setup's request to end the program before it
    // replaces its files waits for a running backup to finish and be logged.
    void exitWhenNoBackupRuns();

    Settings& settings() { return m_settings; }
    TrayIcon* frmTrayIcon() const { return m_trayIcon.get(); }
    MainForm* frmMain() const { return m_mainForm.get(); }
    // Loading on use: a closed settings window is loaded again, hidden, with its load step.
    SettingsWindow* frmSettings();
    bool settingsWindowLoaded() const { return !m_settingsWindow.isNull(); }
    // The restore window while it is open.
    RestoreDialog* restoreDialog() const { return m_restoreDialog; }

private:
    void setStatus(const QString& text, StatusColour colour) override;
    void setLastBackupName(const QString& text) override;
    MaybeFailure bringUpSettingsWindow() override;
    void processPendingEvents() override;
    QString runBackup(const QTime& slot) override;
    void run(const std::function<void()>& work) override;
    void waitingForQuietMoment() override;
    QString runManualBackup();
    void keepReachableWithoutTray();
    // Every backup job, scheduled (with its slot) or manual, goes through here into the log.
    QString runLoggedBackup(std::optional<QTime> slot);
    void noteLogOutcome(const MaybeFailure& failure);
    void openLog();
    void openRestore();
    void noteArchiveOutcome(const MaybeFailure& generationFailure);

    ApplicationServices m_services;
    Settings m_settings;
    SettingsStore m_store;
    BackupService m_backups;
    // On the settings as they are now: a restore makes room in the folder the window shows.
    Generations m_restoreGenerations;
    Restore m_restore;
    std::unique_ptr<RestorePrompts> m_ownPrompts;
    QPointer<RestoreDialog> m_restoreDialog;
    QString m_logNotice;
    QString m_archiveNotice;
    QString m_statusText;
    StatusColour m_statusColour = StatusColour::Red;
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::unique_ptr<MainForm> m_mainForm;
    QPointer<SettingsWindow> m_settingsWindow;
    bool m_ending = false;
    bool m_backupRunning = false;
    bool m_exitAfterBackup = false;
};
