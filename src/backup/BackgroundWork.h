#pragma once

#include <functional>

// Where the long parts of a backup run: for BackupJob the check of the database file and the
// copy with its waits for a quiet moment, for BackupService the whole job. The program runs them
// on a worker thread and keeps its window and tray answering until they end; without a window
// they run in place.
class BackgroundWork {
public:
    virtual ~BackgroundWork() = default;
    // Runs `work` and returns once it has ended. `work` uses only what it was given: nothing
    // that the caller's window or event loop may change meanwhile.
    virtual void run(const std::function<void()>& work) = 0;
    // Called from inside `work`: the copy now waits for the database to hold still.
    virtual void waitingForQuietMoment() = 0;
};

// Runs the work on the calling thread and tells nobody about waits.
BackgroundWork& workInPlace();
