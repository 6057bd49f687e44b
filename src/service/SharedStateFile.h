#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QString>

// A small record in the backup folder that instances on one or several computers read and
// rewrite. Its locks lie on single bytes far beyond the record, so they bar nobody from reading
// it, and they belong to this open file alone: the system frees them when the file is closed or
// its holder ends, also by a crash, and a file server when the holder's computer is gone.
class SharedStateFile {
public:
    enum class Access { Write, ReadOnly };
    enum class Lock { Taken, HeldByOther, Unsupported };

    SharedStateFile() = default;
    ~SharedStateFile();
    SharedStateFile(const SharedStateFile&) = delete;
    SharedStateFile& operator=(const SharedStateFile&) = delete;

    // Write creates the file where it is missing; ReadOnly fails then. Only a regular file is
    // opened, never through a link.
    MaybeFailure open(const QString& path, Access access);
    bool isOpen() const { return m_handle != -1; }
    void close();

    // Lock number `slot` without waiting: exclusive with Write access, shared with ReadOnly, so
    // that a reader only learns whether a writer holds it.
    Lock tryLock(int slot);
    // The same, trying again until `deadline`.
    Lock lock(int slot, const QDeadlineTimer& deadline);
    void unlock(int slot);
    // Whether someone else holds lock `slot` now; the lock is not kept.
    Lock probe(int slot);

    MaybeFailure read(QByteArray& content) const;
    // Replaces the whole record and brings it to the disk.
    MaybeFailure write(const QByteArray& content);

private:
    Lock lockOnce(int slot);

    qintptr m_handle = -1;
    Access m_access = Access::Write;
    QList<int> m_held;
};
