#include "archive/RealPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace {

#ifdef _WIN32

std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// Where the system itself finds an existing file or folder, through links and junctions alike;
// "" when it cannot be opened.
QString finalPath(const QString& path)
{
    // Backup semantics open folders too; no access beyond the attributes, so a database that
    // others hold open can be asked as well.
    const HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::vector<wchar_t> name(MAX_PATH);
    DWORD length = 0;
    for (;;) {
        length = GetFinalPathNameByHandleW(file, name.data(), DWORD(name.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length < name.size())
            break;
        name.resize(length + 1);
    }
    CloseHandle(file);
    if (length == 0)
        return {};
    QString result = QString::fromWCharArray(name.data(), int(length));
    // The system answers in its long form, "\\?\C:\..." or "\\?\UNC\server\share\...".
    if (result.startsWith(QLatin1String("\\\\?\\UNC\\")))
        result = QStringLiteral("\\\\") + result.mid(8);
    else if (result.startsWith(QLatin1String("\\\\?\\")))
        result = result.mid(4);
    return result;
}

QString linkTarget(const QFileInfo& info)
{
    if (info.isJunction())
        return info.junctionTarget();
    return info.isSymbolicLink() ? info.symLinkTarget() : QString();
}

#else

QString finalPath(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

QString linkTarget(const QFileInfo& info)
{
    return info.isSymLink() ? info.symLinkTarget() : QString();
}

#endif

} // namespace

QString realPath(const QString& path)
{
    QString current = QFileInfo(path).absoluteFilePath();
    // As many links in a row as the systems follow themselves before they call it a loop.
    for (int hop = 0; hop < 40; ++hop) {
        const QString found = finalPath(current);
        if (!found.isEmpty())
            return QDir::toNativeSeparators(found);
        const QString target = linkTarget(QFileInfo(current));
        if (target.isEmpty())
            break;
        current = QFileInfo(target).absoluteFilePath();
    }
    const QFileInfo missing(current);
    const QString folder = finalPath(missing.absolutePath());
    return QDir::toNativeSeparators(folder.isEmpty() ? missing.absoluteFilePath()
                                                     : QDir(folder).filePath(missing.fileName()));
}

bool leadsElsewhere(const QString& path, const QString& real)
{
#ifdef _WIN32
    const Qt::CaseSensitivity names = Qt::CaseInsensitive;
#else
    const Qt::CaseSensitivity names = Qt::CaseSensitive;
#endif
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath())
               .compare(QDir::fromNativeSeparators(real), names) != 0;
}

bool isLink(const QString& path)
{
#ifdef _WIN32
    // Only links lead elsewhere: other reparse points, such as the placeholders of a cloud
    // folder, are the folder itself.
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(wide(path).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
#else
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
#endif
}
