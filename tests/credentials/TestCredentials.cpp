/*
 * Tests the thread that carries out keychain operations, and what the password store reports when
 * no system store can be reached. KeychainThread::run blocks its caller until the operation calls
 * finish, which yields a reply, or until the time limit passes, which yields an empty optional.
 * The thread tests use one shared instance, so an abandoned operation must not disturb the one
 * after it. Outside Windows, initTestCase has to redirect the session bus before the first store
 * is used.
 */
#include "credentials/KeychainPasswordStore.h"
#include "credentials/KeychainThread.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>
#include <mutex>

class TestCredentials : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void callerProcessesNoEventsWhileWaiting();
    void operationThatNeverFinishesIsAbandoned();

    void withoutAnyStoreNothingIsKept();

private:
    QTemporaryDir m_scratch;
};

void TestCredentials::initTestCase()
{
    QVERIFY(m_scratch.isValid());
#ifndef _WIN32
    // The process must never reach the developer's own keyring: point it at a bus that is not
    // there before anything opens one.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QByteArray("unix:path=") + QFile::encodeName(m_scratch.filePath("no-bus")));
#endif
}

void TestCredentials::callerProcessesNoEventsWhileWaiting()
{
    bool timerFired = false;
    bool queuedCallRan = false;
    // Both events are pending before run starts, so a nested event loop in the waiting caller
    // would deliver them and set the flags.
    QTimer::singleShot(0, this, [&] { timerFired = true; });
    QMetaObject::invokeMethod(this, [&] { queuedCallRan = true; }, Qt::QueuedConnection);
    QThread* const caller = QThread::currentThread();
    QThread* ranOn = nullptr;

    const std::optional<KeychainReply> reply = KeychainThread::instance().run(
        [&ranOn](const KeychainThread::Finish& finish) {
            ranOn = QThread::currentThread();
            // Finishes from the keychain thread's own event loop, as a store job does.
            QTimer::singleShot(50, [finish] { finish({0, QString(), QStringLiteral("x"), false}); });
        },
        std::chrono::seconds(30));

    QVERIFY(reply.has_value());
    QCOMPARE(reply->text, QStringLiteral("x"));
    QVERIFY(ranOn && ranOn != caller);
    QVERIFY(!timerFired);
    QVERIFY(!queuedCallRan);
    // Shows that the events were only held back; without this, the two checks above would also
    // pass if nothing had been queued.
    QTRY_VERIFY(timerFired && queuedCallRan);
}

void TestCredentials::operationThatNeverFinishesIsAbandoned()
{
    // Shared ownership, because the operation may still run after run has given up at 20 ms;
    // references to locals would be riskier to hand over.
    auto lateFinish = std::make_shared<KeychainThread::Finish>();
    auto mutex = std::make_shared<std::mutex>();

    const std::optional<KeychainReply> abandoned = KeychainThread::instance().run(
        [lateFinish, mutex](const KeychainThread::Finish& finish) {
            std::lock_guard lock(*mutex);
            *lateFinish = finish;
        },
        std::chrono::milliseconds(20));
    QVERIFY(!abandoned.has_value());

    // The time limit can pass before the operation has stored its finish function, so wait for it;
    // the mutex guards the write from the other thread.
    QTRY_VERIFY([&] { std::lock_guard lock(*mutex); return bool(*lateFinish); }());
    (*lateFinish)({0, QString(), QStringLiteral("zu spät"), false});

    // If the late reply leaked into this operation, the text would be "zu spät" instead of "y".
    const std::optional<KeychainReply> next = KeychainThread::instance().run(
        [](const KeychainThread::Finish& finish) { finish({0, QString(), QStringLiteral("y"), false}); },
        std::chrono::seconds(30));
    QVERIFY(next.has_value());
    QCOMPARE(next->text, QStringLiteral("y"));
}

void TestCredentials::withoutAnyStoreNothingIsKept()
{
#ifdef _WIN32
    QSKIP("The Credential Manager is always there on Windows");
#else
    KeychainPasswordStore store(QStringLiteral("KM_Backup/Test"));
    const QString noStore = QStringLiteral("Es ist kein Kennwortspeicher des Systems erreichbar "
                                           "(Secret Service, z. B. GNOME-Schlüsselbund oder "
                                           "KWallet).");

    const MaybeFailure stored = store.storePassword(QStringLiteral("geheimx"));
    QVERIFY(stored);
    QCOMPARE(stored->number, CredentialError::StoreNotRunning);
    QCOMPARE(stored->description, noStore);
    const MaybeFailure cleared = store.clearPassword();
    QVERIFY(cleared);
    QCOMPARE(cleared->number, CredentialError::StoreNotRunning);
    QCOMPARE(store.databasePassword(), QString());
    // The empty password above does not say why; the lookup must report an unreachable store, not
    // a missing entry.
    const KeychainPasswordStore::Lookup lookup = store.lookUpPassword();
    QVERIFY(lookup.failure);
    QCOMPARE(lookup.failure->number, CredentialError::StoreNotRunning);
#endif
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "TestCredentials.moc"
