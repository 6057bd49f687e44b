/*
 * Turns system error codes into a Failure that pairs a number with a text to show. On Windows the
 * code comes from GetLastError(); elsewhere errno is first translated to a Windows number, and
 * both routes meet in windowsFailure(). That function prefers the fixed German table, then on
 * Windows asks the system, and finally falls back to a generic sentence that carries the number.
 * The last error is per-thread state that later calls may overwrite, so lastSystemFailure() has to
 * run directly after the call that failed.
 */
#include "core/SystemError.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

struct KnownError {
    qint32 number;
    const char* description;
};

// Searched from the top, so order does not matter, but a number listed twice would only ever yield
// its first text. The literals must be compiled as UTF-8, because windowsFailure() decodes them as
// such.
constexpr KnownError kKnownErrors[] = {
    {WindowsError::FileNotFound, "Das System kann die angegebene Datei nicht finden."},
    {WindowsError::PathNotFound, "Das System kann den angegebenen Pfad nicht finden."},
    {WindowsError::TooManyOpenFiles, "Das System kann die Datei nicht öffnen."},
    {WindowsError::AccessDenied, "Zugriff verweigert"},
    {WindowsError::NotEnoughMemory,
     "Nicht genügend Speicher verfügbar, um diesen Befehl zu verarbeiten."},
    {WindowsError::NotSameDevice, "Die Datei kann nicht auf ein anderes Laufwerk verschoben werden."},
    {WindowsError::WriteProtect, "Das Medium ist schreibgeschützt."},
    {WindowsError::NotReady, "Das Gerät ist nicht bereit."},
    {WindowsError::SharingViolation, "Der Prozess kann nicht auf die Datei zugreifen, da sie von "
                                     "einem anderen Prozess verwendet wird."},
    {WindowsError::UnexpectedNetworkError, "Unerwarteter Netzwerkfehler."},
    {WindowsError::FileExists, "Die Datei ist vorhanden."},
    {WindowsError::InvalidParameter, "Falscher Parameter."},
    {WindowsError::DiskFull, "Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden."},
    {WindowsError::InvalidName, "Die Syntax für den Dateinamen, Verzeichnisnamen oder die "
                                "Datenträgerbezeichnung ist falsch."},
    {WindowsError::FilenameTooLong, "Der Dateiname oder die Erweiterung ist zu lang."},
    {WindowsError::FileTooLarge, "Die Dateigröße überschreitet die zulässige Grenze und kann "
                                 "nicht gespeichert werden."},
    {WindowsError::InvalidDirectory, "Der Verzeichnisname ist ungültig."},
    {WindowsError::NoUnicodeTranslation, "Für das Unicode-Zeichen ist kein zuordnendes Zeichen "
                                         "in der Mehrbyte-Codepage vorhanden."},
    {WindowsError::IoDevice, "Die Anforderung konnte wegen eines E/A-Gerätefehlers nicht "
                             "ausgeführt werden."},
    {WindowsError::CantResolveFilename, "Der Name der Datei kann nicht aufgelöst werden."},
};

// Returns nullptr for a number without an entry, which sends windowsFailure() on to its fallbacks.
const char* knownDescription(qint32 number)
{
    for (const KnownError& known : kKnownErrors) {
        if (known.number == number)
            return known.description;
    }
    return nullptr;
}

} // namespace

Failure windowsFailure(qint32 windowsError)
{
    // The table comes first so that a listed number reads the same on every platform: 5 gives
    // "Zugriff verweigert" even on a Windows set to another language.
    if (const char* description = knownDescription(windowsError))
        return {windowsError, QString::fromUtf8(description)};
#ifdef _WIN32
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
    // the cast. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no arguments are
    // passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(windowsError), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    // System messages end with a line break, which trimmed() removes. A length of 0 means that no
    // text was found.
    QString text = length ? QString::fromWCharArray(buffer, length).trimmed() : QString();
    // The text is copied into the QString by now, so the system's buffer can be released.
    if (buffer)
        LocalFree(buffer);
    if (!text.isEmpty())
        return {windowsError, text};
#endif
    return {windowsError, QStringLiteral("Unbekannter Systemfehler %1.").arg(windowsError)};
}

#ifdef _WIN32

Failure lastSystemFailure()
{
    // Read before anything else here, as building the texts calls system functions that can change
    // the value.
    const DWORD error = GetLastError();
    // A failure never carries number 0 from here: if the system recorded no error, 87 stands in.
    return windowsFailure(error ? static_cast<qint32>(error) : WindowsError::InvalidParameter);
}

#else

Failure errnoFailure(int errnoValue)
{
    qint32 windowsError = 0;
    switch (errnoValue) {
    // ENOENT does not tell whether the file or a folder above it is missing, so it becomes 3 and
    // not 2.
    case ENOENT: windowsError = WindowsError::PathNotFound; break;
    case ENOTDIR: windowsError = WindowsError::PathNotFound; break;
    case EACCES:
    case EPERM:
    case EISDIR: windowsError = WindowsError::AccessDenied; break;
    case EROFS: windowsError = WindowsError::WriteProtect; break;
    // A full disk and an exhausted quota both end as 112 with the same German text.
    case ENOSPC:
    case EDQUOT: windowsError = WindowsError::DiskFull; break;
    case EMFILE:
    case ENFILE: windowsError = WindowsError::TooManyOpenFiles; break;
    case ENOMEM: windowsError = WindowsError::NotEnoughMemory; break;
    case EXDEV: windowsError = WindowsError::NotSameDevice; break;
    case EBUSY:
    case ETXTBSY: windowsError = WindowsError::SharingViolation; break;
    case EEXIST: windowsError = WindowsError::FileExists; break;
    case EINVAL: windowsError = WindowsError::InvalidParameter; break;
    case ENAMETOOLONG: windowsError = WindowsError::FilenameTooLong; break;
    case EFBIG: windowsError = WindowsError::FileTooLarge; break;
    case EIO: windowsError = WindowsError::IoDevice; break;
    case ELOOP: windowsError = WindowsError::CantResolveFilename; break;
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
    case ESTALE: windowsError = WindowsError::UnexpectedNetworkError; break;
    default: break;
    }
    // Still 0 only when no case matched, as every case assigns a nonzero number.
    if (windowsError)
        return windowsFailure(windowsError);
    // Rare errors keep their own number and the system's text rather than a wrong German one.
    return {errnoValue ? errnoValue : WindowsError::InvalidParameter,
            QString::fromLocal8Bit(std::strerror(errnoValue))};
}

Failure lastSystemFailure()
{
    return errnoFailure(errno);
}

#endif
