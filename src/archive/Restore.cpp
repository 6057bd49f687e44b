#include "archive/Restore.h"

#include "archive/BackupNames.h"
#include "archive/DatabaseInUse.h"
#include "archive/Generations.h"
#include "archive/HardLink.h"
#include "archive/RealPath.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"
#include "settings/Settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

const QString Restore::kCopyKind = QStringLiteral("Wiederherstellung: Kopie speichern");
const QString Restore::kReplaceKind = QStringLiteral("Wiederherstellung: Datenbank ersetzen");

namespace {

// Two names of one file, also through links; for a file not there yet, where its name leads.
bool sameFile(const QString& a, const QString& b)
{
    return isSameFile(a, b) || realPath(a) == realPath(b);
}

Failure refused(const QString& text)
{
    return {WindowsError::InvalidParameter, text};
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The database as the settings name it, and where that leads through a link.
QString databaseText(const QString& configured, const QString& real)
{
    if (!leadsElsewhere(configured, real))
        return native(configured);
    return QStringLiteral("%1 (führt zu %2)").arg(native(configured), real);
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
    return native(path);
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
    log(kCopyKind, backup, native(destination), outcome,
        QStringLiteral("Ziel: ") + native(destination), started, duration.elapsed());
    return outcome;
}

MaybeFailure Restore::whyNotReplace(const QString& backup) const
{
    const QString database = m_settings.Filename;
    if (database.isEmpty())
        return refused(QStringLiteral("Es ist keine Datenbank eingestellt."));
    if (!QFileInfo(backup).isFile())
        return windowsFailure(WindowsError::FileNotFound);
    if (sameFile(backup, database))
        return refused(QStringLiteral("Das Backup ist die Datenbank selbst."));
    if (m_backupRunning && m_backupRunning())
        return refused(QStringLiteral("Es läuft gerade ein Backup der Datenbank. Bitte nach "
                                      "seinem Ende noch einmal versuchen."));
    return databaseInUse(database);
}

MaybeFailure Restore::replaceDatabase(const QString& backup, QString* keptAs)
{
    const QDateTime started = m_clock.now();
    QElapsedTimer duration;
    duration.start();
    if (keptAs)
        keptAs->clear();
    // The file the users open: through a link, the one it leads to, whose folder takes the
    // temporary file and whose old contents are kept.
    const QString database = realPath(m_settings.Filename);
    const QString destination = databaseText(m_settings.Filename, database);
    QString kept;

    const auto finish = [&](const MaybeFailure& outcome) {
        QString note = QStringLiteral("Ziel: ") + destination;
        if (!kept.isEmpty())
            note += QStringLiteral(", die vorige Datenbank liegt unter ") + kept;
        log(kReplaceKind, backup, destination, outcome, note, started, duration.elapsed());
        return outcome;
    };

    if (MaybeFailure refusal = whyNotReplace(backup))
        return finish(refusal);
    removeLeftovers();

    // The database as it is now stays within reach. On the same file system a second name
    // keeps it at no cost, since the restored file takes the database's name by a rename and
    // the old file lives on under the second name only. Elsewhere it is copied and compared
    // with the database read again, but not judged by the check: a damaged database is often
    // the reason to restore.
    if (QFileInfo::exists(database)) {
        kept = keptDatabasePath();
        if (m_link(database, kept)) {
            m_generations.makeRoom(QFileInfo(database).size());
            if (MaybeFailure failure = copyFileReplacing(database, kept)) {
                kept.clear();
                return finish(Failure{failure->number,
                                      QStringLiteral("Die jetzige Datenbank konnte nicht "
                                                     "aufbewahrt werden, es wurde nichts "
                                                     "geändert: ") +
                                          failure->description});
            }
        }
    }
    // Nothing changed: the kept file goes again, above all a second name of the live database,
    // which would change along with it.
    const auto unkeep = [&] {
        if (!kept.isEmpty())
            QFile::remove(kept);
        kept.clear();
    };
    // Someone may have opened it while it was being kept.
    if (MaybeFailure inUse = databaseInUse(m_settings.Filename)) {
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

void Restore::removeLeftovers()
{
    if (m_settings.Filename.isEmpty())
        return;
    const QString database = realPath(m_settings.Filename);
    removeStaleTemporaryFiles(QFileInfo(database).absolutePath());
    // Where the database is a link, earlier versions put their temporary file beside the link.
    const QString linkFolder = QFileInfo(m_settings.Filename).absolutePath();
    if (QDir(linkFolder) != QDir(QFileInfo(database).absolutePath()))
        removeStaleTemporaryFiles(linkFolder);

    // Until its restore has put the backup in place, the kept name is a second name of the live
    // database. One that still is after half an hour belongs to a restore that was stopped; a
    // restore of another computer may still be at work on a younger one.
    const BackupNames names(m_settings);
    const QDateTime now = m_clock.now();
    const QFileInfoList files =
        QDir(names.backupFolder()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        const std::optional<QDateTime> made = names.keptDatabaseTime(file.fileName());
        if (made && made->secsTo(now) >= kStaleAfterSeconds &&
            isSameFile(file.filePath(), database))
            QFile::remove(file.filePath());
    }
}

void Restore::log(const QString& kind, const QString& backup, const QString& destination,
                  const MaybeFailure& outcome, const QString& note, const QDateTime& started,
                  qint64 durationMs)
{
    if (!m_log)
        return;
    BackupLogEntry entry;
    entry.started = started;
    entry.kind = kind;
    entry.durationMs = durationMs;
    if (outcome) {
        entry.error = QStringLiteral("Fehler: ") + outcome->description +
                      QStringLiteral(" (Backup %1, Ziel %2)").arg(native(backup), destination);
    } else {
        entry.backupPath = native(backup);
        entry.backupSize = QFileInfo(backup).size();
        entry.note = note;
    }
    m_log->append(entry);
}
