#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

// The backup log's file, opened for appending and only if it is a regular file on a disk: never
// through a link (which could point anywhere), and never waiting the way a pipe or a device
// waits for its other end. The lock keeps two instances, also on two PCs sharing the program
// folder, from rotating and appending over each other.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Opens or creates the file at `path`.
    MaybeFailure open(const QString& path);

    // Takes the lock that every writer of this log takes, waiting no longer than `deadline`.
    // Where the file system keeps no locks, the write goes ahead without one.
    MaybeFailure lock(const QDeadlineTimer& deadline);

    // Whether `path` still names the opened file, which another instance may have moved away.
    bool isNamed(const QString& path) const;

    MaybeFailure size(qint64& bytes) const;

    // Whether the last bytes are `tail`; false where they cannot be read.
    bool endsWith(const QByteArray& tail, qint64 size) const;

    // Writes all bytes at the end of the file and brings them to the disk.
    MaybeFailure append(const QByteArray& bytes);

private:
    void close();

    qintptr m_handle = -1;
    bool m_locked = false;
    bool m_readable = true;
};

// Gives the file at `from` the name `to`, replacing a file there. A link at either name is moved
// or replaced itself, never followed.
MaybeFailure moveReplacing(const QString& from, const QString& to);
