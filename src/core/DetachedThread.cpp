/*
 * Queues work for a pool of threads that grows on demand and never shrinks. run() puts the work in
 * m_waiting and either wakes an idle thread or starts a new one; each thread loops in serve(),
 * taking the oldest entry first. m_mutex guards the queue and the idle count.
 */
#include "core/DetachedThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

class KeptThreads {
public:
    void run(std::function<void()> work)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_waiting.push_back(std::move(work));
            if (m_idle > 0) {
                // Counted down here rather than by the woken thread, so that two calls in quick
                // succession don't both rely on the same idle thread.
                --m_idle;
                m_ready.notify_one();
                return;
            }
        }
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the work is done here rather than not at all.
            std::function<void()> mine;
            {
                const std::lock_guard lock(m_mutex);
                if (m_waiting.empty())
                    return;
                mine = std::move(m_waiting.back());
                m_waiting.pop_back();
            }
            mine();
        }
    }

private:
    void serve()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_waiting.empty(); });
                work = std::move(m_waiting.front());
                m_waiting.pop_front();
            }
            work();
            // Destroys what the work captured before the thread counts as idle, and outside the
            // lock.
            work = nullptr;
            const std::lock_guard lock(m_mutex);
            ++m_idle;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_waiting;
    std::size_t m_idle = 0;
};

} // namespace

void startDetachedThread(std::function<void()> work)
{
    // Never destroyed: its threads wait on it until the program's end.
    static KeptThreads* const threads = new KeptThreads;
    threads->run(std::move(work));
}
