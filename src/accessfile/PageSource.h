#pragma once

#include "core/Failure.h"

#include <QString>
#include <QtGlobal>

#include <memory>
#include <variant>

// The bytes of a file to check, read at any offset. The check reads a page or a short run of
// pages at a time, so a source never needs to hold the file.
class PageSource
{
public:
    virtual ~PageSource() = default;
    // The file's length in bytes, or -1 when it cannot be told.
    virtual qint64 size() const = 0;
    // Fills `into` with exactly `length` bytes from `offset`; false on a read error or when
    // fewer bytes are there.
    virtual bool read(qint64 offset, char* into, qint64 length) = 0;
    // Why the last size() or read() failed, as the user sees it.
    virtual Failure failure() const;
};

// Reads through an open descriptor (POSIX) or HANDLE (Windows) at explicit offsets and leaves
// its position where it was, so a copy can be checked through the handle it was written with.
// The handle stays open and owned by the caller; it must allow reading.
class HandlePageSource : public PageSource
{
public:
    explicit HandlePageSource(qintptr handle) : m_handle(handle) {}
    qint64 size() const override;
    bool read(qint64 offset, char* into, qint64 length) override;
    Failure failure() const override;
    qintptr handle() const { return m_handle; }

private:
    qintptr m_handle;
    mutable MaybeFailure m_failure;
};

// Opens a file by path for reading only, sharing it with a program that has it open for writing
// (Access keeps its database open). The handle is closed again on destruction.
class PathPageSource : public HandlePageSource
{
public:
    explicit PathPageSource(qintptr handle) : HandlePageSource(handle) {}
    ~PathPageSource() override;
    PathPageSource(const PathPageSource&) = delete;
    PathPageSource& operator=(const PathPageSource&) = delete;

    // The opened file, or why it could not be opened.
    static std::variant<std::unique_ptr<PathPageSource>, Failure> open(const QString& path);
};
