#include "service/BackupService.h"

#include "core/Clock.h"
#include "settings/Settings.h"

#include <QElapsedTimer>
#include <QFileInfo>

QDateTime BackupOutcome::when() const
{
    return slot ? wallClock(started.date(), *slot) : started;
}

BackupService::BackupService(Services services)
    : m_services(std::move(services)),
      m_insideTheJob(m_services.work),
      m_fileCheck(m_services.fileCheck ? *m_services.fileCheck : m_accessCheck),
      m_job(m_jobSettings, m_services.connections, m_fileCheck, m_services.passwords, m_fieldNote,
            m_services.clock, m_insideTheJob, m_services.copyWaits),
      m_log(m_services.programFolder),
      m_generations(m_jobSettings, m_fileCheck, m_services.clock, &m_log)
{
    m_job.setBeforeCopy([this](qint64 bytes) { m_generations.makeRoom(bytes); });
}

BackupOutcome BackupService::runBackup(std::optional<QTime> slot)
{
    // The caller may change its settings while the job runs (the window answers meanwhile): the
    // job works on a copy taken now, and only its result goes back.
    m_jobSettings = m_services.settings;
    m_fieldNote.noted.reset();
    BackupOutcome outcome;
    if (m_services.work)
        m_services.work->run([this, slot, &outcome] { outcome = runHere(slot); });
    else
        outcome = runHere(slot);
    m_services.settings.LastBackupName = m_jobSettings.LastBackupName;
    if (m_fieldNote.noted)
        m_services.lastBackupField.setLastBackupName(*m_fieldNote.noted);
    return outcome;
}

BackupOutcome BackupService::runHere(std::optional<QTime> slot)
{
    BackupLogEntry entry;
    entry.started = m_services.clock.now();
    entry.slot = slot;
    QElapsedTimer duration;
    duration.start();
    entry.error = m_job.RunBackup(slot);
    entry.durationMs = duration.elapsed();
    if (entry.error.isEmpty()) {
        entry.backupPath = m_jobSettings.LastBackupName;
        entry.backupSize = QFileInfo(entry.backupPath).size();
    }

    BackupOutcome outcome;
    outcome.started = entry.started;
    outcome.slot = slot;
    outcome.error = entry.error;
    outcome.backupPath = entry.backupPath;
    outcome.backupSize = entry.backupSize;
    outcome.durationMs = entry.durationMs;
    outcome.logFailure = m_log.append(entry);

    if (outcome.succeeded()) {
        outcome.generationFailure =
            m_generations.recordBackup(outcome.backupPath, outcome.started.date());
        if (outcome.generationFailure) {
            // The backup stands; the missing day is told in the log with a kind of its own.
            BackupLogEntry archiveEntry;
            archiveEntry.started = m_services.clock.now();
            archiveEntry.kind = QStringLiteral("Tagesbackup");
            archiveEntry.error = QStringLiteral("Fehler: ") + outcome.generationFailure->description;
            const MaybeFailure failure = m_log.append(archiveEntry);
            if (!outcome.logFailure)
                outcome.logFailure = failure;
        }
    }

    for (const FollowUp& followUp : m_followUps)
        followUp(outcome);
    return outcome;
}
