#include "archive/Generations.h"

#include "archive/BackupNames.h"
#include "archive/HardLink.h"
#include "archive/RealPath.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStorageInfo>

#include <algorithm>
#include <set>

namespace {

// The form of name removeStaleTemporaryFiles() knows, so a link a crash left behind goes too.
QString temporaryNameFor(const QString& target)
{
    return target + QStringLiteral(".kmb-tmp-%1")
                        .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
}

qint64 systemFreeSpace(const QString& folder)
{
    const QStorageInfo storage(folder);
    // Some file systems (FAT through FUSE, some network shares) tell no sizes at all: their zero
    // free bytes say nothing, and taken at their word they would cost every old generation.
    return storage.isValid() && storage.bytesTotal() > 0 ? storage.bytesAvailable() : -1;
}

} // namespace

Generations::Generations(const Settings& settings, DatabaseFileCheck& check, const Clock& clock,
                         const BackupLog* log)
    : m_settings(settings),
      m_check(check),
      m_clock(clock),
      m_log(log),
      m_link(makeHardLink),
      m_freeSpace(systemFreeSpace)
{
}

MaybeFailure Generations::recordBackup(const QString& hourFile, const QDate& day)
{
    const BackupNames names(m_settings);
    const QString archive = names.archiveFolder();
    // Followed, a link would take the generations to another disk, where they are thinned
    // among whatever lies there and removing them frees no space in the backup folder.
    if (isLink(archive))
        return Failure{WindowsError::InvalidDirectory,
                       QStringLiteral("Der Ordner „%1“ ist eine Verknüpfung auf einen anderen "
                                      "Ordner. Dort wird kein Tagesbackup angelegt und nichts "
                                      "gelöscht; bitte ersetzen Sie die Verknüpfung durch einen "
                                      "Ordner.")
                           .arg(QDir::toNativeSeparators(archive))};
    if (!QFileInfo(archive).isDir() && !QDir().mkpath(archive))
        return Failure{WindowsError::PathNotFound,
                       QStringLiteral("Der Ordner „%1“ kann nicht angelegt werden.")
                           .arg(QDir::toNativeSeparators(archive))};
    removeStaleTemporaryFiles(archive);

    const QString target = names.generationPath(day);
    if (linkInPlace(hourFile, target)) {
        // No hard links here: a copy, made and proven like the backup itself.
        makeRoom(QFileInfo(hourFile).size());
        CopyOptions options;
        options.checkCopy = [this](qintptr copy) { return m_check.checkOpenFile(copy); };
        if (MaybeFailure failure = copyFileReplacing(hourFile, target, options))
            return failure;
    }
    applyRetention(day);
    return std::nullopt;
}

MaybeFailure Generations::linkInPlace(const QString& hourFile, const QString& target)
{
    // The new name is made beside the old one and then takes its place, so that the day's
    // generation is always one whole backup.
    for (int attempt = 0;; ++attempt) {
        const QString temporary = temporaryNameFor(target);
        if (MaybeFailure failure = m_link(hourFile, temporary)) {
            if (failure->number == WindowsError::FileExists && attempt < 8)
                continue;
            return failure;
        }
        MaybeFailure failure = renameReplacing(temporary, target);
        // Renaming a name onto another name of the same file leaves both.
        QFile::remove(temporary);
        return failure;
    }
}

QList<Generations::Generation> Generations::generations() const
{
    const BackupNames names(m_settings);
    const QDir archive(names.archiveFolder());
    QList<Generation> found;
    // Nothing is thinned through a link (see recordBackup()).
    if (isLink(archive.path()))
        return found;
    for (const QFileInfo& file :
         archive.entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System)) {
        if (const std::optional<QDate> day = names.generationDay(file.fileName()))
            found.append({*day, file.filePath()});
    }
    std::sort(found.begin(), found.end(),
              [](const Generation& a, const Generation& b) { return a.day > b.day; });
    return found;
}

QList<QDate> keptGenerationDays(QList<QDate> days, const QDate& today)
{
    std::sort(days.begin(), days.end(), std::greater<>());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    // Counted over the days there are, never by distance from today: a clock that was a year
    // ahead for one backup adds one day and one month to the count, and the real months behind
    // it stay, all but the oldest; a clock set back loses nothing.
    std::set<int> monthsSeen;
    QList<QDate> kept;
    for (qsizetype i = 0; i < days.size(); ++i) {
        const QDate day = days[i];
        const int month = day.year() * 12 + day.month();
        const bool newestOfItsMonth =
            !monthsSeen.contains(month) && int(monthsSeen.size()) < Generations::kMonthsKept;
        monthsSeen.insert(month);
        if (i < Generations::kDaysKept || newestOfItsMonth || day == today)
            kept.append(day);
    }
    return kept;
}

void Generations::applyRetention(const QDate& today)
{
    const QList<Generation> all = generations();
    QList<QDate> days;
    for (const Generation& generation : all)
        days.append(generation.day);
    const QList<QDate> kept = keptGenerationDays(days, today);
    for (const Generation& generation : all) {
        if (!kept.contains(generation.day))
            QFile::remove(generation.path);
    }
}

void Generations::makeRoom(qint64 bytes)
{
    const BackupNames names(m_settings);
    const QString folder = names.backupFolder();
    qint64 free = m_freeSpace(folder);
    if (free < 0 || free >= bytes + kSpaceMargin)
        return;

    QList<Generation> oldestFirst = generations().mid(kNeverThinned);
    std::reverse(oldestFirst.begin(), oldestFirst.end());
    for (const Generation& generation : std::as_const(oldestFirst)) {
        if (free >= bytes + kSpaceMargin)
            return;
        // A generation made today by a link shares its data with the hour file: removing it
        // frees nothing.
        if (linkCount(generation.path) > 1)
            continue;
        const qint64 size = QFileInfo(generation.path).size();
        if (!QFile::remove(generation.path))
            continue;
        if (m_log) {
            BackupLogEntry entry;
            entry.started = m_clock.now();
            entry.kind = QStringLiteral("Generation entfernt (wenig Speicherplatz)");
            entry.backupPath = QDir::toNativeSeparators(generation.path);
            entry.backupSize = size;
            m_log->append(entry);
        }
        free = m_freeSpace(folder);
    }
}
