#pragma once

#include "backup/BackgroundWork.h"
#include "backup/FileCopy.h"
#include "backup/LastBackupField.h"
#include "core/MessagePort.h"
#include "scheduler/BackupRunner.h"
#include "scheduler/BackupScheduler.h"
#include "scheduler/SchedulerView.h"
#include "service/BackupService.h"
#include "service/HourClaim.h"
#include "service/SecondFolderCopies.h"
#include "service/ServicePresence.h"
#include "settings/Settings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class Clock;
class DatabaseConnections;
class DatabaseFileCheck;
class PasswordSource;

// What a run without a window uses of the world outside; tests hand in fakes.
struct HeadlessServices {
    const Clock& clock;
    DatabaseConnections& connections;
    PasswordSource& passwords;
    QString programFolder;
    // One line for whoever watches: the terminal, the journal.
    std::function<void(const QString&)> print;
    // Ends the process at once with this status: the way out of a backup under way.
    std::function<void(int status)> endProcess;
    DatabaseFileCheck* fileCheck = nullptr;
    CopyOptions copyWaits = {};
    HourClaim::Options claimWaits = {};
};

// KM_Backup without a window, a tray or a display: "--dienst" runs the tray program's schedule
// (the same decision at every full hour and every few seconds between, the same window and due
// hours, no late catch-up, the same log), "--backup" one backup now. It reads BCK_Settings.ini
// again whenever the file has changed and before each backup, so a change saved in the tray
// program's window holds from the next hour on; like every command it never writes that file.
// Each backup gives one line.
class HeadlessProgram final : public QObject,
                              private SchedulerView,
                              private BackupRunner,
                              private LastBackupField,
                              private BackgroundWork,
                              private MessagePort {
    Q_OBJECT
public:
    HeadlessProgram(HeadlessServices services, BackupCaller caller);
    ~HeadlessProgram() override;

    // "--dienst": loads the settings and ticks from now on, at each full hour and every few
    // seconds between.
    void startSchedule();
    // "--backup": one backup now, named and claimed for the minute it starts in. 0 after a good
    // backup or one another instance made, 1 otherwise.
    int backupNow();
    // The request to end: between backups the event loop ends with status 0. During a backup
    // the backup is abandoned: its log line says so, the copy under way leaves nothing behind,
    // the previous backup stays, and the process ends at once.
    void stop();

    // One tick of the schedule, as the timer gives it.
    void tick();
    // For what follows a backup beside it, such as the e-mail notices.
    BackupService& backups() { return m_backups; }
    const Settings& settings() const { return m_settings; }
    bool backupRunning() const { return m_backupRunning; }

    inline static const QString kAbandonedText = QStringLiteral(
        "Fehler: Das Backup wurde abgebrochen, weil KM_Backup beendet wurde. Die vorige "
        "Sicherung bleibt erhalten.");

private:
    // SchedulerView
    void setStatus(const QString& text, StatusColour colour) override;
    void setLastBackupName(const QString&) override {}
    MaybeFailure bringUpSettingsWindow() override { return std::nullopt; }
    void processPendingEvents() override;
    // BackupRunner
    SlotResult runBackup(const QTime& slot) override;
    // BackgroundWork
    void run(const std::function<void()>& work) override;
    void waitingForQuietMoment() override;
    // MessagePort
    void showMessage(const QString& text, MessageIcon icon) override;
    void showAndContinue(const QString&, MessageIcon) override {}

    void reloadSettings(bool always);
    // The settings in one line after `lead`, or that there are none yet.
    QString settingsLine(const QString& lead) const;
    BackupOutcome runLoggedBackup(const QTime& slot);
    QString outcomeLine(const BackupOutcome& outcome) const;
    QString timestamped(const QString& text) const;

    HeadlessServices m_services;
    BackupCaller m_caller;
    Settings m_settings;
    QString m_settingsPath;
    BackupService m_backups;
    SecondFolderCopies m_secondFolderCopies;
    BackupScheduler m_scheduler;
    QTimer m_timer;
    ServicePresence m_presence;
    struct SettingsStamp {
        qint64 written = -2;
        qint64 size = -2;
        bool operator==(const SettingsStamp&) const = default;
    };
    SettingsStamp m_settingsStamp;
    QString m_status;
    bool m_announceNextStart = true;
    bool m_scheduleRunning = false;
    bool m_backupRunning = false;
    bool m_stopping = false;
    QDateTime m_backupStarted;
    QTime m_backupSlot;
    QElapsedTimer m_backupDuration;
};
