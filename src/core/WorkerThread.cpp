#include "core/WorkerThread.h"

#include <QEventLoop>
#include <QThread>

#include <memory>

void runOnWorkerThread(const std::function<void()>& work)
{
    QEventLoop loop;
    const std::unique_ptr<QThread> worker(QThread::create(work));
    QObject::connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
}
