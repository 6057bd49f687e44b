/*
 * Turns a stop signal, a console event or a call from inside the program into a flag, a call
 * queued to the listener's thread and a countdown. request() sets the flag, lets deliver() queue
 * onStop and starts endAtDeadline(), which ends the process after 4000 ms if it still runs. A
 * request that comes before listen() waits in the flag. The mutex in Listener guards the context
 * and both callbacks, which are copied under it and run after its release.
 */
#include "service/StopRequest.h"

#include "core/DetachedThread.h"
#include "core/EndNow.h"
#include "core/FileIo.h"

#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#endif

namespace {

struct Listener {
    std::mutex lock;
    QObject* context = nullptr;
    std::function<void()> onStop;
    std::function<void()> beforeForcedEnd;
    std::atomic<bool> requested{false};
};

Listener& listener()
{
    static Listener* instance = new Listener; // outlives every thread that may still use it
    return *instance;
}

void endAtDeadline()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(StopRequest::kGraceMs));
    std::function<void()> beforeForcedEnd;
    {
        const std::lock_guard<std::mutex> guard(listener().lock);
        beforeForcedEnd = listener().beforeForcedEnd;
    }
    removeTemporaryFilesOfThisRun();
    if (beforeForcedEnd)
        beforeForcedEnd();
    endProcessNow(EXIT_SUCCESS);
}

// With the listener's lock held.
void deliver()
{
    QObject* context = listener().context;
    if (!context)
        return;
    QMetaObject::invokeMethod(
        context, [] {
            // Fetched when the call runs, so listen(nullptr, {}) in between cancels it. The lock
            // is gone before onStop runs, since the callback may call listen() itself and one
            // thread cannot lock a std::mutex twice.
            std::function<void()> onStop;
            {
                const std::lock_guard<std::mutex> guard(listener().lock);
                onStop = listener().onStop;
            }
            if (onStop)
                onStop();
        },
        Qt::QueuedConnection);
}

#ifdef _WIN32

BOOL WINAPI consoleControl(DWORD event)
{
    // A service also hears of every user's logoff here: that is no reason to end.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    StopRequest::request();
    return TRUE;
}

#else

sigset_t stopSignals()
{
    sigset_t stopSet;
    sigemptyset(&stopSet);
    sigaddset(&stopSet, SIGTERM);
    sigaddset(&stopSet, SIGINT);
    return stopSet;
}

void waitForSignals()
{
    const sigset_t stopSet = stopSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&stopSet, &signal) == 0)
            StopRequest::request();
    }
}

#endif

} // namespace

namespace StopRequest {

void prepare()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(consoleControl, TRUE);
#else
    const sigset_t stopSet = stopSignals();
    // Threads started later inherit this mask, so a signal stays pending until sigwait() takes it
    // instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);
    startDetachedThread(waitForSignals);
#endif
}

void listen(QObject* context, std::function<void()> onStop)
{
    const std::lock_guard<std::mutex> guard(listener().lock);
    listener().context = context;
    listener().onStop = std::move(onStop);
    // A request that came during the start is answered now.
    if (context && listener().requested)
        deliver();
}

void request()
{
    // Only the first request passes; later ones neither queue another call nor start a second
    // countdown.
    if (listener().requested.exchange(true))
        return;
    {
        const std::lock_guard<std::mutex> guard(listener().lock);
        deliver();
    }
    startDetachedThread(endAtDeadline);
}

void setBeforeForcedEnd(std::function<void()> beforeForcedEnd)
{
    const std::lock_guard<std::mutex> guard(listener().lock);
    listener().beforeForcedEnd = std::move(beforeForcedEnd);
}

} // namespace StopRequest
