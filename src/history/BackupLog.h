#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTime>

#include <optional>

// One finished backup job, scheduled or manual, as the log keeps it.
struct BackupLogEntry {
    QDateTime started;          // from the program's clock, when the job began
    std::optional<QTime> slot;  // the full hour of a scheduled job; none for a manual one
    QString error;              // "" on success, otherwise the text the user was shown
    QString note;               // on success, what else the line tells, in the same field
    QString backupPath;         // the backup file written; success only
    qint64 backupSize = 0;      // its size in bytes; success only
    qint64 durationMs = 0;
    // Empty for a backup job ("geplant" or "manuell" by its slot); otherwise what else the line
    // records, such as "Wiederherstellung", or who ran the job ("Dienst", "Befehl").
    QString kind;
    // Set when another instance had backed up this hour: what it was, such as "bereits von
    // SERVER gesichert (Dienst)". The line's result is then "Bereits gesichert".
    QString backedUpBy;
};

// BCK_Backup.log beside BCK_Settings.ini: a header, then one line per backup job, fields
// separated by ";" so that a German spreadsheet opens it as it is. Windows-1252 with CR LF, like
// the settings file; a character Windows-1252 cannot hold is written as "?".
class BackupLog {
public:
    // Once the file has reached this size, the next job moves it to BCK_Backup.1.log.
    static constexpr qint64 kRotateAtBytes = 1024 * 1024;

    // How long a job waits for another instance that is writing its line.
    static constexpr int kLockWaitMs = 2000;

    explicit BackupLog(const QString& programFolder, qint64 rotateAtBytes = kRotateAtBytes);

    QString path() const { return m_path; }
    QString olderPath() const { return m_olderPath; }

    // Adds the job's line in one write. A failure leaves the lines already written intact; the
    // caller only reports it, since the backup itself is done. Only a regular file is written,
    // never through a link, and nothing here waits long: not for a pipe's reader, and not for
    // another instance longer than kLockWaitMs. Instances writing at once each rotate and
    // append under a lock, so no line and no older log is lost between them.
    MaybeFailure append(const BackupLogEntry& entry) const;

    // The header line and the line of one job, encoded and ending in CR LF.
    static QByteArray headerLine();
    static QByteArray entryLine(const BackupLogEntry& entry);

private:
    QString m_path;
    QString m_olderPath;
    qint64 m_rotateAtBytes;
};
