#include "core/WorkerThread.h"

#include "core/DetachedThread.h"

#include <QEventLoop>

#include <condition_variable>
#include <mutex>

void runOnWorkerThread(const std::function<void()>& work)
{
    // One of the kept threads, not a thread of its own that ends afterwards: see DetachedThread.h.
    QEventLoop loop;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    startDetachedThread([&] {
        work();
        const std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    // The application's end leaves every event loop at once; the work still ends first.
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return done; });
}
