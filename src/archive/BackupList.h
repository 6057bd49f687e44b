#pragma once

#include "core/Failure.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

struct Settings;

enum class BackupKind { Hour, Day, BeforeRestore };
// Where a backup lies: in the backup folder, or in the second folder ("Zweitziel").
enum class BackupPlace { BackupFolder, SecondFolder };

struct BackupFile {
    QString path; // native separators
    BackupKind kind;
    QDateTime written; // wall-clock time of its last write: when the backup was made
    qint64 size = 0;
    BackupPlace place = BackupPlace::BackupFolder;
};

// Every backup of the configured database in the backup folder, newest first: the hour files,
// the generations in Archiv and the databases kept before a restore. Reads names and sizes only.
QList<BackupFile> listBackups(const Settings& settings);

// The same, with the generations in the second folder `secondFolder` (none where it is empty);
// of two written at the same time, the backup folder's comes first. A network folder that has
// gone away can keep a look into it waiting for minutes: the second folder is read on a thread of
// its own for no longer than `limit`, and where it cannot be read its backups are missing from
// the list and `secondFolderFailure` says why.
QList<BackupFile> listBackups(const Settings& settings, const QString& secondFolder,
                              std::chrono::milliseconds limit, MaybeFailure* secondFolderFailure);

// "Stunde", "Tag", "vor Wiederherstellung".
QString kindText(BackupKind kind);

// "Sicherungsordner", "Zweitziel".
QString placeText(BackupPlace place);

// The verdict of the file check as the list shows it: "in Ordnung", otherwise what is wrong.
QString verdictText(const MaybeFailure& checkOutcome);

// Checks files one after the other on a thread of its own and reports each verdict on the
// thread that owns this object, so that a window stays responsive over hundreds of backups.
// Destroying it stops after the file being checked; a file in a network folder that has gone
// away can hold that check for minutes, so it waits for it only a moment and then leaves it
// to end unseen.
class BackupChecks final : public QObject {
    Q_OBJECT
public:
    using Check = std::function<MaybeFailure(const QString& path)>;

    explicit BackupChecks(Check check, QObject* parent = nullptr);
    ~BackupChecks() override;

    void start(const QStringList& paths);

signals:
    void checked(int index, const QString& verdict, bool good);
    void finished();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    bool m_started = false;
};
