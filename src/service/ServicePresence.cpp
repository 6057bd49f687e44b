/*
 * Lets a service mark in the backup folder that it backs up a database, and lets other programs
 * see that mark. announce() opens the file and takes its lock, recordResult() rewrites the record,
 * and withdraw() removes it. The held lock, not the file's existence, tells look() that the
 * service is alive. ServiceNotice::text() joins this with the latest service job from the backup
 * log, which it reads again only when the log files have changed.
 */
#include "service/ServicePresence.h"

#include "backup/BackupJob.h"
#include "core/Clock.h"
#include "history/BackupLog.h"
#include "history/BackupLogReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

constexpr int kPresenceLock = 0;
const QString kServiceKind = QStringLiteral("Dienst");

// The hour the job was due goes before its real start: a job for 14:00 that began at 14:02 is
// shown as 14:00.
QString resultText(const LoggedJob& job)
{
    const QString when = job.started.toString(QStringLiteral("dd.MM.yyyy ")) +
                         (job.slot ? job.slot->toString(QStringLiteral("HH:mm"))
                                   : job.started.toString(QStringLiteral("HH:mm")));
    if (job.succeeded)
        return when + QStringLiteral(" erfolgreich");
    return when + QStringLiteral(" fehlgeschlagen: ") + job.error;
}

// The current log comes before the older one, and each is searched from its end, so the first
// match is the latest entry. Hours that another instance backed up are passed over, as the service
// made no backup then.
std::optional<LoggedJob> latestServiceJob(const BackupLog& log)
{
    for (const QString& path : {log.path(), log.olderPath()}) {
        const LogReading reading = readBackupLog(path);
        for (qsizetype i = reading.jobs.size() - 1; i >= 0; --i) {
            const LoggedJob& job = reading.jobs[i];
            if (job.kind == kServiceKind && !job.backedUpElsewhere)
                return job;
        }
    }
    return std::nullopt;
}

} // namespace

// The extension stays in the name, so that two databases differing only in it get a file each.
QString ServicePresence::fileName(const QString& databasePath)
{
    const BackupNameParts parts = backupNameParts(databasePath);
    return parts.baseName + parts.extension + QStringLiteral(".kmb-dienst");
}

void ServicePresence::announce(const QString& backupFolder, const QString& databasePath,
                               const BackupHolder& self, const QDateTime& since)
{
    // One object holds one announcement, so the former goes first. With an empty folder or
    // database path the call therefore amounts to a withdrawal.
    withdraw();
    if (backupFolder.isEmpty() || databasePath.isEmpty())
        return;
    m_path = QDir(backupFolder).filePath(fileName(databasePath));
    if (m_file.open(m_path, SharedStateFile::Access::Write))
        return;
    // Without the lock nothing is written, so the record of the service that holds it stays. The
    // closed file also makes later recordResult() calls do nothing.
    if (m_file.tryLock(kPresenceLock) != SharedStateFile::Lock::Taken) {
        m_file.close();
        return;
    }
    // The result starts empty; recordResult() fills it after a backup.
    m_record = {self, databasePath, QString()};
    m_since = since;
    write();
}

void ServicePresence::recordResult(const QString& result)
{
    if (!m_file.isOpen())
        return;
    m_record.lastResult = result;
    write();
}

void ServicePresence::withdraw()
{
    if (!m_file.isOpen())
        return;
    // Emptied while the lock is still held. If the removal below fails, what remains names no
    // computer, and look() rejects it.
    m_file.write(QByteArray());
    m_file.close();
    QFile::remove(m_path);
}

// The whole record is written anew each time. The keys must match those in look(), which passes
// over "Seit".
void ServicePresence::write()
{
    m_file.write(QStringLiteral("Rechner=%1\nArt=%2\nProzess=%3\nDatenbank=%4\nSeit=%5\n"
                                "Letztes Backup=%6\n")
                     .arg(m_record.holder.computer, m_record.holder.role,
                          QString::number(m_record.holder.processId), m_record.databasePath,
                          m_since.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
                          m_record.lastResult)
                     .toUtf8());
}

std::optional<ServicePresence::Seen> ServicePresence::look(const QString& backupFolder,
                                                           const QString& databasePath)
{
    if (backupFolder.isEmpty() || databasePath.isEmpty())
        return std::nullopt;
    SharedStateFile file;
    if (file.open(QDir(backupFolder).filePath(fileName(databasePath)),
                  SharedStateFile::Access::ReadOnly))
        return std::nullopt;
    // A file whose lock nobody holds was left by a service that has ended.
    if (file.probe(kPresenceLock) != SharedStateFile::Lock::HeldByOther)
        return std::nullopt;
    QByteArray content;
    // Read after the probe, so the content of a file left behind is not even looked at.
    if (file.read(content))
        return std::nullopt;
    Seen seen;
    for (const QString& line : QString::fromUtf8(content).split(QLatin1Char('\n'))) {
        // Without "=" the index is -1 and both pieces below become the whole line; the check after
        // them drops it.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1);
        if (equals < 0)
            continue;
        if (key == QLatin1String("Rechner"))
            seen.holder.computer = value;
        else if (key == QLatin1String("Art"))
            seen.holder.role = value;
        else if (key == QLatin1String("Prozess"))
            seen.holder.processId = value.toLongLong();
        else if (key == QLatin1String("Datenbank"))
            seen.databasePath = value;
        else if (key == QLatin1String("Letztes Backup"))
            seen.lastResult = value;
    }
    // Catches a file that withdraw() has emptied or that holds no record yet.
    if (seen.holder.computer.isEmpty())
        return std::nullopt;
    return seen;
}

QString ServiceNotice::text(const QString& backupFolder, const QString& databasePath,
                           const BackupLog& log)
{
    // Path, size and time of change of both logs form one stamp, so an appended entry changes it,
    // as does a log moved to the older name. On the first call it differs from the empty
    // m_logStamp, which forces a read.
    QString stamp;
    for (const QString& path : {log.path(), log.olderPath()}) {
        const QFileInfo file(path);
        stamp += QStringLiteral("%1:%2:%3;").arg(path).arg(file.size()).arg(
            file.lastModified().toMSecsSinceEpoch());
    }
    if (stamp != m_logStamp) {
        m_logStamp = stamp;
        const std::optional<LoggedJob> latest = latestServiceJob(log);
        m_latestText = latest ? resultText(*latest) : QString();
        // Cleared first, so that a log no longer holding a service job does not leave the former
        // result standing.
        m_latest.reset();
        if (latest) {
            const QDateTime when =
                latest->slot ? wallClock(latest->started.date(), *latest->slot) : latest->started;
            m_latest = Result{when, latest->succeeded};
        }
    }

    // Asked anew at each call: a service that ends need not change the log, so the stamp would not
    // show it.
    const std::optional<ServicePresence::Seen> seen = ServicePresence::look(backupFolder, databasePath);
    // The log of this program folder knows the service that shares it; one on another computer
    // tells its latest result in the backup folder.
    const QString lastResult = !m_latestText.isEmpty() ? m_latestText
                               : seen                  ? seen->lastResult
                                                       : QString();
    // A service seen without any result gives the first sentence alone. With none seen, a service
    // job in the log gives the second sentence plus its result, and without such a job the text
    // stays empty.
    QString notice;
    if (seen)
        notice = QStringLiteral("Der Dienst auf %1 sichert diese Datenbank.").arg(seen->holder.computer);
    else if (m_latest)
        notice = QStringLiteral("Zurzeit sichert kein Dienst diese Datenbank.");
    if (!lastResult.isEmpty())
        notice += QStringLiteral(" Letztes Backup des Dienstes: ") + lastResult;
    return notice.trimmed();
}
