#pragma once

#include "archive/Generations.h"
#include "archive/Restore.h"
#include "backup/AccessDatabaseCheck.h"
#include "backup/BackgroundWork.h"
#include "backup/BackupJob.h"
#include "backup/LastBackupField.h"
#include "core/Failure.h"
#include "history/BackupLog.h"
#include "service/HourClaim.h"
#include "settings/Settings.h"

#include <QDateTime>
#include <QString>
#include <QTime>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

class Clock;
class DatabaseConnections;
class DatabaseFileCheck;
class PasswordSource;

// One backup job as it ended, with what became of its log line and its day's generation.
struct BackupOutcome {
    QDateTime started;         // the program's clock when the job began
    std::optional<QTime> slot; // the full hour of a scheduled job; none for a manual one
    QString error;             // "" on success, otherwise "Fehler: … in Zeile …"
    QString backupPath;        // the backup file written; success only
    qint64 backupSize = 0;
    qint64 durationMs = 0;
    // The first line of the log that could not be written; the backup itself stands.
    MaybeFailure logFailure;
    // Why the day's generation was not made after a good backup.
    MaybeFailure generationFailure;
    // Another instance had backed up this hour (or was still at it after the longest wait), so
    // this job made none; `error` is then empty.
    std::optional<BackupHolder> backedUpBy;

    bool succeeded() const { return error.isEmpty(); }
    bool backedUpElsewhere() const { return backedUpBy.has_value(); }
    // A scheduled job is named by its hour, a manual one by the moment it was started.
    QDateTime when() const;
};

// "Das Backup für 07:00 wurde bereits von SERVER gesichert (Dienst).": the status of a job
// whose hour another instance had backed up.
QString backedUpElsewhereText(const BackupOutcome& outcome);

// Who runs the jobs: the log names a scheduled job by it ("geplant", "Dienst", "Befehl"), and
// an instance that finds its hour taken names the holder by it.
enum class BackupCaller { TrayProgram, Service, Command };

// What the tray program, the service and a scheduler's call have in common: the backup job, its
// line in BCK_Backup.log, the day's generation in Archiv, and whatever else follows a backup.
// It shows nothing; each caller tells its user in its own way.
//
// All of it runs through `work`: the password lookup, the check of the file, the test-open, the
// copy, the log line, the generation and the follow-ups, on what the settings were at the start.
// The caller's thread only takes that snapshot before and writes LastBackupName and the
// last-backup field after; so a window on it answers throughout. Without `work` everything runs
// in place on the caller's thread, as a program without a window needs it.
class BackupService {
public:
    struct Services {
        Settings& settings;
        DatabaseConnections& connections;
        PasswordSource& passwords;
        LastBackupField& lastBackupField;
        const Clock& clock;
        QString programFolder;
        // Judges the database file and each copy; none: the check of the Access file format.
        DatabaseFileCheck* fileCheck = nullptr;
        BackgroundWork* work = nullptr; // none: in place
        CopyOptions copyWaits = {};
        BackupCaller caller = BackupCaller::TrayProgram;
        HourClaim::Options claimWaits = {};
    };

    explicit BackupService(Services services);
    BackupService(const BackupService&) = delete;
    BackupService& operator=(const BackupService&) = delete;

    // Runs the job for the full hour `slot` (scheduled) or now (manual), writes its log line,
    // and after a good backup makes the day's generation; then each follow-up hears of it. A
    // scheduled job first claims its hour in the backup folder, so that of all instances backing
    // up the database there only one makes it; the others log who did.
    BackupOutcome runBackup(std::optional<QTime> slot);

    // "Programm", "Dienst" or "Befehl": how another instance names this one as the holder.
    static QString roleName(BackupCaller caller);

    // Runs after every job, in the order added, with the outcome as logged. For what a job
    // sets off and must never fail or hold it: notices, the copy to a second place. Runs on the
    // caller's thread once the job is done, so it must hand anything slow to a thread of its own.
    using FollowUp = std::function<void(const BackupOutcome&)>;
    void addFollowUp(FollowUp followUp) { m_followUps.push_back(std::move(followUp)); }

    DatabaseFileCheck& fileCheck() { return m_fileCheck; }
    const BackupLog& log() const { return m_log; }
    // The running job's log line, taken once by whoever writes it: the job at its end, or a
    // request to end that abandons the job. False when the other one has it already.
    bool takeLogLine() { return !m_logLineTaken.exchange(true); }
    // The generations as the jobs make them, on the settings of the last job's start.
    Generations& generations() { return m_generations; }

private:
    QString logKind(const std::optional<QTime>& slot) const;
    // The job's own long parts run in place, inside the whole job's work; its notice of a wait
    // for a quiet moment goes on to the caller's work.
    class InsideTheJob final : public BackgroundWork {
    public:
        explicit InsideTheJob(BackgroundWork* outer) : m_outer(outer) {}
        void run(const std::function<void()>& work) override { work(); }
        void waitingForQuietMoment() override
        {
            if (m_outer)
                m_outer->waitingForQuietMoment();
        }

    private:
        BackgroundWork* m_outer;
    };

    // The job sets the last-backup field where it runs; the caller's thread shows it afterwards.
    class FieldNote final : public LastBackupField {
    public:
        void setLastBackupName(const QString& text) override { noted = text; }
        std::optional<QString> noted;
    };

    BackupOutcome runHere(std::optional<QTime> slot);

    Services m_services;
    // What the running job reads and writes: the settings as they were at its start.
    Settings m_jobSettings;
    FieldNote m_fieldNote;
    InsideTheJob m_insideTheJob;
    AccessDatabaseCheck m_accessCheck;
    DatabaseFileCheck& m_fileCheck;
    BackupJob m_job;
    BackupLog m_log;
    std::atomic<bool> m_logLineTaken{false};
    Generations m_generations;
    // Only to clear what a stopped restore left beside the database, before each job.
    Restore m_restoreLeftovers;
    std::vector<FollowUp> m_followUps;
};
