#include "archive/BackupList.h"

#include "archive/BackupNames.h"
#include "core/Clock.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QThread>

#include <algorithm>

namespace {

QDateTime writtenAt(const QFileInfo& file)
{
    const QDateTime local = file.lastModified();
    const QTime time = local.time();
    return wallClock(local.date(), QTime(time.hour(), time.minute(), time.second()));
}

void addMatching(QList<BackupFile>& list, const QString& folder,
                 const std::function<std::optional<BackupKind>(const QString&)>& kindOf)
{
    const QFileInfoList files =
        QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& file : files) {
        if (const std::optional<BackupKind> kind = kindOf(file.fileName()))
            list.append({QDir::toNativeSeparators(file.absoluteFilePath()), *kind,
                         writtenAt(file), file.size()});
    }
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
    std::stable_sort(list.begin(), list.end(), [](const BackupFile& a, const BackupFile& b) {
        if (a.written != b.written)
            return a.written > b.written;
        return a.path < b.path;
    });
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
