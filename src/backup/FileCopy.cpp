#include "backup/FileCopy.h"

#include "core/FileIo.h"
#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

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

// Larger pieces save system calls; the buffers stay small so that memory use does not grow
// with the file.
constexpr std::size_t kKernelChunk = std::size_t(1) << 30;
// Where someone watches the progress: a piece a slow network folder takes in seconds.
constexpr std::size_t kWatchedChunk = std::size_t(1) << 24;
constexpr std::size_t kBufferSize = std::size_t(1) << 20;

// The number Windows gives for a failure without a more precise code (E_FAIL).
constexpr qint32 kGenericFailure = -2147467259;

// A source that is gone is "file not found" when its folder exists, as the system copy says.
Failure missingSource(const QString& source, Failure failure)
{
    if (QFileInfo(source).absoluteDir().exists())
        return windowsFailure(WindowsError::FileNotFound);
    return failure;
}

Failure notAFile()
{
    return {WindowsError::InvalidParameter,
            QStringLiteral("Die Datenbank ist keine gewöhnliche Datei und kann nicht kopiert "
                           "werden.")};
}

Failure changedWhileCopying()
{
    return {kGenericFailure,
            QStringLiteral("Die Datenbank wurde während des Kopierens geändert; das vorige "
                           "Backup bleibt erhalten.")};
}

Failure notStoredAsWritten()
{
    return {kGenericFailure, QStringLiteral("Die Kopie weicht vom Original ab: Der Zielordner hat "
                                            "nicht gespeichert, was geschrieben wurde.")};
}

Failure copyRejected(const Failure& why)
{
    return {why.number, QStringLiteral("Die Kopie wurde verworfen, das vorige Backup bleibt "
                                       "erhalten: ")
                            + why.description};
}

// Whether the two open files hold the same bytes, both read from their start now.
MaybeFailure sameContents(qintptr source, qintptr copy, bool& same, const CopyOptions& options)
{
    const auto sourceBuffer = std::make_unique<char[]>(kBufferSize);
    const auto copyBuffer = std::make_unique<char[]>(kBufferSize);
    same = false;
    for (qint64 offset = 0;; ) {
        qint64 fromSource = 0;
        qint64 fromCopy = 0;
        if (MaybeFailure failure = readAt(source, offset, sourceBuffer.get(), kBufferSize, fromSource))
            return failure;
        if (MaybeFailure failure = readAt(copy, offset, copyBuffer.get(), kBufferSize, fromCopy))
            return failure;
        if (fromSource != fromCopy
            || std::memcmp(sourceBuffer.get(), copyBuffer.get(), std::size_t(fromSource)) != 0)
            return std::nullopt;
        if (fromSource == 0) {
            same = true;
            return std::nullopt;
        }
        if (options.compared)
            options.compared(offset, copyBuffer.get(), fromCopy);
        if (options.progress)
            options.progress(fromCopy);
        offset += fromSource;
    }
}

// What shows that a file was written to, replaced or grown: its identity, its size and the times
// of its last write and last change.
struct FileStamps {
    quint64 device = 0;
    quint64 file = 0;
    qint64 size = -1;
    qint64 modified = 0;
    qint64 changed = 0;

    friend bool operator==(const FileStamps&, const FileStamps&) = default;
};

// The stamps of the file that `path` names now; false when nothing can be read there.
bool stampsAt(const QString& path, FileStamps& stamps);

// The source, open for reading while others may go on writing it.
class Source {
public:
    Source() = default;
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Opens `path`, closing what was open before.
    MaybeFailure open(const QString& path);
    // Copies the whole source, from its start, to the end of `copy`; `progress` hears each piece.
    MaybeFailure copyTo(qintptr copy, const std::function<void(qint64)>& progress);
    MaybeFailure stamps(FileStamps& stamps) const;
    qintptr handle() const { return m_handle; }

private:
    void close();

    qintptr m_handle = -1;
};

// The previous backup stays on disk until the rename, but nobody reads it any more: letting its
// cached pages go first gives their memory to the copy instead of pushing out other files'.
void dropCachedPages(const QString& path);

class Waits {
public:
    explicit Waits(const CopyOptions& options) : m_options(options) {}

    std::chrono::steady_clock::time_point now() const
    {
        return m_options.now ? m_options.now() : std::chrono::steady_clock::now();
    }
    void sleep(std::chrono::milliseconds duration) const
    {
        if (m_options.sleep)
            m_options.sleep(duration);
        else
            std::this_thread::sleep_for(duration);
    }

    // Waits until the file at `path` has held still for `quiet`; false when `deadline` comes
    // first. A file that cannot be looked at counts as one that moves.
    bool untilQuiet(const QString& path, std::chrono::milliseconds quiet,
                    std::chrono::steady_clock::time_point deadline) const
    {
        FileStamps last;
        bool seen = stampsAt(path, last);
        auto stillSince = now();
        for (;;) {
            const auto at = now();
            if (seen && at - stillSince >= quiet)
                return true;
            if (at >= deadline)
                return false;
            sleep(m_options.lookInterval);
            FileStamps current;
            const bool seenNow = stampsAt(path, current);
            if (!seenNow || !seen || current != last)
                stillSince = now();
            last = current;
            seen = seenNow;
        }
    }

private:
    const CopyOptions& m_options;
};

enum class Pass { Held, Torn };

// One try: copies, compares and judges. Held means the copy has replaced the target.
MaybeFailure copyOnce(Source& in, const QString& source, const QString& target,
                      const CopyOptions& options, Pass& pass)
{
    pass = Pass::Torn;
    FileStamps before;
    if (MaybeFailure failure = in.stamps(before))
        return failure;
    TemporaryFile copy(target);
    if (MaybeFailure failure = copy.open())
        return failure;
    if (MaybeFailure failure = in.copyTo(copy.nativeHandle(), options.progress))
        return failure;
    if (MaybeFailure failure = copy.flush())
        return failure;
    if (options.afterPass)
        options.afterPass();

    // A database written to during the copy gives a copy that is no state the file ever had.
    bool same = false;
    if (MaybeFailure failure = sameContents(in.handle(), copy.nativeHandle(), same, options))
        return failure;
    // Pages written and written back between the two reads compare equal but may have torn
    // both reads alike; the stamps show that the file was touched, or replaced under its name.
    FileStamps after;
    if (MaybeFailure failure = in.stamps(after))
        return failure;
    FileStamps named;
    const bool held = stampsAt(source, named) && before == after && after == named;
    if (!same && held && options.sourceHoldsStill)
        return notStoredAsWritten();
    if (!same || !held)
        return std::nullopt;

    if (options.checkCopy) {
        if (MaybeFailure failure = options.checkCopy(copy.nativeHandle()))
            return copyRejected(*failure);
    }
    if (options.keepModificationTime)
        copy.setModificationTime(before.modified);
    if (MaybeFailure failure = copy.commit())
        return failure;
    pass = Pass::Held;
    return std::nullopt;
}

} // namespace

MaybeFailure copyFileReplacing(const QString& source, const QString& target,
                               const CopyOptions& options)
{
    Source in;
    if (MaybeFailure failure = in.open(source))
        return failure;

    // What a killed earlier run left behind goes now, before this copy needs the space.
    removeStaleTemporaryFiles(QFileInfo(target).absolutePath());
    dropCachedPages(target);

    const Waits waits(options);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::milliseconds quiet{0};
    for (int attempt = 1;; ++attempt) {
        Pass pass = Pass::Torn;
        const auto passStart = waits.now();
        if (MaybeFailure failure = copyOnce(in, source, target, options, pass))
            return failure;
        if (pass == Pass::Held)
            return std::nullopt;
        const auto passTime =
            std::chrono::duration_cast<std::chrono::milliseconds>(waits.now() - passStart);

        if (attempt < options.attempts) {
            waits.sleep(options.pause);
        } else {
            // A database in use all day rarely holds still for long: rather than give up the
            // hour, wait for a pause in its writes. A quick copy needs only a short one, such as
            // follows each write of a steady writer; a slow one finds a long enough pause more
            // likely after a long stillness. So the stillness asked for doubles after each miss
            // and starts small again once it has reached the longest.
            const std::chrono::milliseconds shortest =
                std::clamp(passTime * 2, options.lookInterval, options.quietMoment);
            if (!deadline) {
                deadline = waits.now() + options.waitLimit;
                quiet = shortest;
                if (options.waitingForQuiet)
                    options.waitingForQuiet();
            } else {
                quiet = quiet >= options.longestQuiet ? shortest
                                                      : std::min(quiet * 2, options.longestQuiet);
            }
            if (!waits.untilQuiet(source, quiet, *deadline))
                return changedWhileCopying();
        }
        // The name may now stand for another file, as when Access compacts the database.
        if (MaybeFailure failure = in.open(source))
            return failure;
    }
}

MaybeFailure compareFiles(const QString& first, const QString& second, bool& same,
                          const std::function<void(qint64 bytes)>& progress)
{
    same = false;
    Source one;
    if (MaybeFailure failure = one.open(first))
        return failure;
    Source other;
    if (MaybeFailure failure = other.open(second))
        return failure;
    CopyOptions options;
    options.progress = progress;
    return sameContents(one.handle(), other.handle(), same, options);
}

#ifdef _WIN32

namespace {

HANDLE native(qintptr handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

bool stampsOf(HANDLE file, FileStamps& stamps)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info))
        return false;
    stamps.device = info.dwVolumeSerialNumber;
    stamps.file = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    stamps.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    stamps.modified = qint64((quint64(info.ftLastWriteTime.dwHighDateTime) << 32)
                             | info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic{};
    stamps.changed = GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)
                         ? basic.ChangeTime.QuadPart
                         : 0;
    return true;
}

bool stampsAt(const QString& path, FileStamps& stamps)
{
    const HANDLE file = CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
        FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool read = stampsOf(file, stamps);
    CloseHandle(file);
    return read;
}

void Source::close()
{
    if (m_handle != -1)
        CloseHandle(native(m_handle));
    m_handle = -1;
}

Source::~Source()
{
    close();
}

MaybeFailure Source::stamps(FileStamps& stamps) const
{
    if (!stampsOf(native(m_handle), stamps))
        return lastSystemFailure();
    return std::nullopt;
}

MaybeFailure Source::open(const QString& path)
{
    close();
    // The main application keeps the database open for writing, and may rename or delete it,
    // while we copy it.
    const HANDLE file = CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const Failure failure = windowsFailure(static_cast<qint32>(error));
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? missingSource(path, failure)
                   : failure;
    }
    m_handle = reinterpret_cast<qintptr>(file);
    if (GetFileType(file) != FILE_TYPE_DISK)
        return notAFile();
    return std::nullopt;
}

MaybeFailure Source::copyTo(qintptr copy, const std::function<void(qint64)>& progress)
{
    // The copy's handle is open already and only we may use it, so the bytes go through it;
    // the system's copy routines would open the file a second time by name.
    const auto buffer = std::make_unique<char[]>(kBufferSize);
    for (qint64 offset = 0;;) {
        qint64 got = 0;
        if (MaybeFailure failure = readAt(m_handle, offset, buffer.get(), kBufferSize, got))
            return failure;
        if (got == 0)
            return std::nullopt;
        const char* data = buffer.get();
        for (qint64 left = got; left > 0;) {
            DWORD written = 0;
            if (!WriteFile(native(copy), data, static_cast<DWORD>(left), &written, nullptr))
                return lastSystemFailure();
            data += written;
            left -= written;
        }
        offset += got;
        if (progress)
            progress(got);
    }
}

void dropCachedPages(const QString&) {}

} // namespace

#else

namespace {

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

void fromStat(const struct stat& info, FileStamps& stamps)
{
    constexpr qint64 kNanoseconds = 1000000000;
    stamps.device = info.st_dev;
    stamps.file = info.st_ino;
    stamps.size = info.st_size;
    stamps.modified = qint64(info.st_mtim.tv_sec) * kNanoseconds + info.st_mtim.tv_nsec;
    stamps.changed = qint64(info.st_ctim.tv_sec) * kNanoseconds + info.st_ctim.tv_nsec;
}

bool stampsAt(const QString& path, FileStamps& stamps)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    fromStat(info, stamps);
    return true;
}

void Source::close()
{
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
    m_handle = -1;
}

Source::~Source()
{
    close();
}

MaybeFailure Source::stamps(FileStamps& stamps) const
{
    struct stat info {};
    if (::fstat(static_cast<int>(m_handle), &info) != 0)
        return lastSystemFailure();
    fromStat(info, stamps);
    return std::nullopt;
}

MaybeFailure Source::open(const QString& path)
{
    close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? missingSource(path, lastSystemFailure()) : lastSystemFailure();
    m_handle = fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return lastSystemFailure();
    // A folder opens for reading here, but it is no file to copy (the system copy refuses it).
    if (S_ISDIR(info.st_mode))
        return errnoFailure(EISDIR);
    // A pipe or device cannot be read a second time to prove the copy.
    if (!S_ISREG(info.st_mode))
        return notAFile();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return std::nullopt;
}

// Each method continues where the one before it stopped, since all of them move the file
// positions.
MaybeFailure Source::copyTo(qintptr copy, const std::function<void(qint64)>& progress)
{
    const int in = static_cast<int>(m_handle);
    const int out = static_cast<int>(copy);
    if (::lseek(in, 0, SEEK_SET) != 0)
        return lastSystemFailure();
    Method method = Method::CopyFileRange;
    std::unique_ptr<char[]> buffer;
    const std::size_t chunk = progress ? kWatchedChunk : kKernelChunk;
    for (;;) {
        ssize_t copied = 0;
        switch (method) {
        case Method::CopyFileRange:
            copied = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            break;
        case Method::SendFile:
            copied = ::sendfile(out, in, nullptr, chunk);
            break;
        case Method::ReadWrite:
            if (!buffer)
                buffer = std::make_unique<char[]>(kBufferSize);
            copied = readWrite(in, out, buffer.get());
            break;
        }
        if (copied == 0)
            return std::nullopt;
        if (copied > 0) {
            if (progress)
                progress(copied);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (method != Method::ReadWrite && unsupported(method, errno)) {
            method = method == Method::CopyFileRange ? Method::SendFile : Method::ReadWrite;
            continue;
        }
        return lastSystemFailure();
    }
}

void dropCachedPages(const QString& path)
{
    const int previous =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (previous >= 0) {
        ::posix_fadvise(previous, 0, 0, POSIX_FADV_DONTNEED);
        ::close(previous);
    }
}

} // namespace

#endif
