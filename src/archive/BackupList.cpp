#include "archive/BackupList.h"

#include "archive/BackupNames.h"
#include "archive/SecondFolder.h"
#include "core/Clock.h"
#include "core/WithinLimit.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace {

// The number Windows gives for a wait that ran out (ERROR_TIMEOUT).
constexpr qint32 kTimeout = 1460;

QDateTime writtenAt(const QFileInfo& file)
{
    const QDateTime local = file.lastModified();
    const QTime time = local.time();
    return wallClock(local.date(), QTime(time.hour(), time.minute(), time.second()));
}

void addMatching(QList<BackupFile>& list, const QString& folder,
                 const std::function<std::optional<BackupKind>(const QString&)>& kindOf,
                 BackupPlace place = BackupPlace::BackupFolder)
{
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        if (const std::optional<BackupKind> kind = kindOf(file.fileName()))
            list.append({QDir::toNativeSeparators(file.absoluteFilePath()), *kind,
                         writtenAt(file), file.size(), place});
    }
}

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

SecondFolderListing listSecondFolder(const Settings& settings, const QString& secondFolder)
{
    SecondFolderListing listing;
    if ((listing.failure = secondFolderThere(secondFolder)))
        return listing;
    const BackupNames names(settings);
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
        const std::optional<SecondFolderListing> listing = runWithin<SecondFolderListing>(
            limit, [settings, secondFolder] { return listSecondFolder(settings, secondFolder); });
        if (!listing)
            failure = Failure{kTimeout, QStringLiteral("Der Zweitziel-Ordner „%1“ antwortet nicht.")
                                            .arg(QDir::toNativeSeparators(secondFolder))};
        else if (listing->failure)
            failure = listing->failure;
        else
            list += listing->backups;
        sortNewestFirst(list);
    }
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

BackupChecks::BackupChecks(Check check, QObject* parent)
    : QObject(parent), m_check(std::move(check))
{
}

BackupChecks::~BackupChecks()
{
    m_stop = true;
    if (m_thread) {
        m_thread->wait();
        delete m_thread;
    }
}

void BackupChecks::start(const QStringList& paths)
{
    if (m_thread)
        return;
    m_thread = QThread::create([this, paths] {
        for (int index = 0; index < paths.size() && !m_stop; ++index) {
            const MaybeFailure outcome = m_check(paths[index]);
            const QString verdict = verdictText(outcome);
            const bool good = !outcome;
            // Queued to this object's thread; dropped there if the object is gone by then.
            QMetaObject::invokeMethod(
                this, [this, index, verdict, good] { emit checked(index, verdict, good); },
                Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(this, [this] { emit finished(); }, Qt::QueuedConnection);
    });
    m_thread->start();
}
