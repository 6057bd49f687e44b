/*
 * Finds backups by their file names and checks them in the background. Both listBackups() collect
 * files through addMatching(), where BackupNames decides which names count, and sort them newest
 * first; the second adds the second folder's under a time limit. BackupChecks runs its checks on a
 * detached thread and sends the verdicts to the owner's thread as queued signals. Thread and owner
 * share a Shared object, which outlives whichever of them ends first.
 */
#include "archive/BackupList.h"

#include "archive/BackupNames.h"
#include "archive/SecondFolder.h"
#include "core/Clock.h"
#include "core/DetachedThread.h"
#include "core/WithinLimit.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// The number Windows gives for a wait that ran out (ERROR_TIMEOUT).
constexpr qint32 kTimeout = 1460;

// Cuts the time to whole seconds: 12:30:15.742 becomes 12:30:15. Files written within the same
// second thus compare equal, and sortNewestFirst() goes on to the place.
QDateTime writtenAt(const QFileInfo& file)
{
    const QDateTime local = file.lastModified();
    const QTime time = local.time();
    return wallClock(local.date(), QTime(time.hour(), time.minute(), time.second()));
}

// Appends the files for which kindOf gives a kind and skips the others; a folder that does not
// exist adds nothing. The order is left to the caller.
void addMatching(QList<BackupFile>& list, const QString& folder,
                 const std::function<std::optional<BackupKind>(const QString&)>& kindOf,
                 BackupPlace place = BackupPlace::BackupFolder)
{
    // QDir leaves out hidden and system files unless asked for them.
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        if (const std::optional<BackupKind> kind = kindOf(file.fileName()))
            list.append({QDir::toNativeSeparators(file.absoluteFilePath()), *kind,
                         writtenAt(file), file.size(), place});
    }
}

// The path settles what time and place leave equal, so the order does not depend on how the folder
// was read.
void sortNewestFirst(QList<BackupFile>& list)
{
    std::stable_sort(list.begin(), list.end(), [](const BackupFile& a, const BackupFile& b) {
        if (a.written != b.written)
            return a.written > b.written;
        if (a.place != b.place)
            return a.place == BackupPlace::BackupFolder;
        return a.path < b.path;
    });
}

struct SecondFolderListing {
    MaybeFailure failure;
    QList<BackupFile> backups;
};

// Runs under the time limit of listBackups(), so it returns its failure with the list instead of
// writing to anything of the caller's.
SecondFolderListing listSecondFolder(const Settings& settings, const QString& secondFolder)
{
    SecondFolderListing listing;
    if ((listing.failure = secondFolderThere(secondFolder)))
        return listing;
    const BackupNames names(settings);
    // Only generations count here; other files in that folder are passed over.
    addMatching(
        listing.backups, secondArchiveFolder(settings, secondFolder),
        [&](const QString& name) -> std::optional<BackupKind> {
            if (names.generationDay(name))
                return BackupKind::Day;
            return std::nullopt;
        },
        BackupPlace::SecondFolder);
    return listing;
}

} // namespace

QList<BackupFile> listBackups(const Settings& settings)
{
    const BackupNames names(settings);
    QList<BackupFile> list;
    addMatching(list, names.backupFolder(), [&](const QString& name) -> std::optional<BackupKind> {
        if (names.hourOf(name))
            return BackupKind::Hour;
        if (names.isKeptDatabase(name))
            return BackupKind::BeforeRestore;
        return std::nullopt;
    });
    addMatching(list, names.archiveFolder(), [&](const QString& name) -> std::optional<BackupKind> {
        if (names.generationDay(name))
            return BackupKind::Day;
        return std::nullopt;
    });
    sortNewestFirst(list);
    return list;
}

QList<BackupFile> listBackups(const Settings& settings, const QString& secondFolder,
                              std::chrono::milliseconds limit, MaybeFailure* secondFolderFailure)
{
    QList<BackupFile> list = listBackups(settings);
    MaybeFailure failure;
    if (!secondFolder.isEmpty()) {
        // Settings and folder are captured as copies, because a look that hangs may still be using
        // them after this call has given up.
        const std::optional<SecondFolderListing> listing = runWithin<SecondFolderListing>(
            limit, [settings, secondFolder] { return listSecondFolder(settings, secondFolder); });
        // No value means that the time ran out. In both failure cases the backup folder's list
        // stays as it is.
        if (!listing)
            failure = Failure{kTimeout, QStringLiteral("Der Zweitziel-Ordner „%1“ antwortet nicht.")
                                            .arg(QDir::toNativeSeparators(secondFolder))};
        else if (listing->failure)
            failure = listing->failure;
        else
            list += listing->backups;
        sortNewestFirst(list);
    }
    // Written on success too, which clears an earlier failure in the caller's variable.
    if (secondFolderFailure)
        *secondFolderFailure = failure;
    return list;
}

QString kindText(BackupKind kind)
{
    switch (kind) {
    case BackupKind::Hour:
        return QStringLiteral("Stunde");
    case BackupKind::Day:
        return QStringLiteral("Tag");
    case BackupKind::BeforeRestore:
        return QStringLiteral("vor Wiederherstellung");
    }
    return {};
}

QString placeText(BackupPlace place)
{
    switch (place) {
    case BackupPlace::BackupFolder:
        return QStringLiteral("Sicherungsordner");
    case BackupPlace::SecondFolder:
        return QStringLiteral("Zweitziel");
    }
    return {};
}

QString verdictText(const MaybeFailure& checkOutcome)
{
    if (!checkOutcome)
        return QStringLiteral("in Ordnung");
    return QStringLiteral("fehlerhaft: ") + checkOutcome->description;
}

// What the checking thread shares with its owner, who may be gone before it ends.
struct BackupChecks::Shared {
    Check check;
    // Atomic because the thread reads it between files without taking the mutex.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex, like ownerGone.
    bool done = false;
    bool ownerGone = false;
};

BackupChecks::BackupChecks(Check check, QObject* parent)
    : QObject(parent), m_shared(std::make_shared<Shared>())
{
    m_shared->check = std::move(check);
}

BackupChecks::~BackupChecks()
{
    // Set before waiting, so that the thread begins no further file.
    m_shared->stop = true;
    std::unique_lock lock(m_shared->mutex);
    // Without a start there is no thread to set `done`, and the wait would always last its full
    // two seconds. While waiting the mutex is free, so the thread can still report.
    if (m_started)
        m_shared->ended.wait_for(lock, std::chrono::seconds(2), [this] { return m_shared->done; });
    // Still under the mutex: no report is under way now, and later ones see the flag and leave the
    // owner alone.
    m_shared->ownerGone = true;
}

void BackupChecks::start(const QStringList& paths)
{
    // One run per object: a second call is ignored, even after the first has finished.
    if (m_started)
        return;
    m_started = true;
    startDetachedThread([shared = m_shared, owner = this, paths] {
        // Queued to the owner's thread while it is there; dropped there if it is gone by then.
        const auto report = [&](const std::function<void()>& signal) {
            // Held through invokeMethod(), so the owner cannot be destroyed between the test and
            // the call. The mutex is not recursive, so report() must not be called with it held.
            const std::lock_guard lock(shared->mutex);
            if (!shared->ownerGone)
                QMetaObject::invokeMethod(owner, signal, Qt::QueuedConnection);
        };
        for (int index = 0; index < paths.size() && !shared->stop; ++index) {
            const MaybeFailure outcome = shared->check(paths[index]);
            const QString verdict = verdictText(outcome);
            const bool good = !outcome;
            // Captured by value, since the signal is sent later, when this round of the loop is
            // over.
            report([owner, index, verdict, good] { emit owner->checked(index, verdict, good); });
        }
        report([owner] { emit owner->finished(); });
        // Comes after the last report: once `done` is seen, the thread no longer touches the
        // owner.
        const std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->ended.notify_all();
    });
}
