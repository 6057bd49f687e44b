#pragma once

#include "core/Failure.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

class QThread;
struct Settings;

enum class BackupKind { Hour, Day, BeforeRestore };

struct BackupFile {
    QString path; // native separators
    BackupKind kind;
    QDateTime written; // wall-clock time of its last write: when the backup was made
    qint64 size = 0;
};

// Every backup of the configured database in the backup folder, newest first: the hour files,
// the generations in Archiv and the databases kept before a restore. Reads names and sizes only.
QList<BackupFile> listBackups(const Settings& settings);

// "Stunde", "Tag", "vor Wiederherstellung".
QString kindText(BackupKind kind);

// The verdict of the file check as the list shows it: "in Ordnung", otherwise what is wrong.
QString verdictText(const MaybeFailure& checkOutcome);

// Checks files one after the other on a thread of its own and reports each verdict on the
// thread that owns this object, so that a window stays responsive over hundreds of backups.
// Destroying it stops after the file being checked.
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
    Check m_check;
    QThread* m_thread = nullptr;
    std::atomic<bool> m_stop{false};
};
