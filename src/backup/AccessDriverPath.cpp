#include "backup/AccessDriverPath.h"

#include <QDir>

#ifdef _WIN32
#include <windows.h>

namespace {

using UnixFileName = char*(CDECL*)(LPCWSTR);

// Wine's own exports; Windows has neither, so there the path stays as written.
UnixFileName wineUnixFileName()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!ntdll || !kernel32 || !GetProcAddress(ntdll, "wine_get_version"))
        return nullptr;
    return reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "wine_get_unix_file_name")));
}

} // namespace

QString accessDriverPath(const QString& filename)
{
    static const UnixFileName unixFileName = wineUnixFileName();
    // A relative name the driver finds as before: Wine starts the process in the folder the
    // program starts in.
    if (!unixFileName || !QDir::isAbsolutePath(filename))
        return filename;
    char* unixName = unixFileName(reinterpret_cast<LPCWSTR>(filename.utf16()));
    // A path Wine cannot map (a share it does not know) goes as written and fails as before.
    if (!unixName)
        return filename;
    // Wine's ODBC passes the wide text on to the host's unixODBC, which gives an ANSI driver such
    // as MDB Tools each UTF-16 unit as one byte: one unit per byte of the Unix name keeps an
    // umlaut's UTF-8 bytes whole.
    const QString path = QString::fromLatin1(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return path;
}

#else

QString accessDriverPath(const QString& filename)
{
    return filename;
}

#endif
