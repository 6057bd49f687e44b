#include "core/FileIo.h"

#include "core/SystemError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <cstring>
#include <thread>
#include <vector>

#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QString kTemporaryMark = QStringLiteral(".kmb-tmp-");

bool oldEnoughToBeStale(qint64 lastWrittenSecondsSinceEpoch)
{
    return QDateTime::currentSecsSinceEpoch() - lastWrittenSecondsSinceEpoch >=
           kStaleAfterSeconds;
}

QString temporaryNameFor(const QString& target)
{
    const quint32 salt = QRandomGenerator::system()->generate();
    return target + kTemporaryMark + QStringLiteral("%1").arg(salt, 8, 16, QLatin1Char('0'));
}

} // namespace

Failure notARegularFile(const QString& path)
{
    return {WindowsError::AccessDenied,
            QStringLiteral("„%1“ ist keine gewöhnliche Datei, sondern eine Verknüpfung, eine Pipe "
                           "oder ein Gerät.")
                .arg(QFileInfo(path).fileName())};
}

namespace {

// The named temporary files of this process that are not committed or gone yet, for a process
// that must end at once in the middle of a copy.
std::mutex& liveTemporariesLock()
{
    static std::mutex lock;
    return lock;
}
std::set<QString>& liveTemporaries()
{
    static std::set<QString> paths;
    return paths;
}
void noteLiveTemporary(const QString& path)
{
    const std::lock_guard<std::mutex> guard(liveTemporariesLock());
    liveTemporaries().insert(path);
}
void forgetLiveTemporary(const QString& path)
{
    const std::lock_guard<std::mutex> guard(liveTemporariesLock());
    liveTemporaries().erase(path);
}

// The names temporaryNameFor() gives, and nothing else.
QStringList temporaryFilesIn(const QString& folder)
{
    static const QRegularExpression ours(QStringLiteral("\\.kmb-tmp-[0-9a-f]{8}$"));
    QStringList paths;
    const QDir dir(folder);
    const QStringList names = dir.entryList({QLatin1Char('*') + kTemporaryMark + QLatin1Char('*')},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (ours.match(name).hasMatch())
            paths.append(dir.filePath(name));
    }
    return paths;
}

#ifdef _WIN32
std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool markForDeletion(HANDLE file, bool deleteOnClose)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleteOnClose ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

// Renames the open file onto target, through the handle that holds the file unshared: the
// finished copy never lies under its temporary name with nobody holding it. `kind` is
// FileRenameInfo (its first field read as "replace if it exists") or FileRenameInfoEx (flags).
bool renameOpenFileAs(HANDLE file, const QString& target, FILE_INFO_BY_HANDLE_CLASS kind,
                      DWORD flags)
{
    const std::wstring name = wide(QFileInfo(target).absoluteFilePath());
    const std::size_t nameBytes = name.size() * sizeof(wchar_t);
    // FILE_RENAME_INFO as Windows 10 declares it; the structure ends in the first character of
    // the name, and the rest follows it.
    struct RenameInfo {
        DWORD flags;
        HANDLE rootDirectory;
        DWORD fileNameLength;
        WCHAR fileName[1];
    };
    std::vector<char> buffer(sizeof(RenameInfo) + nameBytes);
    auto* info = reinterpret_cast<RenameInfo*>(buffer.data());
    info->flags = flags;
    info->rootDirectory = nullptr;
    info->fileNameLength = DWORD(nameBytes);
    std::memcpy(info->fileName, name.c_str(), nameBytes);
    return SetFileInformationByHandle(file, kind, info, DWORD(buffer.size())) != 0;
}

bool renameOpenFile(HANDLE file, const QString& target)
{
    return renameOpenFileAs(file, target, FileRenameInfo, TRUE);
}

// A target that others hold open cannot be replaced by a plain rename, even where they allow it
// to be deleted: a second-folder copy that still reads yesterday's file of the same hour, a
// restore window that checks it. Windows 10 on NTFS replaces it with POSIX semantics, the readers
// reading on in the old file; elsewhere the old file steps aside under a temporary name of ours
// (a rename its readers allow), the copy takes its place, and the old name goes.
bool renameOpenFileOverBusyTarget(HANDLE file, const QString& target)
{
    // FileRenameInfoEx, which the headers name only for Windows 10 builds: replace if it exists,
    // with POSIX semantics.
    if (renameOpenFileAs(file, target, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22), 0x1 | 0x2))
        return true;

    const std::wstring name = wide(QFileInfo(target).absoluteFilePath());
    // A write-protected backup stays as it is, and so does what is not a file.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    const std::wstring aside = wide(temporaryNameFor(target));
    if (!MoveFileExW(name.c_str(), aside.c_str(), 0))
        return false;
    if (!renameOpenFile(file, target)) {
        const DWORD error = GetLastError();
        // The old backup goes back to its name, unless another instance's newer one is there now.
        if (!MoveFileExW(aside.c_str(), name.c_str(), 0) &&
            (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS))
            DeleteFileW(aside.c_str());
        SetLastError(error);
        return false;
    }
    // Its readers keep it until they close it; a name left behind is removed as a stale
    // temporary by the next copy into this folder.
    DeleteFileW(aside.c_str());
    return true;
}
#else
QByteArray local(const QString& path)
{
    return QFile::encodeName(path);
}

// Gives an unnamed file a name in its folder.
bool linkUnnamed(int fd, const QByteArray& name)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    if (::linkat(AT_FDCWD, self.constData(), AT_FDCWD, name.constData(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // Without /proc, linking by descriptor itself is left, which needs extra rights.
    return errno == ENOENT &&
           ::linkat(fd, "", AT_FDCWD, name.constData(), AT_EMPTY_PATH) == 0;
}
#endif

} // namespace

#ifdef _WIN32

MaybeFailure readWholeFile(const QString& path, QByteArray& content)
{
    content.clear();
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    char buffer[64 * 1024];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            const Failure failure = lastSystemFailure();
            CloseHandle(file);
            return failure;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<qsizetype>(got));
    }
    CloseHandle(file);
    return std::nullopt;
}

MaybeFailure writeAll(qintptr handle, const char* data, qsizetype size)
{
    for (qsizetype left = size; left > 0;) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 1 << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, chunk, &written, nullptr))
            return lastSystemFailure();
        data += written;
        left -= written;
    }
    return std::nullopt;
}

MaybeFailure rewriteInPlace(const QString& path, const QByteArray& bytes)
{
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    MaybeFailure failure = writeAll(reinterpret_cast<qintptr>(file), bytes.constData(), bytes.size());
    if (!failure && (!SetEndOfFile(file) || !FlushFileBuffers(file)))
        failure = lastSystemFailure();
    CloseHandle(file);
    return failure;
}

MaybeFailure readAt(qintptr handle, qint64 offset, char* into, qint64 length, qint64& got)
{
    const HANDLE file = reinterpret_cast<HANDLE>(handle);
    // A read at an OVERLAPPED offset still moves a synchronous handle's position: it is put
    // back, so that whoever owns the handle finds it where they left it.
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT))
        return lastSystemFailure();
    MaybeFailure failure;
    got = 0;
    while (got < length) {
        OVERLAPPED at{};
        const qint64 from = offset + got;
        at.Offset = static_cast<DWORD>(from & 0xffffffff);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(std::min<qint64>(length - got, 1 << 30));
        if (!ReadFile(file, into + got, want, &read, &at)) {
            if (GetLastError() != ERROR_HANDLE_EOF)
                failure = lastSystemFailure();
            break;
        }
        if (read == 0)
            break;
        got += read;
    }
    SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    return failure;
}

TemporaryFile::TemporaryFile(QString target) : m_target(std::move(target)) {}

TemporaryFile::~TemporaryFile()
{
    discard();
}

MaybeFailure TemporaryFile::open()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = temporaryNameFor(m_target);
        // No sharing: while the copy runs, nobody else opens or deletes the file.
        HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            m_handle = reinterpret_cast<qintptr>(file);
            m_temporaryPath = path;
            noteLiveTemporary(path);
            // Marked for deletion, it vanishes when the handle closes, also when the process is
            // killed; where the mark is refused, removeStaleTemporaryFiles() finds it later.
            m_markedForDeletion = markForDeletion(file, true);
            return std::nullopt;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    return lastSystemFailure();
}

MaybeFailure TemporaryFile::write(const QByteArray& bytes)
{
    return writeAll(m_handle, bytes.constData(), bytes.size());
}

MaybeFailure TemporaryFile::flush()
{
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(m_handle)))
        return lastSystemFailure();
    return std::nullopt;
}

MaybeFailure TemporaryFile::commit()
{
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    if (MaybeFailure failure = flush())
        return failure;
    if (m_markedForDeletion) {
        if (!markForDeletion(file, false))
            return lastSystemFailure();
        m_markedForDeletion = false;
    }
    // Another instance renaming its copy over the same name holds the target for a moment;
    // that is no reason to give up this backup.
    for (int attempt = 1;; ++attempt) {
        bool placed = replaceTarget();
        // What the first try met decides whether to try again.
        const DWORD error = placed ? ERROR_SUCCESS : GetLastError();
        if (!placed && error == ERROR_ACCESS_DENIED)
            placed = renameOpenFileOverBusyTarget(file, m_target);
        if (placed) {
            m_committed = true;
            forgetLiveTemporary(m_temporaryPath);
            if (m_modified) {
                FILETIME time;
                time.dwLowDateTime = DWORD(quint64(*m_modified) & 0xffffffff);
                time.dwHighDateTime = DWORD(quint64(*m_modified) >> 32);
                SetFileTime(file, nullptr, nullptr, &time);
            }
            // Makes the rename durable; a failure here leaves a complete file either way.
            FlushFileBuffers(file);
            CloseHandle(file);
            m_handle = -1;
            return std::nullopt;
        }
        if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || attempt == 10)
            return windowsFailure(static_cast<qint32>(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
}

bool TemporaryFile::replaceTarget()
{
    return renameOpenFile(reinterpret_cast<HANDLE>(m_handle), m_target);
}

void TemporaryFile::discard()
{
    if (m_handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = -1;
    }
    if (!m_committed && !m_temporaryPath.isEmpty()) {
        DeleteFileW(wide(m_temporaryPath).c_str());
        forgetLiveTemporary(m_temporaryPath);
    }
}

void removeStaleTemporaryFiles(const QString& folder)
{
    // A file that a running copy holds open cannot be deleted: it was opened without sharing.
    for (const QString& path : temporaryFilesIn(folder)) {
        if (oldEnoughToBeStale(QFileInfo(path).lastModified().toSecsSinceEpoch()))
            DeleteFileW(wide(path).c_str());
    }
}

#else

MaybeFailure readWholeFile(const QString& path, QByteArray& content)
{
    content.clear();
    const int fd = ::open(local(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastSystemFailure();
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const Failure failure = lastSystemFailure();
            ::close(fd);
            return failure;
        }
        if (got == 0)
            break;
        content.append(buffer, got);
    }
    ::close(fd);
    return std::nullopt;
}

MaybeFailure writeAll(qintptr handle, const char* data, qsizetype size)
{
    for (qsizetype left = size; left > 0;) {
        const ssize_t written = ::write(static_cast<int>(handle), data, static_cast<std::size_t>(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastSystemFailure();
        }
        data += written;
        left -= written;
    }
    return std::nullopt;
}

MaybeFailure rewriteInPlace(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(local(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return lastSystemFailure();
    MaybeFailure failure = writeAll(fd, bytes.constData(), bytes.size());
    if (!failure && (::ftruncate(fd, bytes.size()) != 0 || ::fsync(fd) != 0))
        failure = lastSystemFailure();
    if (::close(fd) != 0 && !failure)
        failure = lastSystemFailure();
    return failure;
}

MaybeFailure readAt(qintptr handle, qint64 offset, char* into, qint64 length, qint64& got)
{
    got = 0;
    while (got < length) {
        const ssize_t read = ::pread(static_cast<int>(handle), into + got,
                                     static_cast<std::size_t>(length - got), offset + got);
        if (read < 0) {
            if (errno == EINTR)
                continue;
            return lastSystemFailure();
        }
        if (read == 0)
            break;
        got += read;
    }
    return std::nullopt;
}

TemporaryFile::TemporaryFile(QString target) : m_target(std::move(target)) {}

TemporaryFile::~TemporaryFile()
{
    discard();
}

MaybeFailure TemporaryFile::open()
{
    const QByteArray folder = local(QFileInfo(m_target).absolutePath());
    const int fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) {
        m_handle = fd;
        // Held until the end, so that removeStaleTemporaryFiles() of another run leaves the file
        // alone in the moment it carries a name before the rename.
        ::flock(fd, LOCK_EX | LOCK_NB);
        return std::nullopt;
    }
    // File systems without unnamed files answer with one of these; the rest is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return lastSystemFailure();
    return openNamed();
}

MaybeFailure TemporaryFile::openNamed()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString path = temporaryNameFor(m_target);
        const int fd =
            ::open(local(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_handle = fd;
            m_temporaryPath = path;
            noteLiveTemporary(path);
            // Waits out another run's clean-up, which holds the lock only while it looks.
            ::flock(fd, LOCK_EX);
            return std::nullopt;
        }
        if (errno != EEXIST)
            break;
    }
    return lastSystemFailure();
}

MaybeFailure TemporaryFile::write(const QByteArray& bytes)
{
    return writeAll(m_handle, bytes.constData(), bytes.size());
}

MaybeFailure TemporaryFile::flush()
{
    if (::fsync(static_cast<int>(m_handle)) != 0)
        return lastSystemFailure();
    // Where the file has a name (network shares, FAT, FUSE), the file system may keep the end of
    // the data with the handle that wrote it until that handle closes, and a read through it sees
    // what was written rather than what was stored: the file is read on through a handle of its
    // own.
    if (m_temporaryPath.isEmpty())
        return std::nullopt;
    const int again = ::open(local(m_temporaryPath).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (again < 0)
        return lastSystemFailure();
    const int written = static_cast<int>(m_handle);
    m_handle = again;
    // Its lock goes with it; the new handle takes it over.
    const bool closed = ::close(written) == 0;
    const Failure closeFailure = lastSystemFailure();
    ::flock(again, LOCK_EX);
    if (!closed)
        return closeFailure;
    return std::nullopt;
}

MaybeFailure TemporaryFile::commit()
{
    if (MaybeFailure failure = flush())
        return failure;
    const int fd = static_cast<int>(m_handle);
    // Replacing keeps what the user set on the old file: its owner, group and permissions (a
    // database restored by a service run as root stays its users'), and read-only means
    // read-only even though the folder would allow the rename.
    // Another instance may replace or, on a network folder, delete and rename the target between
    // any two calls: each call stands alone, and a target gone meanwhile is no failure.
    if (::access(local(m_target).constData(), W_OK) != 0 && errno != ENOENT)
        return lastSystemFailure();
    struct stat existing {};
    if (::stat(local(m_target).constData(), &existing) == 0) {
        // The owner first, since a change of owner clears the set-id bits. Only root may give a
        // file away; anyone may keep the group where they belong to it.
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 &&
            ::fchown(fd, uid_t(-1), existing.st_gid) != 0) {
            // Neither is allowed: the file is this user's, like any file they make.
        }
        ::fchmod(fd, existing.st_mode & 07777);
    }
    // rename() replaces a file, linkat() does not: the unnamed file gets a name of its own first.
    for (int attempt = 0; m_temporaryPath.isEmpty(); ++attempt) {
        const QString path = temporaryNameFor(m_target);
        if (linkUnnamed(fd, local(path)))
        {
            m_temporaryPath = path;
            noteLiveTemporary(path);
        } else if (errno != EEXIST || attempt == 8)
            return lastSystemFailure();
    }
    // Renamed while still open and locked, so no other run takes it for a stale file meanwhile.
    if (::rename(local(m_temporaryPath).constData(), local(m_target).constData()) != 0)
        return lastSystemFailure();
    m_committed = true;
    forgetLiveTemporary(m_temporaryPath);
    if (m_modified) {
        constexpr qint64 kNanoseconds = 1000000000;
        // Access now: some file systems (FAT through FUSE) take an access time left as it is for
        // a request to set both times to now.
        struct timespec times[2] = {};
        times[0].tv_nsec = UTIME_NOW;
        times[1].tv_sec = static_cast<time_t>(*m_modified / kNanoseconds);
        times[1].tv_nsec = static_cast<long>(*m_modified % kNanoseconds);
        ::futimens(fd, times);
    }
    m_handle = -1;
    if (::close(fd) != 0)
        return lastSystemFailure();
    // Make the rename itself durable; a failure here leaves a complete file either way.
    const QByteArray folder = local(QFileInfo(m_target).absolutePath());
    const int dirFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

void TemporaryFile::discard()
{
    if (m_handle != -1) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
    if (!m_committed && !m_temporaryPath.isEmpty()) {
        ::unlink(local(m_temporaryPath).constData());
        forgetLiveTemporary(m_temporaryPath);
    }
}

void removeStaleTemporaryFiles(const QString& folder)
{
    for (const QString& path : temporaryFilesIn(folder)) {
        const QByteArray name = local(path);
        const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        // A running copy holds its lock, or has only just made its file and not locked it yet;
        // the name must still be the file that was looked at.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
            S_ISREG(opened.st_mode) &&
            oldEnoughToBeStale(opened.st_mtim.tv_sec) &&
            ::lstat(name.constData(), &named) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino)
            ::unlink(name.constData());
        ::close(fd);
    }
}

#endif

void removeTemporaryFilesOfThisRun()
{
    // Waits for no copy: one that holds the list this moment is between two quick steps.
    std::unique_lock<std::mutex> guard(liveTemporariesLock(), std::try_to_lock);
    for (int attempt = 0; !guard.owns_lock() && attempt < 100; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    if (!guard.owns_lock())
        return;
    for (const QString& path : liveTemporaries())
        QFile::remove(path);
    liveTemporaries().clear();
}
