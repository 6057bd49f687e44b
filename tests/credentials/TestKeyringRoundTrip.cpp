/*
 * Runs the password stores and the command line against a Secret Service keyring, with the
 * separate program secret-tool as second reader and writer. Values stored by one side are read by
 * the other, so both must agree on attributes and encoding. Tests that write an entry clear it at
 * the end, since the store tests share one key and one of them expects to start without an entry.
 * initTestCase skips everything unless the environment marks the keyring as private.
 */
#include "archive/BackupFileCheck.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/Clock.h"
#include "credentials/KeychainMailPasswordStore.h"
#include "credentials/KeychainPasswordStore.h"
#include "credentials/PasswordOptions.h"

#include <QProcess>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

const QString kTestKey = QStringLiteral("KM_Backup/RoundTripTest");

// What another program sees in the Secret Service under the attributes QtKeychain stores.
QString lookedUpBySecretTool(const QString& key)
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("user"), key, QStringLiteral("server"),
                KeychainPasswordStore::kService, QStringLiteral("type"),
                QStringLiteral("plaintext")});
    // Also false when the tool cannot be started. The marker text keeps that apart from a missing
    // entry, for which the callers expect empty output.
    if (!tool.waitForFinished(30000))
        return QStringLiteral("<secret-tool did not finish>");
    // Returned untrimmed, because the first test password begins and ends with a blank.
    return QString::fromUtf8(tool.readAllStandardOutput());
}

// Changes the entry behind the program's back, the password coming in on standard input.
bool storedBySecretTool(const QString& key, const QString& password)
{
    QProcess tool;
    // The attribute pairs must match those in lookedUpBySecretTool and those of the store, or this
    // would create a second entry instead of changing the existing one.
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=KM_Backup"),
                QStringLiteral("user"), key, QStringLiteral("server"),
                KeychainPasswordStore::kService, QStringLiteral("type"),
                QStringLiteral("plaintext")});
    tool.write(password.toUtf8());
    // The tool takes the password up to the end of its input; with the channel left open it would
    // keep waiting until the 30 seconds are over.
    tool.closeWriteChannel();
    // The order matters: exit status and code count only once the process has finished, and the
    // code means something only after a normal exit.
    return tool.waitForFinished(30000) && tool.exitStatus() == QProcess::NormalExit
        && tool.exitCode() == 0;
}

// Empty for success, so a failing comparison shows the German message.
QString failureText(const MaybeFailure& failure)
{
    return failure ? failure->message() : QString();
}

} // namespace

class TestKeyringRoundTrip : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void storeReadOverwriteClear();
    void passwordChangedWhileRunningIsReadNextTime();
    void readingProcessesNoEventsOfTheCaller();
    void commandLineSetsAndClearsTheProgramsEntry_data();
    void commandLineSetsAndClearsTheProgramsEntry();
};

void TestKeyringRoundTrip::initTestCase()
{
    // Never against the user's own keyring.
    if (qgetenv("KMB_PRIVATE_KEYRING") != "1")
        QSKIP("Runs only inside tests/credentials/keyring-session.sh, which starts a private "
              "GNOME keyring on a private session bus");
}

void TestKeyringRoundTrip::storeReadOverwriteClear()
{
    KeychainPasswordStore store(kTestKey);
    const QString first = QStringLiteral(" a b;{c}}ä ");

    QCOMPARE(failureText(store.storePassword(first)), QString());
    QCOMPARE(store.databasePassword(), first);
    QCOMPARE(lookedUpBySecretTool(kTestKey), first);

    QCOMPARE(failureText(store.storePassword(QStringLiteral("zweitesx"))), QString());
    QCOMPARE(store.databasePassword(), QStringLiteral("zweitesx"));

    QCOMPARE(failureText(store.clearPassword()), QString());
    QCOMPARE(store.databasePassword(), QString());
    // An empty password alone could also mean a failed read; the lookup proves that the entry is
    // really gone.
    const KeychainPasswordStore::Lookup lookup = store.lookUpPassword();
    QVERIFY(lookup.failure);
    QCOMPARE(lookup.failure->number, CredentialError::NotFound);
    QCOMPARE(lookedUpBySecretTool(kTestKey), QString());
    // Clearing what is not there is no failure.
    QCOMPARE(failureText(store.clearPassword()), QString());
}

void TestKeyringRoundTrip::passwordChangedWhileRunningIsReadNextTime()
{
    KeychainPasswordStore store(kTestKey);
    // Holds only if the preceding test cleared the shared key.
    QCOMPARE(store.databasePassword(), QString());

    QVERIFY(storedBySecretTool(kTestKey, QStringLiteral("spaeterx")));
    QCOMPARE(store.databasePassword(), QStringLiteral("spaeterx"));
    // Replaces the entry while the same store object lives on, so a cached "spaeterx" would be
    // noticed.
    QVERIFY(storedBySecretTool(kTestKey, QStringLiteral("nochmalx")));
    QCOMPARE(store.databasePassword(), QStringLiteral("nochmalx"));

    QCOMPARE(failureText(store.clearPassword()), QString());
}

void TestKeyringRoundTrip::readingProcessesNoEventsOfTheCaller()
{
    KeychainPasswordStore store(kTestKey);
    QCOMPARE(failureText(store.storePassword(QStringLiteral("geheimx"))), QString());
    bool timerFired = false;
    // Due at once, but it can fire only when this thread processes events; a store that spun an
    // event loop while reading would set the flag.
    QTimer::singleShot(0, this, [&] { timerFired = true; });

    QCOMPARE(store.databasePassword(), QStringLiteral("geheimx"));

    QVERIFY(!timerFired);
    // Proves that the timer was live and merely delayed by the blocking read.
    QTRY_VERIFY(timerFired);
    QCOMPARE(failureText(store.clearPassword()), QString());
}

void TestKeyringRoundTrip::commandLineSetsAndClearsTheProgramsEntry_data()
{
    addPasswordOptionRows();
}

void TestKeyringRoundTrip::commandLineSetsAndClearsTheProgramsEntry()
{
    QFETCH(QString, setOption);
    QFETCH(QString, clearOption);
    QFETCH(QString, key);
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    // UTF-8 spelled out as bytes: c3 b6 is the "ö", and the escape ends before "r", which is no
    // hex digit. With the line feed this makes 12 bytes.
    const QByteArray typed = "Kennw\xc3\xb6rt;x\n";
    // So few bytes fit into an empty pipe, so the write does not block although nobody reads yet.
    QCOMPARE(::write(fds[1], typed.constData(), size_t(typed.size())), ssize_t(typed.size()));
    ::close(fds[1]);
    // The streams close themselves on every way out, including the early return of a failing
    // check; for a null stream the deleter is not called.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    QVERIFY(out && err);
    SystemConsole console(fds[0], out.get(), err.get());
    KeychainPasswordStore programsStore;
    KeychainMailPasswordStore mailStore;
    SystemClock clock;
    BackupFileCheck fileCheck;
    // Both stores are handed over in each row, so the option alone decides which entry changes.
    CommandPorts ports{console, QString(), clock, fileCheck, programsStore, mailStore.store()};

    QCOMPARE(runCommandLine({setOption}, ports),
             CommandLineStatus::Success);
    ::close(fds[0]);
    // The line feed must be gone and the umlaut decoded; the tool then confirms the same text from
    // outside.
    QCOMPARE(KeychainPasswordStore(key).databasePassword(), QStringLiteral("Kennwört;x"));
    QCOMPARE(lookedUpBySecretTool(key), QStringLiteral("Kennwört;x"));

    // The input descriptor is already closed here, so clearing has to succeed without reading
    // anything.
    QCOMPARE(runCommandLine({clearOption}, ports),
             CommandLineStatus::Success);
    QCOMPARE(KeychainPasswordStore(key).databasePassword(), QString());
    QCOMPARE(lookedUpBySecretTool(key), QString());
}

// Creates a QCoreApplication without a GUI, which provides the event handling that QTimer and
// QTRY_VERIFY need but requires no display.
QTEST_GUILESS_MAIN(TestKeyringRoundTrip)
#include "TestKeyringRoundTrip.moc"
