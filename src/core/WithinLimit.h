#pragma once

#include "core/DetachedThread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Runs `work` on a thread of its own and waits for it no longer than `limit`. A network folder
// that has gone away can hold a thread inside the system for minutes, where nobody can stop it:
// the caller goes on without an answer then, and the thread runs on to its end unseen. So `work`
// must own everything it uses (copies, not references into the caller).
template <typename Result>
std::optional<Result> runWithin(std::chrono::milliseconds limit, std::function<Result()> work)
{
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result> result;
    };
    const auto answer = std::make_shared<Answer>();
    startDetachedThread([answer, work = std::move(work)] {
        Result result = work();
        const std::lock_guard lock(answer->mutex);
        answer->result = std::move(result);
        answer->ready.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, limit, [&] { return answer->result.has_value(); });
    return answer->result;
}
