#pragma once

#include "accessfile/AccessFileCheck.h"
#include "backup/DatabaseFileCheck.h"

#include <chrono>
#include <thread>

// The check of an Access database by its own file structure.
class AccessDatabaseCheck final : public DatabaseFileCheck {
public:
    // Access may be writing the database while it is read, and a page map can name a page for a
    // moment before that page is written: a fault of the live file counts once it is seen again.
    MaybeFailure checkFile(const QString& path) override
    {
        MaybeFailure failure = checkAccessFile(path);
        for (int attempt = 1; attempt < 3 && failure && failure->number == AccessFileError::Damaged;
             ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            failure = checkAccessFile(path);
        }
        return failure;
    }
    // Every page of the copy is judged while the comparison reads it.
    void judgeCopiedBytes(qint64 offset, const char* data, qint64 length) override
    {
        if (offset == 0)
            m_copyJudge.restart();
        m_copyJudge.feed(data, length);
    }
    // The copy holds still and has been compared with the database: one look is enough. What
    // the judge was fed belongs to this copy only, so the next one starts afresh.
    MaybeFailure checkOpenFile(qintptr nativeHandle) override
    {
        HandlePageSource copy(nativeHandle);
        MaybeFailure failure = checkWholeAccessFile(copy, m_copyJudge);
        m_copyJudge.restart();
        return failure;
    }

private:
    AccessPageJudge m_copyJudge;
};
