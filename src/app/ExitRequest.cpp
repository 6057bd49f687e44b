#include "app/ExitRequest.h"

#include <QDir>
#include <QObject>

#ifdef _WIN32
#include <QWinEventNotifier>

#include <vector>

#include <windows.h>
#endif

QString exitRequestName(const QString& programFolder)
{
    QString folder = QDir::fromNativeSeparators(programFolder).toLower();
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    // Kernel object names end at MAX_PATH; the end of the path is what tells folders apart.
    return QStringLiteral("Local\\KM_Backup-Beenden-") + folder.right(200);
}

void listenForExitRequest(const QString& programFolder, QObject* owner, std::function<void()> exit)
{
#ifdef _WIN32
    // The long form, since the setup names the folder so and a short name would be another event.
    QString folder = QDir::toNativeSeparators(programFolder);
    std::vector<wchar_t> longPath(32768);
    const DWORD length = GetLongPathNameW(reinterpret_cast<LPCWSTR>(folder.utf16()),
                                          longPath.data(), DWORD(longPath.size()));
    if (length > 0 && length < longPath.size())
        folder = QString::fromWCharArray(longPath.data(), int(length));
    // Manual reset: a second copy started from the same folder ends as well. The handle lives
    // as long as the process; while it is open the setup knows the program is running.
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE,
                                      reinterpret_cast<LPCWSTR>(exitRequestName(folder).utf16()));
    if (!event)
        return;
    auto* notifier = new QWinEventNotifier(event, owner);
    QObject::connect(notifier, &QWinEventNotifier::activated, owner,
                     [exit = std::move(exit)] { exit(); });
#else
    // Elsewhere the installer does not replace a running program's files.
    (void)programFolder;
    (void)owner;
    (void)exit;
#endif
}
