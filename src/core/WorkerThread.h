#pragma once

#include <functional>

// Runs `work` on another thread and returns once it has ended. Meanwhile the calling thread
// goes on handling its events: timer ticks, a window's clicks, the request to end the program.
void runOnWorkerThread(const std::function<void()>& work);
