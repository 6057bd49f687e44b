#pragma once

#include "accessfile/AccessFileCheck.h"
#include "backup/DatabaseFileCheck.h"

// The check of an Access database by its own file structure.
class AccessDatabaseCheck final : public DatabaseFileCheck {
public:
    MaybeFailure checkFile(const QString& path) override { return checkAccessFile(path); }
    MaybeFailure checkOpenFile(qintptr nativeHandle) override
    {
        return checkAccessFileHandle(nativeHandle);
    }
};
