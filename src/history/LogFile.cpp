#include "history/LogFile.h"

#include "core/FileIo.h"
#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Another writer holds the lock for the time of one line only.
constexpr int kLockPollMs = 1;

} // namespace

LogFile::~LogFile()
{
    close();
}

bool LogFile::endsWith(const QByteArray& tail, qint64 size) const
{
    if (!m_readable || size < tail.size())
        return false;
    QByteArray last(tail.size(), '\0');
    qint64 got = 0;
    return !readAt(m_handle, size - tail.size(), last.data(), last.size(), got) &&
           got == tail.size() && last == tail;
}

#ifdef _WIN32

namespace {

std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Far beyond any data, so that the lock never bars a reader or a writer of the lines themselves.
OVERLAPPED lockRange()
{
    OVERLAPPED range{};
    range.OffsetHigh = 0x7fffffff;
    return range;
}

HANDLE openForAppending(const QString& path, DWORD disposition, DWORD flags)
{
    // Append-only access: every write lands at the end, whatever else has the file open.
    return CreateFileW(wide(path).c_str(),
                       FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace

MaybeFailure LogFile::open(const QString& path)
{
    close();
    // A reparse point is opened itself, so that a symbolic link or a junction leads nowhere.
    HANDLE file = openForAppending(path, OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    m_handle = reinterpret_cast<qintptr>(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        close();
        return notARegularFile(path);
    }
    if (!(information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::nullopt;
    // Other reparse points hold the file's own data that a driver serves, as OneDrive's files
    // do: opened again through that driver, as long as the name still leads to the same file.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool linked = !GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
                        IsReparseTagNameSurrogate(tag.ReparseTag);
    close();
    if (linked)
        return notARegularFile(path);
    file = openForAppending(path, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    m_handle = reinterpret_cast<qintptr>(file);
    BY_HANDLE_FILE_INFORMATION reopened{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &reopened) ||
        !sameFile(information, reopened)) {
        close();
        return notARegularFile(path);
    }
    return std::nullopt;
}

MaybeFailure LogFile::lock(const QDeadlineTimer& deadline)
{
    const HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    for (;;) {
        OVERLAPPED range = lockRange();
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
            m_locked = true;
            return std::nullopt;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
            return std::nullopt;
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            return lastSystemFailure();
        if (deadline.hasExpired())
            return windowsFailure(WindowsError::SharingViolation);
        QThread::msleep(kLockPollMs);
    }
}

bool LogFile::isNamed(const QString& path) const
{
    HANDLE named = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION ours{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool same = GetFileInformationByHandle(reinterpret_cast<HANDLE>(m_handle), &ours) &&
                      GetFileInformationByHandle(named, &theirs) && sameFile(ours, theirs);
    CloseHandle(named);
    return same;
}

MaybeFailure LogFile::size(qint64& bytes) const
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size))
        return lastSystemFailure();
    bytes = size.QuadPart;
    return std::nullopt;
}

MaybeFailure LogFile::append(const QByteArray& bytes)
{
    const HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    if (MaybeFailure failure = writeAll(m_handle, bytes.constData(), bytes.size()))
        return failure;
    if (!FlushFileBuffers(file))
        return lastSystemFailure();
    return std::nullopt;
}

void LogFile::close()
{
    if (m_handle == -1)
        return;
    const HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    // Closing frees a lock only some time later: the next writer should not have to wait.
    if (m_locked) {
        OVERLAPPED range = lockRange();
        UnlockFileEx(file, 0, 1, 0, &range);
        m_locked = false;
    }
    CloseHandle(file);
    m_handle = -1;
}

MaybeFailure moveReplacing(const QString& from, const QString& to)
{
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return lastSystemFailure();
    return std::nullopt;
}

#else

MaybeFailure LogFile::open(const QString& path)
{
    close();
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, because opening a pipe waits for its reader and a device may wait too; the
    // descriptor blocks again once it is known to be a regular file.
    constexpr int flags = O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(name.constData(), O_RDWR | flags, 0666);
    m_readable = fd >= 0 || errno != EACCES;
    if (fd < 0 && !m_readable)
        fd = ::open(name.constData(), O_WRONLY | flags, 0666);
    if (fd < 0) {
        // ELOOP: the name is a symbolic link; ENXIO: a pipe without a reader or a socket.
        if (errno == ELOOP || errno == ENXIO)
            return notARegularFile(path);
        return lastSystemFailure();
    }
    m_handle = fd;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const Failure failure = lastSystemFailure();
        close();
        return failure;
    }
    if (!S_ISREG(opened.st_mode)) {
        close();
        return notARegularFile(path);
    }
    if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        const Failure failure = lastSystemFailure();
        close();
        return failure;
    }
    return std::nullopt;
}

MaybeFailure LogFile::lock(const QDeadlineTimer& deadline)
{
    const int fd = static_cast<int>(m_handle);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_locked = true;
            return std::nullopt;
        }
        if (errno == ENOLCK || errno == EOPNOTSUPP)
            return std::nullopt;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return lastSystemFailure();
        if (deadline.hasExpired())
            return windowsFailure(WindowsError::SharingViolation);
        QThread::msleep(kLockPollMs);
    }
}

bool LogFile::isNamed(const QString& path) const
{
    struct stat ours {};
    struct stat named {};
    return ::fstat(static_cast<int>(m_handle), &ours) == 0 &&
           ::lstat(QFile::encodeName(path).constData(), &named) == 0 &&
           ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
}

MaybeFailure LogFile::size(qint64& bytes) const
{
    struct stat opened {};
    if (::fstat(static_cast<int>(m_handle), &opened) != 0)
        return lastSystemFailure();
    bytes = opened.st_size;
    return std::nullopt;
}

MaybeFailure LogFile::append(const QByteArray& bytes)
{
    const int fd = static_cast<int>(m_handle);
    // One write for the whole line; writeAll only finishes a write the kernel cut short.
    if (MaybeFailure failure = writeAll(fd, bytes.constData(), bytes.size()))
        return failure;
    if (::fsync(fd) != 0 && errno != EINVAL)
        return lastSystemFailure();
    return std::nullopt;
}

void LogFile::close()
{
    if (m_handle == -1)
        return;
    ::close(static_cast<int>(m_handle));
    m_handle = -1;
    m_locked = false;
}

MaybeFailure moveReplacing(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return lastSystemFailure();
    return std::nullopt;
}

#endif
