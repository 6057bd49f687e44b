#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QString>

// The failure for a name that leads to a link, a pipe or a device where a file of our own belongs.
Failure notARegularFile(const QString& path);
#include <optional>

// Reads a whole file into memory; for small files such as the settings file.
MaybeFailure readWholeFile(const QString& path, QByteArray& content);

// Reads up to `length` bytes at `offset` of an open file (descriptor on POSIX, HANDLE on
// Windows) without moving its position; fewer only at the end of the file.
MaybeFailure readAt(qintptr handle, qint64 offset, char* into, qint64 length, qint64& got);

// Writes all `size` bytes to an open file (descriptor on POSIX, HANDLE on Windows) at its
// position, going on where the system wrote fewer.
MaybeFailure writeAll(qintptr handle, const char* data, qsizetype size);

// Writes `bytes` over the file at `path` in place and flushes them to the disk. Not atomic: only
// for a file that cannot be replaced because its folder takes no new file.
MaybeFailure rewriteInPlace(const QString& path, const QByteArray& bytes);

// A new file in the folder of `target` that replaces `target` only on commit(). Until then the
// target is untouched, and the file is gone again on every way out: where the system allows it,
// it has no name until commit() and vanishes with the process even when that is killed
// (Linux: O_TMPFILE; Windows: marked for deletion until just before the rename). Elsewhere it is
// named "<target>.kmb-tmp-<8 hex digits>" and removeStaleTemporaryFiles() finds it later.
class TemporaryFile {
public:
    explicit TemporaryFile(QString target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    MaybeFailure open();
    MaybeFailure write(const QByteArray& bytes);
    // Brings the data written so far to the disk; nativeHandle() may be another handle after it.
    MaybeFailure flush();
    // Flushes the data, then gives the file the target's name, replacing a file of that name.
    MaybeFailure commit();
    // The last-write time the file takes once it has the target's name (nanoseconds since 1970
    // on POSIX, a FILETIME on Windows). Set through the handle then: the time belongs to this
    // file even where another instance takes the name at the same moment, and a temporary file
    // never looks as old as one a crashed run left behind. Where the file system refuses, the
    // file keeps the time of its writing.
    void setModificationTime(qint64 modified) { m_modified = modified; }

    // The open descriptor (POSIX) or HANDLE (Windows), for reading and writing: the copy writes
    // into it directly and reads it back to compare.
    qintptr nativeHandle() const { return m_handle; }

private:
#ifdef _WIN32
    // The one rename of the finished file over the target; false with the system's error set.
    bool replaceTarget();
#else
    MaybeFailure openNamed();
#endif
    void discard();

    QString m_target;
    QString m_temporaryPath; // empty while the file has no name
    qintptr m_handle = -1;
    bool m_committed = false;
    std::optional<qint64> m_modified;
    bool m_markedForDeletion = false; // Windows: the file goes when its handle closes
};

// A leftover of a run left alone this long is no longer worked on by anyone. Another program
// instance may be comparing or checking its copy of a large database on a slow network folder
// for minutes without writing, and where the folder does not pass locks on, age is all that
// tells its file from a dead one.
inline constexpr qint64 kStaleAfterSeconds = 30 * 60;

// Removes the temporary files that a killed or crashed run of this program left in `folder`.
// Only names of the form above are touched, and only files that no process holds and that have
// not been written for half an hour: another instance backing up into the same folder keeps its
// file.
void removeStaleTemporaryFiles(const QString& folder);

// Removes the named temporary files of copies that this process has under way, for a process
// that ends at once in the middle of one: the targets stay as they were, and nothing is left.
void removeTemporaryFilesOfThisRun();
