#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QTime>

#include <optional>

// One line of the backup log as read back.
struct LoggedJob {
    QDateTime started;
    QString kind;              // "geplant", "manuell", "Dienst", "Befehl", "Wiederherstellung", ...
    std::optional<QTime> slot; // the hour of a scheduled job
    bool succeeded = false;
    // Another instance had backed up the hour; `error` then says who.
    bool backedUpElsewhere = false;
    QString error;
};

struct LogReading {
    enum class State { Read, Missing, Damaged };
    State state = State::Missing;
    QList<LoggedJob> jobs;     // oldest first, as written
    int unreadableLines = 0;   // lines that are not a job's line, such as one a crash cut off
};

// Reads a log written by BackupLog: the header must be the log's own, or the file counts as
// damaged and nothing of it is used.
LogReading readBackupLog(const QString& path);

// Whether the line is a backup of the database, scheduled or by hand, rather than what else the
// log records (a restore, a day's generation, a notice).
bool isBackupJob(const LoggedJob& job);

// The hour a backup stands for: a scheduled job's full hour, otherwise its start.
QDateTime backupTime(const LoggedJob& job);

// The header and the last `count` lines of the log as a person reads them, for a message; empty
// when the log is missing or cannot be read. Reads no more than the end of a large log.
QStringList lastLogLines(const QString& path, int count);
