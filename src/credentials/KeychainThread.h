#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QObject;
class QThread;

// The outcome of one credential-store operation as the keychain library reports it.
struct KeychainReply {
    int error = 0; // a QKeychain::Error, 0 for success
    QString errorString;
    QString text; // what a read found
    bool storeMissing = false; // no credential store answers at all
};

// One long-lived thread with its own event loop on which every credential-store operation runs.
// The caller blocks without processing its own events: a backup looks the password up from the
// thread it runs on, beside the window, and a command at the terminal simply waits. One thread for the whole process, because the keychain
// library queues its jobs in a process-wide object that belongs to the thread first using it.
class KeychainThread {
public:
    using Finish = std::function<void(KeychainReply)>;
    using Operation = std::function<void(Finish)>;

    static KeychainThread& instance();

    // Starts `operation` on the keychain thread and waits for it to call its Finish, at most
    // `timeout`. std::nullopt when it did not finish in time; a late Finish is then dropped.
    // Must not be called from the keychain thread itself.
    std::optional<KeychainReply> run(Operation operation, std::chrono::milliseconds timeout);

    KeychainThread(const KeychainThread&) = delete;
    KeychainThread& operator=(const KeychainThread&) = delete;

private:
    KeychainThread();
    ~KeychainThread();
    void ensureRunning();
    static void stopAtApplicationExit();

    QThread* m_thread = nullptr;
    QObject* m_context = nullptr; // lives on m_thread; operations are queued to it
};
