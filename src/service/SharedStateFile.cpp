/*
 * Keeps one handle to a small regular file and offers two things on it: reading or rewriting the
 * record at its start, and taking numbered one-byte locks. open() must come first, as it sets the
 * handle and the access from which lockOnce() derives the kind of lock. lock() polls tryLock(),
 * which asks the system through lockOnce() and notes success in m_held; unlock() acts on noted
 * slots only. The parts that call the system follow twice, for Windows and for POSIX. read() and
 * write() take no lock themselves.
 */
#include "service/SharedStateFile.h"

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
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Far beyond any record, and apart from the range the backup log locks in its own file.
constexpr qint64 kLockBase = qint64(0x7ffe) << 48;
// A record is a few lines; anything longer is not ours.
constexpr qint64 kLargestRecord = 64 * 1024;
constexpr int kLockPollMs = 20;

} // namespace

SharedStateFile::~SharedStateFile()
{
    close();
}

// Tries at least once, even with an expired deadline, then about every 20 ms. Unsupported returns
// at once, because waiting would not change it.
SharedStateFile::Lock SharedStateFile::lock(int slot, const QDeadlineTimer& deadline)
{
    for (;;) {
        const Lock result = tryLock(slot);
        if (result != Lock::HeldByOther || deadline.hasExpired())
            return result;
        QThread::msleep(kLockPollMs);
    }
}

// Held slots are not counted: after two calls for slot 3, a single unlock(3) frees it. m_held is
// asked first because Windows refuses a second exclusive lock on the same byte even to the handle
// that holds it.
SharedStateFile::Lock SharedStateFile::tryLock(int slot)
{
    if (m_held.contains(slot))
        return Lock::Taken;
    const Lock result = lockOnce(slot);
    if (result == Lock::Taken)
        m_held.append(slot);
    return result;
}

// A slot held by this object is answered before the trial, since the unlock() below would
// otherwise give away a lock still in use.
SharedStateFile::Lock SharedStateFile::probe(int slot)
{
    if (m_held.contains(slot))
        return Lock::Taken;
    const Lock result = tryLock(slot);
    if (result == Lock::Taken)
        unlock(slot);
    return result;
}

MaybeFailure SharedStateFile::read(QByteArray& content) const
{
    // Cleared first, so that a failed read leaves no old record with the caller. At most 64 KiB
    // are read.
    content.clear();
    QByteArray buffer(kLargestRecord, '\0');
    qint64 got = 0;
    if (MaybeFailure failure = readAt(m_handle, 0, buffer.data(), buffer.size(), got))
        return failure;
    content = buffer.left(got);
    return std::nullopt;
}

#ifdef _WIN32

namespace {

std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

OVERLAPPED lockRange(int slot)
{
    // LockFileEx takes the 64-bit offset in two halves: slot 3 lies at 0x7ffe000000000003, so
    // Offset is 3 and OffsetHigh 0x7ffe0000.
    const quint64 offset = quint64(kLockBase) + quint64(slot);
    OVERLAPPED range{};
    range.Offset = DWORD(offset & 0xffffffffu);
    range.OffsetHigh = DWORD(offset >> 32);
    return range;
}

} // namespace

MaybeFailure SharedStateFile::open(const QString& path, Access access)
{
    close();
    m_access = access;
    const DWORD rights = access == Access::Write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD disposition = access == Access::Write ? OPEN_ALWAYS : OPEN_EXISTING;
    // A reparse point is opened itself, so that a link or a junction leads nowhere.
    const HANDLE file = CreateFileW(wide(path).c_str(), rights,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    m_handle = reinterpret_cast<qintptr>(file);
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        close();
        return notARegularFile(path);
    }
    return std::nullopt;
}

void SharedStateFile::close()
{
    if (m_handle == -1)
        return;
    // Closing frees the locks only some time later; the next instance should not wait for that.
    for (const int slot : std::as_const(m_held))
        unlock(slot);
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

SharedStateFile::Lock SharedStateFile::lockOnce(int slot)
{
    OVERLAPPED range = lockRange(slot);
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                        (m_access == Access::Write ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(reinterpret_cast<HANDLE>(m_handle), flags, 0, 1, 0, &range))
        return Lock::Taken;
    const DWORD error = GetLastError();
    // Only these two errors say that the file system has no such locks. Other failures count as
    // held, so lock() goes on trying.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
        return Lock::Unsupported;
    return Lock::HeldByOther;
}

void SharedStateFile::unlock(int slot)
{
    if (!m_held.removeOne(slot))
        return;
    OVERLAPPED range = lockRange(slot);
    UnlockFileEx(reinterpret_cast<HANDLE>(m_handle), 0, 1, 0, &range);
}

MaybeFailure SharedStateFile::write(const QByteArray& content)
{
    const HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return lastSystemFailure();
    if (MaybeFailure failure = writeAll(m_handle, content.constData(), content.size()))
        return failure;
    // SetEndOfFile cuts at the file pointer, which now stands behind the new record: 40 bytes
    // written over 100 drop the old last 60. The flush comes after it, so that it covers the new
    // length too.
    if (!SetEndOfFile(file) || !FlushFileBuffers(file))
        return lastSystemFailure();
    return std::nullopt;
}

#else

namespace {

struct flock lockRange(int slot, short type)
{
    // The braces also zero l_pid, without which F_OFD_SETLK fails with EINVAL.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = kLockBase + slot;
    range.l_len = 1;
    return range;
}

} // namespace

MaybeFailure SharedStateFile::open(const QString& path, Access access)
{
    close();
    m_access = access;
    const QByteArray name = QFile::encodeName(path);
    // Non-blocking, so that a pipe or a device by that name is never waited for.
    const int flags = (access == Access::Write ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW |
                      O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO)
            return notARegularFile(path);
        return lastSystemFailure();
    }
    m_handle = fd;
    struct stat opened {};
    // fstat looks at the file already opened, not at the path again. F_SETFL with 0 takes
    // O_NONBLOCK off once the file is known to be regular.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
        ::fcntl(fd, F_SETFL, 0) != 0) {
        close();
        return notARegularFile(path);
    }
    return std::nullopt;
}

void SharedStateFile::close()
{
    if (m_handle == -1)
        return;
    ::close(static_cast<int>(m_handle));
    m_handle = -1;
    // Closing the descriptor has freed the locks, so only the list needs emptying; a slot left in
    // it would make tryLock() report Taken on the next file.
    m_held.clear();
}

SharedStateFile::Lock SharedStateFile::lockOnce(int slot)
{
    // Locks of the open file, not of the process: two in one process bar each other too, and
    // closing another descriptor of the same file frees nothing.
    struct flock range = lockRange(slot, m_access == Access::Write ? F_WRLCK : F_RDLCK);
    const int fd = static_cast<int>(m_handle);
    int result = ::fcntl(fd, F_OFD_SETLK, &range);
    // A system that does not know F_OFD_SETLK answers EINVAL; the older lock, which belongs to the
    // process, takes its place.
    if (result != 0 && errno == EINVAL)
        result = ::fcntl(fd, F_SETLK, &range);
    if (result == 0)
        return Lock::Taken;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return Lock::Unsupported;
    return Lock::HeldByOther;
}

void SharedStateFile::unlock(int slot)
{
    if (!m_held.removeOne(slot))
        return;
    struct flock range = lockRange(slot, F_UNLCK);
    const int fd = static_cast<int>(m_handle);
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0 && errno == EINVAL)
        ::fcntl(fd, F_SETLK, &range);
}

MaybeFailure SharedStateFile::write(const QByteArray& content)
{
    const int fd = static_cast<int>(m_handle);
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return lastSystemFailure();
    if (MaybeFailure failure = writeAll(fd, content.constData(), content.size()))
        return failure;
    if (::ftruncate(fd, content.size()) != 0)
        return lastSystemFailure();
    // EINVAL means that this kind of file cannot be synced; the record is written nonetheless, so
    // it is no failure.
    if (::fsync(fd) != 0 && errno != EINVAL)
        return lastSystemFailure();
    return std::nullopt;
}

#endif
