#pragma once

#include <functional>

// Runs `work` on a thread that nobody waits for. The threads are kept and used again, and never
// end while the program runs: on Windows, MinGW's threads that end after Qt's regular expressions
// ran on them crash or hang in the destructor of Qt's thread-local data. One that hangs in the
// system keeps its thread; the next work gets another.
void startDetachedThread(std::function<void()> work);
