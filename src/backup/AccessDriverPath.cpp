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
    // Wine hands out Unix paths in the host's encoding, UTF-8 on every host it supports here.
    const QString path = QString::fromUtf8(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return path;
}

#else

QString accessDriverPath(const QString& filename)
{
    return filename;
}

#endif
