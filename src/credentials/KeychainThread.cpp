#include "credentials/KeychainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

// Shared between the waiting caller and the keychain thread; outlives a caller that gave up.
struct Pending {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<KeychainReply> reply;
};

std::mutex startMutex;

} // namespace

KeychainThread& KeychainThread::instance()
{
    // Never destroyed: a thread still stuck in a store call at exit must not take the process
    // down with "destroyed while running"; the application's exit stops it instead.
    static KeychainThread* const thread = new KeychainThread;
    return *thread;
}

KeychainThread::KeychainThread()
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("KeychainThread"));
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    qAddPostRoutine(&KeychainThread::stopAtApplicationExit);
}

KeychainThread::~KeychainThread() = default;

void KeychainThread::ensureRunning()
{
    std::lock_guard lock(startMutex);
    if (!m_thread->isRunning())
        m_thread->start();
}

void KeychainThread::stopAtApplicationExit()
{
    QThread* thread = instance().m_thread;
    thread->quit();
    thread->wait(std::chrono::seconds(2));
}

std::optional<KeychainReply> KeychainThread::run(Operation operation,
                                                 std::chrono::milliseconds timeout)
{
    Q_ASSERT(QThread::currentThread() != m_thread);
    ensureRunning();

    auto pending = std::make_shared<Pending>();
    Finish finish = [pending](KeychainReply reply) {
        {
            std::lock_guard lock(pending->mutex);
            if (pending->reply)
                return;
            pending->reply = std::move(reply);
        }
        pending->finished.notify_all();
    };
    QMetaObject::invokeMethod(
        m_context, [operation = std::move(operation), finish]() { operation(finish); },
        Qt::QueuedConnection);

    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, timeout, [&] { return pending->reply.has_value(); }))
        return std::nullopt;
    return std::move(pending->reply);
}
