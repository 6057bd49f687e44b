/*
 * Finds out whether something holds a database open and words the answer for the user.
 * databaseInUse() resolves the path, looks for Access lock files beside the real file and, for a
 * link, beside the link, and then probes the file itself; the first finding ends the search. The
 * probe differs by platform: an exclusive open on Windows, lock queries elsewhere. The answer
 * holds for the moment of the call, since the probe gives up its handle or lock before it returns.
 */
#include "archive/DatabaseInUse.h"

#include "archive/RealPath.h"
#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <restartmanager.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

const QString kTryAgain =
    QStringLiteral(" Es wurde nichts geändert. Schließen Sie die Datenbank und versuchen Sie es "
                   "erneut.");

// Gives each "in use" answer the same error number and closing advice on both platforms, so
// callers can tell it from other failures of the probe.
Failure heldBy(const QString& what)
{
    return {WindowsError::SharingViolation,
            QStringLiteral("Die Datenbank ist geöffnet: ") + what + kTryAgain};
}

MaybeFailure lockFileBeside(const QString& path)
{
    const QFileInfo database(path);
    for (const QString& extension : {QStringLiteral(".ldb"), QStringLiteral(".laccdb")}) {
        // Only the last extension is dropped: for "Kunden.2024.mdb" the lock file looked for is
        // "Kunden.2024.ldb".
        const QString lock =
            database.absoluteDir().filePath(database.completeBaseName() + extension);
        if (QFileInfo::exists(lock))
            return heldBy(QStringLiteral("Neben ihr liegt die Sperrdatei „%1“ von Access. Bleibt "
                                         "sie zurück, wenn Access überall geschlossen ist, hat "
                                         "ein Absturz sie hinterlassen; dann darf sie gelöscht "
                                         "werden.")
                              .arg(QDir::toNativeSeparators(lock)));
    }
    return std::nullopt;
}

#ifdef _WIN32

// The programs the system's Restart Manager knows to hold the file, such as "Microsoft Access";
// empty where it cannot tell (a computer on the network, an older Windows).
QStringList programsHolding(const QString& path)
{
    QStringList names;
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
        return names;
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    LPCWSTR files[] = {file.c_str()};
    RM_PROCESS_INFO processes[8];
    UINT needed = 0;
    // Room for eight processes. With more, RmGetList reports ERROR_MORE_DATA instead of success,
    // the list stays empty, and the user gets the message without names.
    UINT count = 8;
    DWORD reasons = 0;
    if (RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr) == ERROR_SUCCESS &&
        RmGetList(session, &needed, &count, processes, &reasons) == ERROR_SUCCESS) {
        for (UINT i = 0; i < count; ++i) {
            const QString name = QString::fromWCharArray(processes[i].strAppName).trimmed();
            // Several processes of one program are named once.
            if (!name.isEmpty() && !names.contains(name))
                names.append(name);
        }
    }
    // A started session has to be ended even when registering or listing failed.
    RmEndSession(session);
    return names;
}

MaybeFailure openedElsewhere(const QString& path)
{
    // No sharing at all: any other handle that reads or writes the file makes this fail.
    const HANDLE file =
        CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(), GENERIC_READ, 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Read at once, before another system call can overwrite it.
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            const QStringList programs = programsHolding(path);
            if (programs.isEmpty())
                return heldBy(QStringLiteral("Ein anderes Programm hat die Datei offen."));
            // The separator closes one quotation and opens the next; the outer marks come from the
            // message, so A and B become „A“, „B“.
            const QString named = programs.join(QStringLiteral("“, „"));
            return heldBy(programs.size() == 1
                              ? QStringLiteral("Das Programm „%1“ hat die Datei offen.").arg(named)
                              : QStringLiteral("Die Programme „%1“ haben die Datei offen.").arg(named));
        }
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::nullopt;
        // Other errors, such as denied access, are passed on as they are and not reported as an
        // open database.
        return lastSystemFailure();
    }
    CloseHandle(file);
    return std::nullopt;
}

#else

QString programName(pid_t pid)
{
    // Linux gives a short program name here, ending in a newline that trimmed() removes. Without
    // this file, say because the process has ended, the name is empty and the message does without
    // it.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

MaybeFailure openedElsewhere(const QString& path)
{
    // Reading is enough, as F_GETLK only asks about a lock and takes none. O_NONBLOCK keeps the
    // open from waiting, for instance on a pipe.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? MaybeFailure() : MaybeFailure(lastSystemFailure());
    MaybeFailure failure;
    // A record lock of another process: the kernel names the process.
    struct flock probe {};
    // A write lock conflicts with read and write locks alike, so asking for one finds both. The
    // zeroed start and length cover the whole file, and the kernel sets F_UNLCK when nothing
    // conflicts.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        // The kernel may give no usable process number, such as -1 for a lock tied to an open file
        // description.
        const QString name = probe.l_pid > 0 ? programName(probe.l_pid) : QString();
        failure = heldBy(name.isEmpty()
                             ? QStringLiteral("Ein anderes Programm sperrt die Datei.")
                             : QStringLiteral("Das Programm „%1“ (Prozess %2) sperrt die Datei.")
                                   .arg(name)
                                   .arg(probe.l_pid));
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that another holder has the whole-file lock. If the lock was obtained
        // instead, the close below releases it.
        failure = errno == EWOULDBLOCK
                      ? heldBy(QStringLiteral("Ein anderes Programm sperrt die Datei."))
                      : lastSystemFailure();
    }
    ::close(fd);
    return failure;
}

#endif

} // namespace

MaybeFailure databaseInUse(const QString& path)
{
    // Access puts its lock file beside the name it opened: the real file, or a link to it.
    const QString real = realPath(path);
    if (MaybeFailure failure = lockFileBeside(real))
        return failure;
    // Without a link both names share one folder, which has just been searched.
    if (leadsElsewhere(path, real)) {
        if (MaybeFailure failure = lockFileBeside(path))
            return failure;
    }
    return openedElsewhere(real);
}
