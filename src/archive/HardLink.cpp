/*
 * Gives hard links, link counts, file identity and replacing renames one interface over Win32 and
 * POSIX calls. The functions share no state. Both halves must keep the same answers: no value for
 * success, a count of 1 and "not the same file" where a file cannot be examined.
 */
#include "archive/HardLink.h"

#include "core/SystemError.h"

#include <QDir>
#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

MaybeFailure makeHardLink(const QString& existing, const QString& link)
{
    // CreateHardLinkW takes the new name first, the reverse of this function's parameters and of
    // POSIX link().
    if (!CreateHardLinkW(wide(link).c_str(), wide(existing).c_str(), nullptr))
        return lastSystemFailure();
    return std::nullopt;
}

int linkCount(const QString& path)
{
    // Asking only for attributes and sharing everything lets this work on a file that another
    // program has open.
    const HANDLE file = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    return known ? static_cast<int>(info.nNumberOfLinks) : 1;
}

bool isSameFile(const QString& first, const QString& second)
{
    BY_HANDLE_FILE_INFORMATION info[2]{};
    const QString paths[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        // Backup semantics are needed for the open to succeed on folders as well.
        const HANDLE file = CreateFileW(wide(paths[i]).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;
        const bool known = GetFileInformationByHandle(file, &info[i]) != 0;
        CloseHandle(file);
        if (!known)
            return false;
    }
    // A file index is unique only within its volume, so the serial number and both halves of the
    // index must agree.
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
           info[0].nFileIndexLow == info[1].nFileIndexLow;
}

MaybeFailure renameReplacing(const QString& from, const QString& to)
{
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not be one step. Write-through delays the return until the move has reached the
    // disk.
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return lastSystemFailure();
    return std::nullopt;
}

#else

MaybeFailure makeHardLink(const QString& existing, const QString& link)
{
    if (::link(QFile::encodeName(existing).constData(), QFile::encodeName(link).constData()) != 0)
        return lastSystemFailure();
    return std::nullopt;
}

int linkCount(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 1;
    return static_cast<int>(info.st_nlink);
}

bool isSameFile(const QString& first, const QString& second)
{
    struct stat one {};
    struct stat other {};
    // stat() follows symbolic links, so a link and its target count as the same file. Inode
    // numbers repeat across devices, hence the comparison of both.
    return ::stat(QFile::encodeName(first).constData(), &one) == 0 &&
           ::stat(QFile::encodeName(second).constData(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

MaybeFailure renameReplacing(const QString& from, const QString& to)
{
    // When both names already belong to one file, rename() succeeds and does nothing, which is why
    // Generations::linkInPlace() removes the temporary name afterwards.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return lastSystemFailure();
    return std::nullopt;
}

#endif
