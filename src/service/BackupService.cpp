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
      m_generations(m_jobSettings, m_fileCheck, m_services.clock, &m_log),
      m_restoreLeftovers(m_jobSettings, m_fileCheck, m_services.clock, &m_log, m_generations)
{
    m_job.setBeforeCopy([this](qint64 bytes) { m_generations.makeRoom(bytes); });
}

QString backedUpElsewhereText(const BackupOutcome& outcome)
{
    if (!outcome.backedUpBy)
        return {};
    const QTime slot = outcome.slot.value_or(outcome.started.time());
    return QStringLiteral("Das Backup für %1 wurde %2.")
        .arg(slot.toString(QStringLiteral("HH:mm")), backedUpByText(*outcome.backedUpBy));
}

QString BackupService::roleName(BackupCaller caller)
{
    switch (caller) {
    case BackupCaller::TrayProgram:
        return QStringLiteral("Programm");
    case BackupCaller::Service:
        return QStringLiteral("Dienst");
    case BackupCaller::Command:
        return QStringLiteral("Befehl");
    }
    return {};
}

QString BackupService::logKind(const std::optional<QTime>& slot) const
{
    if (!slot || m_services.caller == BackupCaller::TrayProgram)
        return QString(); // "geplant" or "manuell" by the slot
    return roleName(m_services.caller);
}

BackupOutcome BackupService::runBackup(std::optional<QTime> slot)
{
    // The caller may change its settings while the job runs (the window answers meanwhile): the
    // job works on a copy taken now, and only its result goes back.
    m_jobSettings = m_services.settings;
    m_fieldNote.noted.reset();
    m_logLineTaken = false;
    BackupOutcome outcome;
    if (m_services.work)
        m_services.work->run([this, slot, &outcome] { outcome = runHere(slot); });
    else
        outcome = runHere(slot);
    m_services.settings.LastBackupName = m_jobSettings.LastBackupName;
    if (m_fieldNote.noted)
        m_services.lastBackupField.setLastBackupName(*m_fieldNote.noted);
    // Back on the caller's thread: the follow-ups may read its settings and start its timers.
    for (const FollowUp& followUp : m_followUps)
        followUp(outcome);
    return outcome;
}

BackupOutcome BackupService::runHere(std::optional<QTime> slot)
{
    // A stopped restore may have left a temporary file beside the database, or a second name of
    // it in the backup folder; looking there belongs beside the window like the rest of the job.
    m_restoreLeftovers.removeLeftovers();
    BackupLogEntry entry;
    entry.started = m_services.clock.now();
    entry.slot = slot;
    entry.kind = logKind(slot);
    QElapsedTimer duration;
    duration.start();
    BackupOutcome outcome;
    outcome.started = entry.started;
    outcome.slot = slot;

    // Without a database or a folder there is nothing to claim; the job tells what is missing.
    std::optional<HourClaim> claim;
    if (slot && !m_jobSettings.TargetDir.isEmpty() && !m_jobSettings.Filename.isEmpty()) {
        claim.emplace(m_jobSettings.TargetDir, m_jobSettings.Filename,
                      wallClock(entry.started.date(), *slot),
                      BackupHolder::thisProcess(roleName(m_services.caller)),
                      m_services.claimWaits);
        // Already beside the window: waiting for another instance's backup keeps it answering.
        const HourClaim::Verdict verdict = claim->take();
        if (verdict == HourClaim::Verdict::BackedUpByOther) {
            entry.backedUpBy = backedUpByText(claim->holder());
            entry.durationMs = duration.elapsed();
            outcome.durationMs = entry.durationMs;
            outcome.backedUpBy = claim->holder();
            if (takeLogLine())
                outcome.logFailure = m_log.append(entry);
            return outcome;
        }
    }

    entry.error = m_job.RunBackup(slot);
    entry.durationMs = duration.elapsed();
    if (entry.error.isEmpty()) {
        entry.backupPath = m_jobSettings.LastBackupName;
        entry.backupSize = QFileInfo(entry.backupPath).size();
    }

    outcome.error = entry.error;
    outcome.backupPath = entry.backupPath;
    outcome.backupSize = entry.backupSize;
    outcome.durationMs = entry.durationMs;
    // Not when a request to end has abandoned the job meanwhile and said so in its line.
    if (takeLogLine())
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

    // Only now may another instance see the hour as done, or try it after a failure.
    if (claim)
        claim->finish(outcome.succeeded());
    return outcome;
}
