/*
 * Mirrors the daily generations from the backup folder's Archiv into a second folder and later
 * reads that mirror back. update() and verify() both begin with lookAtBothSides(), which makes
 * sure of the folders before it lists both sides; update() then copies what is missing or outdated
 * and thins out, while verify() checks the copies and has damaged ones made again. Both copy
 * through copyOne(), where m_check takes part in the copying. m_settings leads to the backup
 * folder and m_secondSettings to the second one, so the same helpers serve both sides. verifyDue()
 * reads from the log when verify() last finished.
 */
#include "archive/SecondFolder.h"

#include "archive/BackupNames.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "core/Clock.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"
#include "history/BackupLogReader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#endif

namespace {

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

#ifdef _WIN32

std::wstring wide(const QString& path)
{
    return native(path).toStdWString();
}

MaybeFailure folderThere(const QString& path)
{
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return lastSystemFailure();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return windowsFailure(WindowsError::InvalidDirectory);
    return std::nullopt;
}

// Makes one level only: CreateDirectoryW fails where the parent is missing, and reachable() relies
// on that.
MaybeFailure makeFolder(const QString& path)
{
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return std::nullopt;
    // From the second run on this is the usual case and counts as success. A file of that name
    // gives the same error, so folderThere() has to tell the two apart.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return folderThere(path);
    return lastSystemFailure();
}

#else

MaybeFailure folderThere(const QString& path)
{
    struct stat info {};
    // stat() follows symbolic links, so a link that leads to a folder is accepted as one.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return lastSystemFailure();
    if (!S_ISDIR(info.st_mode))
        return windowsFailure(WindowsError::InvalidDirectory);
    return std::nullopt;
}

MaybeFailure makeFolder(const QString& path)
{
    // The process's umask narrows 0777. As on Windows, a missing parent is an error and is not
    // made along the way.
    if (::mkdir(QFile::encodeName(path).constData(), 0777) == 0)
        return std::nullopt;
    if (errno == EEXIST)
        return folderThere(path);
    return lastSystemFailure();
}

#endif

// The number passes through unchanged, so callers still see the code of the underlying error
// beneath the longer text.
Failure explained(const Failure& failure, const QString& what)
{
    return {failure.number, what + QStringLiteral(": ") + failure.description};
}

// The limit itself still counts as the same: 2000 ms apart is equal, 2001 ms is not, whichever of
// the two is later.
bool sameTime(const QDateTime& a, const QDateTime& b)
{
    return qAbs(a.msecsTo(b)) <= SecondFolder::kSameTimeMs;
}

} // namespace

MaybeFailure secondFolderThere(const QString& secondFolder)
{
    // A relative path would be resolved against the process's working directory and could lead to
    // a different folder from one start to the next.
    if (secondFolder.isEmpty() || QDir::isRelativePath(secondFolder))
        return Failure{WindowsError::InvalidName,
                       QStringLiteral("Der Zweitziel-Ordner „%1“ ist kein vollständiger Pfad.")
                           .arg(native(secondFolder))};
    if (MaybeFailure failure = folderThere(secondFolder))
        return explained(*failure, QStringLiteral("Der Zweitziel-Ordner „%1“ ist nicht erreichbar")
                                       .arg(native(secondFolder)));
    return std::nullopt;
}

// With "E:/Zweit" and a base name "Daten", this gives "E:/Zweit/Daten/" followed by
// kArchiveFolderName. It builds the path only and does not touch the disk.
QString secondArchiveFolder(const Settings& settings, const QString& secondFolder)
{
    const BackupNames names(settings);
    return QDir(QDir(secondFolder).filePath(names.baseName())).filePath(kArchiveFolderName);
}

// m_generations is constructed from m_secondSettings, so the header must go on declaring the
// settings first. The body calls folder(), which needs m_settings and m_secondFolder to be set by
// then.
SecondFolder::SecondFolder(const Settings& settings, const QString& secondFolder,
                           DatabaseFileCheck& check, const Clock& clock, const BackupLog* log)
    : m_settings(settings),
      m_secondSettings(settings),
      m_secondFolder(secondFolder),
      m_check(check),
      m_clock(clock),
      m_log(log),
      m_generations(m_secondSettings, check, clock, log)
{
    // The second folder's generations carry the names of Archiv: Generations finds them there
    // when "<Zweitziel>/<name>" stands in for the backup folder.
    m_secondSettings.TargetDir = native(folder()) + QDir::separator();
}

QString SecondFolder::folder() const
{
    return QDir(m_secondFolder).filePath(BackupNames(m_settings).baseName());
}

QString SecondFolder::archiveFolder() const
{
    return secondArchiveFolder(m_settings, m_secondFolder);
}

void SecondFolder::setFreeSpace(Generations::FreeSpace freeSpace)
{
    m_generations.setFreeSpace(std::move(freeSpace));
}

void SecondFolder::alive() const
{
    // Calling an empty std::function throws, and setAlive() is optional.
    if (m_alive)
        m_alive();
}

// The settings decide which side is listed. Times and sizes are those at the moment of listing; a
// file whose name yields no day is left out, and a folder that is not there gives an empty list.
QList<SecondFolder::Copy> SecondFolder::copiesIn(const Settings& settings)
{
    const BackupNames names(settings);
    QList<Copy> found;
    const QFileInfoList files = QDir(names.archiveFolder())
                                    .entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden |
                                                   QDir::System);
    for (const QFileInfo& file : files) {
        if (const std::optional<QDate> day = names.generationDay(file.fileName()))
            found.append({*day, file.filePath(), file.lastModified(), file.size()});
    }
    // update() copies in this order, so when it breaks off early, the older days have had their
    // turn.
    std::sort(found.begin(), found.end(),
              [](const Copy& a, const Copy& b) { return a.day < b.day; });
    return found;
}

MaybeFailure SecondFolder::reachable() const
{
    // Only the folder "<name>" is made in it: a USB disk that is not plugged in must not turn
    // into a folder of that name on the local disk.
    if (MaybeFailure failure = secondFolderThere(m_secondFolder))
        return failure;
    // The order matters: makeFolder() makes one level at a time, so "<name>" has to exist before
    // the archive folder inside it.
    for (const QString& inside : {folder(), archiveFolder()}) {
        if (MaybeFailure failure = makeFolder(inside))
            return explained(*failure,
                             QStringLiteral("Der Ordner „%1“ im Zweitziel-Ordner kann nicht "
                                            "angelegt werden")
                                 .arg(native(inside)));
    }
    return std::nullopt;
}

// `rejected` is only ever set to true, never cleared, so the caller has to start it at false. It
// separates a copy the file check turned down from failures such as a full disk.
MaybeFailure SecondFolder::copyOne(const Copy& original, const QString& target, bool* rejected)
{
    m_generations.makeRoom(original.size);
    CopyOptions options;
    // The check is handed the bytes that the comparison goes through, and checkOpenFile() below is
    // asked of the same m_check. The object therefore carries state from one callback to the
    // other.
    options.compared = [this](qint64 offset, const char* data, qint64 length) {
        m_check.judgeCopiedBytes(offset, data, length);
    };
    options.checkCopy = [this, rejected](qintptr copy) {
        MaybeFailure failure = m_check.checkOpenFile(copy);
        if (failure && rejected)
            *rejected = true;
        return failure;
    };
    options.progress = [this](qint64) { alive(); };
    // update() and verify() match a copy to its backup by modification time. With the time of
    // copying instead, verify() would find the times apart and skip the byte comparison.
    options.keepModificationTime = true;
    options.sourceHoldsStill = true;
    if (MaybeFailure failure = copyFileReplacing(original.path, target, options))
        return explained(*failure,
                         QStringLiteral("Die Kopie von „%1“ in den Zweitziel-Ordner ist nicht "
                                        "gelungen")
                             .arg(native(original.path)));
    return std::nullopt;
}

// On failure the path and size are dropped, which is why callers then pass an empty path and 0.
// `started` must come from m_clock, since the duration is measured against it.
void SecondFolder::logLine(const QString& kind, const QString& path, qint64 size,
                           const MaybeFailure& failure, const QDateTime& started) const
{
    if (!m_log)
        return;
    BackupLogEntry entry;
    entry.started = started;
    entry.kind = kind;
    entry.durationMs = started.msecsTo(m_clock.now());
    if (failure) {
        entry.error = QStringLiteral("Fehler: ") + failure->description;
    } else {
        entry.backupPath = native(path);
        entry.backupSize = size;
    }
    m_log->append(entry);
}

MaybeFailure SecondFolder::lookAtBothSides(QList<Copy>& originals, QList<Copy>& there) const
{
    alive();
    const QDateTime started = m_clock.now();
    if (MaybeFailure failure = reachable()) {
        // Logged here, so update() and verify() just return the failure without a second line.
        logLine(kSecondFolderKind, {}, 0, failure, started);
        return failure;
    }
    // Listed only once reachable() has succeeded; an unreachable folder would otherwise look like
    // one without copies.
    originals = copiesIn(m_settings);
    there = copiesIn(m_secondSettings);
    return std::nullopt;
}

SecondFolder::Outcome SecondFolder::update(const QDate& today)
{
    Outcome outcome;
    QList<Copy> originals;
    QList<Copy> there;
    if ((outcome.failure = lookAtBothSides(originals, there)))
        return outcome;
    // The rule is applied to the days of both sides together, because the second folder may hold
    // days that Archiv no longer has. A day present on both sides is in the list twice.
    QList<QDate> days;
    for (const QList<Copy>* list : {&originals, &there}) {
        for (const Copy& copy : *list)
            days.append(copy.day);
    }
    const QList<QDate> kept = keptGenerationDays(days, today);

    for (const Copy& original : originals) {
        // Leaves only the loop: the thinning out below still runs after a stop.
        if (m_stop && m_stop())
            break;
        if (!kept.contains(original.day))
            continue;
        // Say the backup is from 12:00:00 with 5 MB. A copy from 12:00:02 with 5 MB stays, but
        // with 4 MB it is replaced; one from 12:00:03 stays whatever its size; one from 11:59:57
        // is replaced.
        const auto existing = std::find_if(there.begin(), there.end(), [&](const Copy& copy) {
            return copy.day == original.day;
        });
        // A copy as new as the backup stays; one another PC made later than ours, too.
        if (existing != there.end() &&
            (sameTime(existing->modified, original.modified)
                 ? existing->size == original.size
                 : existing->modified > original.modified))
            continue;
        alive();
        const QDateTime copyStarted = m_clock.now();
        const QString target = BackupNames(m_secondSettings).generationPath(original.day);
        bool rejected = false;
        if (const MaybeFailure failure = copyOne(original, target, &rejected)) {
            // The outcome keeps the first failure; later ones are found in the log only.
            if (!outcome.failure)
                outcome.failure = failure;
            logLine(kSecondFolderKind, {}, 0, failure, copyStarted);
            // A backup that fails its check, or that went meanwhile, is that day's matter; any
            // other failure (a folder full, gone or closed to us) would fail the next copy alike.
            if (rejected || !QFileInfo::exists(original.path))
                continue;
            break;
        }
        outcome.copied.append(original.day);
        // Today's copy gets no line here and shows only in outcome.copied.
        if (original.day != today)
            logLine(kSecondFolderKind, target, original.size, std::nullopt, copyStarted);
    }
    // Reached after a stop or a failed copy too; only the early return for an unreachable folder
    // skips it.
    m_generations.applyRetention(today);
    return outcome;
}

SecondFolder::Outcome SecondFolder::verify()
{
    Outcome outcome;
    const QDateTime started = m_clock.now();
    QList<Copy> originals;
    QList<Copy> copies;
    if ((outcome.failure = lookAtBothSides(originals, copies)))
        return outcome;
    qint64 bytesRead = 0;
    for (const Copy& copy : copies) {
        // Returns with `verified` still false and without the closing log line, so verifyDue()
        // goes on counting from the previous complete read.
        if (m_stop && m_stop())
            return outcome;
        alive();
        const QDateTime copyStarted = m_clock.now();
        const auto original = std::find_if(originals.begin(), originals.end(), [&](const Copy& o) {
            return o.day == copy.day;
        });
        MaybeFailure damage = m_check.checkFile(copy.path);
        // The check reads the database's structure; where the backup it was made from is still
        // there, a comparison finds every byte that went wrong since.
        if (!damage && original != originals.end() && sameTime(original->modified, copy.modified) &&
            original->size == copy.size) {
            bool same = false;
            if (MaybeFailure failure =
                    compareFiles(original->path, copy.path, same, [this](qint64) { alive(); }))
                damage = failure;
            else if (!same)
                damage = Failure{WindowsError::InvalidParameter,
                                 QStringLiteral("Sie weicht vom Backup „%1“ ab, aus dem sie "
                                                "kopiert wurde.")
                                     .arg(native(original->path))};
        }
        if (!damage) {
            // Only copies that pass are added up, so a damaged one does not count even when it is
            // made again below.
            bytesRead += copy.size;
            continue;
        }
        // A read that failed because the folder went away says nothing about the copy.
        if (MaybeFailure gone = reachable()) {
            outcome.failure = gone;
            logLine(kSecondFolderKind, {}, 0, gone, copyStarted);
            return outcome;
        }
        // Counted even if the new copy below succeeds: the closing line tells how many were found
        // damaged, not how many still are.
        ++outcome.damaged;
        QString text = QStringLiteral("Die Kopie „%1“ im Zweitziel-Ordner besteht die Prüfung "
                                      "nicht mehr: %2")
                           .arg(native(copy.path), damage->description);
        if (original == originals.end()) {
            text += QStringLiteral(" Das Backup dieses Tages ist im Backup-Ordner nicht mehr "
                                   "vorhanden.");
        } else if (const MaybeFailure again = copyOne(*original, copy.path)) {
            text += QStringLiteral(" Sie konnte nicht neu kopiert werden: ") + again->description;
        } else {
            text += QStringLiteral(" Sie wurde aus dem Backup-Ordner neu kopiert.");
            outcome.copied.append(copy.day);
        }
        // Carries the number of the damage, also where copying again failed for another reason;
        // that reason is in the text.
        const Failure failure{damage->number, text};
        if (!outcome.failure)
            outcome.failure = failure;
        logLine(kSecondFolderKind, {}, 0, failure, copyStarted);
    }
    // Means that the loop got through the whole list, not that the copies were good.
    outcome.verified = true;
    MaybeFailure summary;
    if (outcome.damaged)
        summary = Failure{WindowsError::InvalidParameter,
                          QStringLiteral("%1 von %2 Kopien im Zweitziel-Ordner bestanden die "
                                         "Prüfung nicht.")
                              .arg(outcome.damaged)
                              .arg(copies.size())};
    // Written with or without damage, and verifyDue() looks at the kind alone, so a read that
    // found damage restarts the interval as well.
    logLine(kSecondFolderCheckKind, archiveFolder(), bytesRead, summary, started);
    return outcome;
}

// Without a log, `lastVerified` decides alone; without either, the read is due. daysTo() counts
// changes of date, not spans of 24 hours: after a read on Monday at 23:00, the next is due from
// the following Monday at 00:00.
bool SecondFolder::verifyDue(const QDateTime& now,
                             const std::optional<QDateTime>& lastVerified) const
{
    std::optional<QDateTime> last = lastVerified;
    if (m_log) {
        const LogReading reading = readBackupLog(m_log->path());
        // Goes backwards and stops at the first line of this kind, which is the last one written.
        for (auto job = reading.jobs.crbegin(); job != reading.jobs.crend(); ++job) {
            if (job->kind == kSecondFolderCheckKind) {
                if (!last || job->started > *last)
                    last = job->started;
                break;
            }
        }
    }
    // A last read that lies ahead counts as none: the clock was set back meanwhile.
    return !last || *last > now || last->daysTo(now) >= kCheckEveryDays;
}
