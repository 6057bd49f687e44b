#include "backup/FileCopy.h"

#include "core/FileIo.h"
#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Larger pieces save system calls; the buffer of the fallback stays small so that memory use
// does not grow with the file.
constexpr std::size_t kKernelChunk = std::size_t(1) << 30;
constexpr std::size_t kBufferSize = std::size_t(1) << 20;

// A source that is gone is "file not found" when its folder exists, as the system copy says.
Failure missingSource(const QString& source, Failure failure)
{
    if (QFileInfo(source).absoluteDir().exists())
        return windowsFailure(WindowsError::FileNotFound);
    return failure;
}

} // namespace

#ifdef _WIN32

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle()
    {
        if (valid())
            CloseHandle(m_handle);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

MaybeFailure copyFileReplacing(const QString& source, const QString& target)
{
    // The main application keeps the database open for writing while we copy it.
    const Handle in(
        CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(source).utf16()),
                    GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) {
        const DWORD error = GetLastError();
        const Failure failure = windowsFailure(static_cast<qint32>(error));
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? missingSource(source, failure)
                   : failure;
    }

    TemporaryFile temporary(target);
    if (MaybeFailure failure = temporary.open())
        return failure;
    // The temporary file is open already and only we may write it, so the bytes go through its
    // handle; the system's copy routines would open it a second time by name.
    const HANDLE out = reinterpret_cast<HANDLE>(temporary.nativeHandle());
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.get(), static_cast<DWORD>(kBufferSize), &got, nullptr))
            return lastSystemFailure();
        if (got == 0)
            break;
        const char* data = buffer.get();
        while (got > 0) {
            DWORD written = 0;
            if (!WriteFile(out, data, got, &written, nullptr))
                return lastSystemFailure();
            data += written;
            got -= written;
        }
    }
    return temporary.commit();
}

#else

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

enum class Method { CopyFileRange, SendFile, ReadWrite };

// Errors after which the next method may still succeed: the file systems or the kernel do not
// support the faster one for this pair of files.
bool unsupported(Method method, int error)
{
    if (method == Method::CopyFileRange)
        return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
    return error == ENOSYS || error == EINVAL;
}

ssize_t readWrite(int in, int out, char* buffer)
{
    const ssize_t got = ::read(in, buffer, kBufferSize);
    if (got <= 0)
        return got;
    for (ssize_t done = 0; done < got;) {
        const ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += written;
    }
    return got;
}

// Copies from the current position of `in` to its end. Each method continues where the one
// before it stopped, since all of them move the file positions.
MaybeFailure copyContents(int in, int out)
{
    Method method = Method::CopyFileRange;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        ssize_t copied = 0;
        switch (method) {
        case Method::CopyFileRange:
            copied = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
            break;
        case Method::SendFile:
            copied = ::sendfile(out, in, nullptr, kKernelChunk);
            break;
        case Method::ReadWrite:
            if (!buffer)
                buffer = std::make_unique<char[]>(kBufferSize);
            copied = readWrite(in, out, buffer.get());
            break;
        }
        if (copied == 0)
            return std::nullopt;
        if (copied > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (method != Method::ReadWrite && unsupported(method, errno)) {
            method = method == Method::CopyFileRange ? Method::SendFile : Method::ReadWrite;
            continue;
        }
        return lastSystemFailure();
    }
}

// The previous backup stays on disk until the rename, but nobody reads it any more: letting its
// cached pages go first gives their memory to the copy instead of pushing out other files'.
void dropCachedPages(const QString& path)
{
    const Descriptor previous(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (previous.get() >= 0)
        ::posix_fadvise(previous.get(), 0, 0, POSIX_FADV_DONTNEED);
}

} // namespace

MaybeFailure copyFileReplacing(const QString& source, const QString& target)
{
    const Descriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return errno == ENOENT ? missingSource(source, lastSystemFailure()) : lastSystemFailure();
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return lastSystemFailure();
    // A folder opens for reading here, but it is no file to copy (the system copy refuses it).
    if (S_ISDIR(info.st_mode))
        return errnoFailure(EISDIR);
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    dropCachedPages(target);
    TemporaryFile temporary(target);
    if (MaybeFailure failure = temporary.open())
        return failure;
    if (MaybeFailure failure = copyContents(in.get(), static_cast<int>(temporary.nativeHandle())))
        return failure;
    return temporary.commit();
}

#endif
