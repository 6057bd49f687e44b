#pragma once

#include "core/Failure.h"

#include <QString>

// Judges a database file by its own structure, beyond what the ODBC driver accepts: a file that
// fails is nothing a backup could be restored from.
class DatabaseFileCheck {
public:
    virtual ~DatabaseFileCheck() = default;
    virtual MaybeFailure checkFile(const QString& path) = 0;
    // The copy's bytes in order as the comparison with the database reads them (offset 0
    // starts a pass), before checkOpenFile judges the copy: what needs every byte is judged
    // here, so that the copy is not read once more.
    virtual void judgeCopiedBytes(qint64 offset, const char* data, qint64 length)
    {
        Q_UNUSED(offset);
        Q_UNUSED(data);
        Q_UNUSED(length);
    }
    // The same as checkFile for a file open for reading: descriptor on POSIX, HANDLE on Windows.
    virtual MaybeFailure checkOpenFile(qintptr nativeHandle) = 0;
};
