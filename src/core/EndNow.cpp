/*
 * Flushes the open output streams first, because ending this abruptly may drop their buffers.
 */
#include "core/EndNow.h"

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

void endProcessNow(int status)
{
    std::fflush(nullptr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), UINT(status));
#endif
    std::_Exit(status);
}
