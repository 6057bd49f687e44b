#pragma once

#include "core/Failure.h"

#include <QString>

#include <chrono>
#include <functional>

struct CopyOptions {
    // Judges the finished copy before it may replace the target. It gets the copy's native
    // handle (descriptor on POSIX, HANDLE on Windows), open for reading.
    std::function<MaybeFailure(qintptr copyHandle)> checkCopy;
    // A database that changes while it is copied is copied again after `pause`, this often in all,
    // before the copy starts to wait for a quiet moment.
    int attempts = 3;
    std::chrono::milliseconds pause{500};
    // Runs after each pass of the copy, before the copy is compared with the source.
    std::function<void()> afterPass;
    // Gets the copy's bytes in order as the comparison reads them, each piece once it matched
    // the source; offset 0 starts a pass. A check that judges every page does it here, so
    // that the copy is not read once more for it.
    std::function<void(qint64 offset, const char* data, qint64 length)> compared;

    // Waiting for a quiet moment: the next try starts once the database has held still for
    // `quietMoment`, or for twice as long as the last pass of the copy took where that is
    // shorter; each torn copy doubles the stillness asked for, up to `longestQuiet`, after which
    // it starts small again. When `waitLimit` has passed since the waiting began, the copy fails
    // as changed.
    std::chrono::milliseconds quietMoment{std::chrono::seconds(3)};
    std::chrono::milliseconds longestQuiet{std::chrono::seconds(60)};
    std::chrono::milliseconds waitLimit{std::chrono::minutes(10)};
    // How often the database's stamps are looked at while waiting.
    std::chrono::milliseconds lookInterval{100};
    // Told once, when the copy begins to wait for a quiet moment; called on the copying thread.
    std::function<void()> waitingForQuiet;
    // Told the bytes of each piece copied and of each piece compared, on the copying thread.
    // Where it is set, the pieces are small enough that it is heard every few seconds even on a
    // slow network folder: whoever watches a copy there tells a slow one from a hung one by it.
    std::function<void(qint64 bytes)> progress;
    // A source that holds still (a backup) and still differs from its copy was not stored as
    // written: the copy fails at once instead of being taken for torn and made again.
    bool sourceHoldsStill = false;
    // The copy takes the source's last-write time before it gets its name, so that a copy of a
    // backup elsewhere says when the backup was made, and a later look can tell it from a newer one.
    bool keepModificationTime = false;
    // The time and the sleep of every pause and wait; empty: the steady clock and a real sleep.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Copies `source` to `target`, replacing a file of that name. The bytes go into a temporary file
// beside the target that vanishes if the process dies, reach the disk, are compared with the
// source read again and judged by `checkCopy`; only then does the file take the target's name.
// The source's identity, size and change times must be the same before the copy and after the
// comparison, so a write that was undone in between still counts as a change. A copy that fails,
// is killed half-way, differs from the source or is judged bad leaves the previous file under
// that name as it was. The copy runs in the kernel where the system allows it and never holds
// the whole file in memory.
MaybeFailure copyFileReplacing(const QString& source, const QString& target,
                               const CopyOptions& options = {});

// Whether the two files hold the same bytes, read from both now; `progress` hears each piece.
MaybeFailure compareFiles(const QString& first, const QString& second, bool& same,
                          const std::function<void(qint64 bytes)>& progress = {});
