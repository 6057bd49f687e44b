#pragma once

#include "core/Failure.h"

#include <QString>

// Judges a database file by its own structure, beyond what the ODBC driver accepts: a file that
// fails is nothing a backup could be restored from.
class DatabaseFileCheck {
public:
    virtual ~DatabaseFileCheck() = default;
    virtual MaybeFailure checkFile(const QString& path) = 0;
    // The same for a file open for reading: descriptor on POSIX, HANDLE on Windows.
    virtual MaybeFailure checkOpenFile(qintptr nativeHandle) = 0;
};
