#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QString>

// Reads a whole file into memory; for small files such as the settings file.
MaybeFailure readWholeFile(const QString& path, QByteArray& content);

// A new file beside `target` that replaces `target` only on commit(). Until then the target is
// untouched, and the temporary file is removed again on every way out, so a failure or a crash
// mid-write never leaves a half-written file under the target's name.
class TemporaryFile {
public:
    explicit TemporaryFile(QString target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    MaybeFailure open();
    MaybeFailure write(const QByteArray& bytes);
    // Flushes the data to the disk, closes the file and renames it over the target.
    MaybeFailure commit();

    QString temporaryPath() const { return m_temporaryPath; }
    // The open descriptor (POSIX) or HANDLE (Windows), for copying into it directly.
    qintptr nativeHandle() const { return m_handle; }

private:
    void discard();

    QString m_target;
    QString m_temporaryPath;
    qintptr m_handle = -1;
    bool m_committed = false;
};
