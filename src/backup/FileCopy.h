#pragma once

#include "core/Failure.h"

#include <QString>

#include <chrono>
#include <functional>

struct CopyOptions {
    // Judges the finished copy before it may replace the target. It gets the copy's native
    // handle (descriptor on POSIX, HANDLE on Windows), open for reading.
    std::function<MaybeFailure(qintptr copyHandle)> checkCopy;
    // A database that changes while it is copied is copied again, this often in all.
    int attempts = 3;
    std::chrono::milliseconds pause{500};
    // Runs after each pass of the copy, before the copy is compared with the source.
    std::function<void()> afterPass;
    // Gets the copy's bytes in order as the comparison reads them, each piece once it matched
    // the source; offset 0 starts a pass. A check that judges every page does it here, so
    // that the copy is not read once more for it.
    std::function<void(qint64 offset, const char* data, qint64 length)> compared;
};

// Copies `source` to `target`, replacing a file of that name. The bytes go into a temporary file
// beside the target that vanishes if the process dies, reach the disk, are compared with the
// source read again and judged by `checkCopy`; only then does the file take the target's name.
// A copy that fails, is killed half-way, differs from the source or is judged bad leaves the
// previous file under that name as it was. The copy runs in the kernel where the system allows
// it and never holds the whole file in memory.
MaybeFailure copyFileReplacing(const QString& source, const QString& target,
                               const CopyOptions& options = {});
