#pragma once

// Ends the process at once with `status`, whatever its other threads are doing (a copy, a check,
// a driver): its output is flushed, and nothing else runs, no destructor and no exit handler. On
// Windows not even ExitProcess, whose libraries' detach code waits for locks that a thread
// stopped in the middle of its work may hold, so that the process would stay.
[[noreturn]] void endProcessNow(int status);
