#pragma once

#include "accessfile/AccessFileCheck.h"
#include "backup/DatabaseFileCheck.h"

// The check of the Access file format for backups, which hold still: one look is enough, where
// the live database is looked at again before a fault counts.
class BackupFileCheck final : public DatabaseFileCheck {
public:
    MaybeFailure checkFile(const QString& path) override { return checkAccessFile(path); }
    MaybeFailure checkOpenFile(qintptr nativeHandle) override
    {
        return checkAccessFileHandle(nativeHandle);
    }
};
