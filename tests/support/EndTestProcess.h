#pragma once

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

// Under Wine a test process whose results are all written now and then never finishes unloading
// its libraries (the main thread waits while threads of Mesa or of the TLS library sleep): there
// it ends at once with its result instead.
inline int endTestProcess(int result)
{
#ifdef _WIN32
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(result));
#endif
    return result;
}
