#pragma once

#include "service/HourClaim.h"
#include "service/SharedStateFile.h"

#include <QDateTime>
#include <QString>

#include <optional>

class BackupLog;

// Whether a service backs up a database into a backup folder, for the tray programs that back it
// up there too. The service keeps "<name of the database><extension>.kmb-dienst" in the backup
// folder open with a lock that its end frees, also a crash, and writes its latest result there.
class ServicePresence {
public:
    ServicePresence() = default;
    ~ServicePresence() { withdraw(); }
    ServicePresence(const ServicePresence&) = delete;
    ServicePresence& operator=(const ServicePresence&) = delete;

    // The service's side. Another service that announces the same database there first keeps
    // its announcement.
    void announce(const QString& backupFolder, const QString& databasePath, const BackupHolder& self,
                  const QDateTime& since);
    void recordResult(const QString& result);
    void withdraw();
    bool announced() const { return m_file.isOpen(); }

    // The tray program's side: the service that backs up this database there now, if any.
    struct Seen {
        BackupHolder holder;
        QString databasePath;
        QString lastResult; // empty before its first backup
    };
    static std::optional<Seen> look(const QString& backupFolder, const QString& databasePath);

    static QString fileName(const QString& databasePath);

private:
    void write();

    SharedStateFile m_file;
    QString m_path;
    Seen m_record;
    QDateTime m_since;
};

// The line the tray program shows under its status about the service: whether one backs up this
// database now, and the service's latest result in the backup log of this program folder. The
// log is read again only when it has changed.
class ServiceNotice {
public:
    // Empty where no service has ever backed up here and none does now.
    QString text(const QString& backupFolder, const QString& databasePath, const BackupLog& log);

    // The service's latest job in the log, as last read by text().
    struct Result {
        QDateTime when;     // its hour, or its start
        bool succeeded = false;
    };
    std::optional<Result> latestResult() const { return m_latest; }

private:
    QString m_logStamp;
    QString m_latestText;
    std::optional<Result> m_latest;
};
