#include "accessfile/PageSource.h"

#include "core/FileIo.h"
#include "core/SystemError.h"

#include <QFile>

#ifdef _WIN32
#include <QDir>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

Failure PageSource::failure() const
{
    return windowsFailure(WindowsError::IoDevice);
}

#ifdef _WIN32

qint64 HandlePageSource::size() const
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(m_handle), &size)) {
        m_failure = lastSystemFailure();
        return -1;
    }
    return size.QuadPart;
}


#else

qint64 HandlePageSource::size() const
{
    struct stat status;
    if (::fstat(static_cast<int>(m_handle), &status) != 0) {
        m_failure = lastSystemFailure();
        return -1;
    }
    return status.st_size;
}


#endif

bool HandlePageSource::read(qint64 offset, char* into, qint64 length)
{
    qint64 got = 0;
    m_failure = readAt(m_handle, offset, into, length, got);
    return !m_failure && got == length;
}

Failure HandlePageSource::failure() const
{
    return m_failure ? *m_failure : PageSource::failure();
}

#ifdef _WIN32

PathPageSource::~PathPageSource()
{
    CloseHandle(reinterpret_cast<HANDLE>(handle()));
}

std::variant<std::unique_ptr<PathPageSource>, Failure> PathPageSource::open(const QString& path)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    return std::make_unique<PathPageSource>(reinterpret_cast<qintptr>(file));
}

#else

PathPageSource::~PathPageSource()
{
    ::close(static_cast<int>(handle()));
}

std::variant<std::unique_ptr<PathPageSource>, Failure> PathPageSource::open(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return lastSystemFailure();
    struct stat status;
    // A folder opens read-only on POSIX; Windows refuses it with "Zugriff verweigert".
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        ::close(fd);
        return windowsFailure(WindowsError::AccessDenied);
    }
    return std::make_unique<PathPageSource>(fd);
}

#endif
