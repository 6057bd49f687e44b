#pragma once

#include "archive/Restore.h"
#include "notify/Notifier.h"
#include "backup/BackgroundWork.h"
#include "backup/LastBackupField.h"
#include "service/BackupService.h"
#include "service/ServicePresence.h"
#include "service/SecondFolderCopies.h"
#include "scheduler/BackupRunner.h"
#include "scheduler/MainForm.h"
#include "scheduler/SchedulerView.h"
#include "settings/Settings.h"
#include "settings/SettingsStore.h"
#include "ui/NotificationDialog.h"
#include "ui/AdvancedDialog.h"
#include "ui/RestoreDialog.h"
#include "ui/SettingsWindow.h"
#include "ui/TrayIcon.h"

#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class Clock;
class DocumentOpener;
class FileDialogs;
class MailDelivery;
class MailPasswordStore;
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
    // The mail account's password; none: no password is stored.
    MailPasswordStore* mailPasswords = nullptr;
    // The way to the mail server; none: libcurl.
    MailDelivery* mailDelivery = nullptr;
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
    // The e-mail settings while they are open.
    NotificationDialog* notificationDialog() const { return m_notificationDialog; }
    Notifier& notifier() { return *m_notifier; }
    // The window of the second backup folder while it is open.
    AdvancedDialog* advancedDialog() const { return m_advancedDialog; }
    SecondFolderCopies& secondFolderCopies() { return m_secondFolderCopies; }

private:
    void setStatus(const QString& text, StatusColour colour) override;
    void setLastBackupName(const QString& text) override;
    MaybeFailure bringUpSettingsWindow() override;
    void processPendingEvents() override;
    SlotResult runBackup(const QTime& slot) override;
    void run(const std::function<void()>& work) override;
    void waitingForQuietMoment() override;
    QString runManualBackup();
    void keepReachableWithoutTray();
    // Every backup job, scheduled (with its slot) or manual, goes through here into the log.
    BackupOutcome runLoggedBackup(std::optional<QTime> slot);
    void noteLogOutcome(const MaybeFailure& failure);
    void openLog();
    void openRestore();
    void openNotification();
    void openAdvanced();
    void noteArchiveOutcome(const MaybeFailure& generationFailure);
    // Whether a service backs up this database, and its latest result in the log.
    void updateServiceNotice();
    void showHealth(const BackupOutcome& outcome);
    void noteMailNotice(const QString& notice);
    QString secondFolder() const;

    ApplicationServices m_services;
    Settings m_settings;
    SettingsStore m_store;
    BackupService m_backups;
    SecondFolderCopies m_secondFolderCopies;
    // On the settings as they are now: a restore makes room in the folder the window shows.
    Generations m_restoreGenerations;
    Restore m_restore;
    std::unique_ptr<RestorePrompts> m_ownPrompts;
    QPointer<RestoreDialog> m_restoreDialog;
    std::unique_ptr<MailPasswordStore> m_ownMailPasswords;
    // After the backup service: it must go first, since the service's jobs tell it.
    std::unique_ptr<Notifier> m_notifier;
    QPointer<NotificationDialog> m_notificationDialog;
    QPointer<AdvancedDialog> m_advancedDialog;
    QString m_logNotice;
    QString m_archiveNotice;
    QString m_secondFolderNotice;
    // The last hour that another instance had backed up, until this one backs up again.
    QString m_elsewhereNotice;
    QString m_serviceNotice;
    ServiceNotice m_serviceWatch;
    QTimer m_serviceCheck;
    // The backup whose result the tray icon shows: this program's or the service's.
    QDateTime m_healthShownFor;
    QString m_mailNotice;
    QString m_statusText;
    StatusColour m_statusColour = StatusColour::Red;
    std::unique_ptr<TrayIcon> m_trayIcon;
    std::unique_ptr<MainForm> m_mainForm;
    QPointer<SettingsWindow> m_settingsWindow;
    bool m_ending = false;
    bool m_backupRunning = false;
    bool m_exitAfterBackup = false;
};
