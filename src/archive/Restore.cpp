#include "archive/Restore.h"

#include "archive/BackupNames.h"
#include "archive/DatabaseInUse.h"
#include "archive/Generations.h"
#include "archive/HardLink.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "core/Clock.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"
#include "settings/Settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kRestoreKind = QStringLiteral("Wiederherstellung");

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (first.exists() && second.exists())
        return first.canonicalFilePath() == second.canonicalFilePath();
    return QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath());
}

Failure refused(const QString& text)
{
    return {WindowsError::InvalidParameter, text};
}

} // namespace

Restore::Restore(const Settings& settings, DatabaseFileCheck& check, const Clock& clock,
                 const BackupLog* log, Generations& generations)
    : m_settings(settings),
      m_check(check),
      m_clock(clock),
      m_log(log),
      m_generations(generations),
      m_link(makeHardLink)
{
}

QString Restore::keptDatabasePath() const
{
    const QString first = BackupNames(m_settings).keptDatabasePath(m_clock.now());
    // A second restore within the same minute must not replace what the first one kept.
    QString path = first;
    const QFileInfo info(first);
    for (int number = 2; QFileInfo::exists(path); ++number)
        path = info.dir().filePath(info.completeBaseName() + QStringLiteral("_%1.").arg(number) +
                                   info.suffix());
    return QDir::toNativeSeparators(path);
}

MaybeFailure Restore::copyProven(const QString& backup, const QString& destination)
{
    // The copy is compared byte for byte with the backup, so the backup's check holds for it.
    if (MaybeFailure damaged = m_check.checkFile(backup))
        return Failure{damaged->number,
                       QStringLiteral("Das Backup ist fehlerhaft und wird nicht verwendet: ") +
                           damaged->description};
    return copyFileReplacing(backup, destination);
}

MaybeFailure Restore::copyTo(const QString& backup, const QString& destination)
{
    const QDateTime started = m_clock.now();
    QElapsedTimer duration;
    duration.start();
    MaybeFailure outcome;
    if (sameFile(destination, m_settings.Filename))
        outcome = refused(QStringLiteral("Das Ziel ist die Datenbank selbst. Um sie durch das "
                                         "Backup zu ersetzen, wählen Sie „Datenbank ersetzen …“."));
    else if (sameFile(destination, backup))
        outcome = refused(QStringLiteral("Das Ziel ist das Backup selbst."));
    else
        outcome = copyProven(backup, destination);
    log(backup, destination, outcome, started, duration.elapsed());
    return outcome;
}

MaybeFailure Restore::replaceDatabase(const QString& backup, QString* keptAs)
{
    const QDateTime started = m_clock.now();
    QElapsedTimer duration;
    duration.start();
    const QString database = m_settings.Filename;
    if (keptAs)
        keptAs->clear();

    const auto finish = [&](const MaybeFailure& outcome) {
        log(backup, database, outcome, started, duration.elapsed());
        return outcome;
    };

    if (database.isEmpty())
        return finish(refused(QStringLiteral("Es ist keine Datenbank eingestellt.")));
    if (!QFileInfo(backup).isFile())
        return finish(windowsFailure(WindowsError::FileNotFound));
    if (sameFile(backup, database))
        return finish(refused(QStringLiteral("Das Backup ist die Datenbank selbst.")));
    if (m_backupRunning && m_backupRunning())
        return finish(refused(QStringLiteral("Es läuft gerade ein Backup der Datenbank. Bitte "
                                             "nach seinem Ende noch einmal versuchen.")));
    if (MaybeFailure inUse = databaseInUse(database))
        return finish(inUse);

    // The database as it is now stays within reach. On the same file system a second name
    // keeps it at no cost, since the restored file takes the database's name by a rename and
    // the old file lives on under the second name only. Elsewhere it is copied and compared
    // with the database read again, but not judged by the check: a damaged database is often
    // the reason to restore.
    QString kept;
    if (QFileInfo::exists(database)) {
        kept = keptDatabasePath();
        if (m_link(database, kept)) {
            m_generations.makeRoom(QFileInfo(database).size());
            if (MaybeFailure failure = copyFileReplacing(database, kept))
                return finish(Failure{failure->number,
                                      QStringLiteral("Die jetzige Datenbank konnte nicht "
                                                     "aufbewahrt werden, es wurde nichts "
                                                     "geändert: ") +
                                          failure->description});
        }
    }
    // Nothing changed: the kept file goes again, above all a second name of the live database,
    // which would change along with it.
    const auto unkeep = [&] {
        if (!kept.isEmpty())
            QFile::remove(kept);
    };
    // Someone may have opened it while it was being kept.
    if (MaybeFailure inUse = databaseInUse(database)) {
        unkeep();
        return finish(inUse);
    }
    if (MaybeFailure failure = copyProven(backup, database)) {
        unkeep();
        return finish(Failure{failure->number,
                              QStringLiteral("Die Datenbank wurde nicht ersetzt: ") +
                                  failure->description});
    }
    if (keptAs)
        *keptAs = kept;
    return finish(std::nullopt);
}

void Restore::log(const QString& backup, const QString& destination, const MaybeFailure& outcome,
                  const QDateTime& started, qint64 durationMs)
{
    if (!m_log)
        return;
    BackupLogEntry entry;
    entry.started = started;
    entry.kind = kRestoreKind;
    entry.durationMs = durationMs;
    if (outcome) {
        entry.error = QStringLiteral("Fehler: ") + outcome->description +
                      QStringLiteral(" (Backup %1, Ziel %2)")
                          .arg(QDir::toNativeSeparators(backup),
                               QDir::toNativeSeparators(destination));
    } else {
        entry.backupPath = QDir::toNativeSeparators(backup);
        entry.backupSize = QFileInfo(destination).size();
    }
    m_log->append(entry);
}
