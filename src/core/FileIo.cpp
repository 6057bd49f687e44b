#include "core/FileIo.h"

#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString temporaryNameFor(const QString& target)
{
    const quint32 salt = QRandomGenerator::system()->generate();
    return target + QStringLiteral(".kmb-tmp-%1").arg(salt, 8, 16, QLatin1Char('0'));
}

#ifdef _WIN32
std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}
#else
QByteArray local(const QString& path)
{
    return QFile::encodeName(path);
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

TemporaryFile::TemporaryFile(QString target) : m_target(std::move(target)) {}

TemporaryFile::~TemporaryFile()
{
    discard();
}

MaybeFailure TemporaryFile::open()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        m_temporaryPath = temporaryNameFor(m_target);
        HANDLE file = CreateFileW(wide(m_temporaryPath).c_str(), GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            m_handle = reinterpret_cast<qintptr>(file);
            return std::nullopt;
        }
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    const Failure failure = lastSystemFailure();
    m_temporaryPath.clear();
    return failure;
}

MaybeFailure TemporaryFile::write(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<qsizetype>(left, 1 << 30));
        if (!WriteFile(reinterpret_cast<HANDLE>(m_handle), data, chunk, &written, nullptr))
            return lastSystemFailure();
        data += written;
        left -= written;
    }
    return std::nullopt;
}

MaybeFailure TemporaryFile::commit()
{
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    if (!FlushFileBuffers(file))
        return lastSystemFailure();
    CloseHandle(file);
    m_handle = -1;
    if (!MoveFileExW(wide(m_temporaryPath).c_str(), wide(m_target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastSystemFailure();
    m_committed = true;
    return std::nullopt;
}

void TemporaryFile::discard()
{
    if (m_handle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = -1;
    }
    if (!m_committed && !m_temporaryPath.isEmpty())
        DeleteFileW(wide(m_temporaryPath).c_str());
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

TemporaryFile::TemporaryFile(QString target) : m_target(std::move(target)) {}

TemporaryFile::~TemporaryFile()
{
    discard();
}

MaybeFailure TemporaryFile::open()
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        m_temporaryPath = temporaryNameFor(m_target);
        const int fd = ::open(local(m_temporaryPath).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_handle = fd;
            return std::nullopt;
        }
        if (errno != EEXIST)
            break;
    }
    const Failure failure = lastSystemFailure();
    m_temporaryPath.clear();
    return failure;
}

MaybeFailure TemporaryFile::write(const QByteArray& bytes)
{
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(static_cast<int>(m_handle), data, left);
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

MaybeFailure TemporaryFile::commit()
{
    const int fd = static_cast<int>(m_handle);
    if (::fsync(fd) != 0)
        return lastSystemFailure();
    // Replacing keeps what the user set on the old file: its permissions, and read-only means
    // read-only even though the folder would allow the rename.
    struct stat existing {};
    if (::stat(local(m_target).constData(), &existing) == 0) {
        if (::access(local(m_target).constData(), W_OK) != 0)
            return lastSystemFailure();
        ::fchmod(fd, existing.st_mode & 07777);
    }
    m_handle = -1;
    if (::close(fd) != 0)
        return lastSystemFailure();
    if (::rename(local(m_temporaryPath).constData(), local(m_target).constData()) != 0)
        return lastSystemFailure();
    m_committed = true;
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
    if (!m_committed && !m_temporaryPath.isEmpty())
        ::unlink(local(m_temporaryPath).constData());
}

#endif
