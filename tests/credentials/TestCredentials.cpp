#include "credentials/CommandLine.h"
#include "credentials/Console.h"
#include "credentials/DatabasePasswordStore.h"
#include "credentials/KeychainPasswordStore.h"
#include "credentials/KeychainThread.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

// Answers the password prompt from a script and keeps what the command line printed.
class ScriptedConsole final : public ConsolePort {
public:
    std::optional<QString> readSecretLine(const QString& prompt) override
    {
        prompts.append(prompt);
        return typed;
    }
    void writeOut(const QString& text) override { out += text; }
    void writeError(const QString& text) override { err += text; }

    std::optional<QString> typed;
    QStringList prompts;
    QString out;
    QString err;
};

class RecordingStore final : public DatabasePasswordStore {
public:
    MaybeFailure storePassword(const QString& password) override
    {
        stored.append(password);
        return failure;
    }
    MaybeFailure clearPassword() override
    {
        ++clears;
        return failure;
    }

    MaybeFailure failure;
    QStringList stored;
    int clears = 0;
};

const QString kSet = QStringLiteral("--set-database-password");
const QString kClear = QStringLiteral("--clear-database-password");
const QString kHelp = QStringLiteral("--help");
const QString kPrompt = QStringLiteral("Kennwort für die Datenbank: ");

#ifndef _WIN32
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
    void feed(const QByteArray& bytes)
    {
        QCOMPARE(::write(write, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(write);
        write = -1;
    }
};

QByteArray contentsOf(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    QByteArray bytes;
    char buffer[256];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.append(buffer, qsizetype(got));
    return bytes;
}

using FilePointer = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
FilePointer scratchFile()
{
    return FilePointer(std::tmpfile(), &std::fclose);
}
#endif

} // namespace

class TestCredentials : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void setStoresWhatWasTyped_data();
    void setStoresWhatWasTyped();
    void setWithoutPasswordStoresNothing_data();
    void setWithoutPasswordStoresNothing();
    void clearRemovesThePassword();
    void storeFailureIsReportedInGerman_data();
    void storeFailureIsReportedInGerman();
    void helpListsBothOptions();
    void wrongArgumentsGiveUsageAndStatusTwo_data();
    void wrongArgumentsGiveUsageAndStatusTwo();
    void toolkitOptionsStartTheProgram_data();
    void toolkitOptionsStartTheProgram();

    void pipedInputGivesItsFirstLine_data();
    void pipedInputGivesItsFirstLine();
    void terminalInputIsNotEchoed();

    void callerProcessesNoEventsWhileWaiting();
    void operationThatNeverFinishesIsAbandoned();

    void withoutAnyStoreNothingIsKeptAndTheUserIsTold();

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

void TestCredentials::setStoresWhatWasTyped_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("letters") << QStringLiteral("geheimx");
    QTest::newRow("blank, semicolon and braces") << QStringLiteral(" a b;{c}} ");
    QTest::newRow("umlauts") << QStringLiteral("Schlüssel€ß");
}

void TestCredentials::setStoresWhatWasTyped()
{
    QFETCH(QString, password);
    ScriptedConsole console;
    console.typed = password;
    RecordingStore store;

    QCOMPARE(runCommandLine({kSet}, console, store), CommandLineStatus::Success);

    QCOMPARE(console.prompts, QStringList{kPrompt});
    QCOMPARE(store.stored, QStringList{password});
    QCOMPARE(console.out, QStringLiteral("Kennwort gespeichert.\n"));
    QCOMPARE(console.err, QString());
}

void TestCredentials::setWithoutPasswordStoresNothing_data()
{
    QTest::addColumn<std::optional<QString>>("typed");
    QTest::newRow("empty line") << std::optional<QString>(QString());
    QTest::newRow("input ended") << std::optional<QString>();
}

void TestCredentials::setWithoutPasswordStoresNothing()
{
    QFETCH(std::optional<QString>, typed);
    ScriptedConsole console;
    console.typed = typed;
    RecordingStore store;

    QCOMPARE(runCommandLine({kSet}, console, store), CommandLineStatus::Failed);

    QVERIFY(store.stored.isEmpty());
    QCOMPARE(store.clears, 0);
    QCOMPARE(console.out, QString());
    QCOMPARE(console.err,
             QStringLiteral("Es wurde kein Kennwort eingegeben. Es wurde nichts gespeichert.\n"));
}

void TestCredentials::clearRemovesThePassword()
{
    ScriptedConsole console;
    RecordingStore store;

    QCOMPARE(runCommandLine({kClear}, console, store), CommandLineStatus::Success);

    QCOMPARE(store.clears, 1);
    QVERIFY(store.stored.isEmpty());
    QVERIFY(console.prompts.isEmpty());
    QCOMPARE(console.out, QStringLiteral("Kennwort entfernt.\n"));
    QCOMPARE(console.err, QString());
}

void TestCredentials::storeFailureIsReportedInGerman_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("consequence");
    QTest::newRow("set") << kSet << QStringLiteral("Das Kennwort wurde nicht gespeichert.\n");
    QTest::newRow("clear") << kClear << QStringLiteral("Das Kennwort wurde nicht entfernt.\n");
}

void TestCredentials::storeFailureIsReportedInGerman()
{
    QFETCH(QString, option);
    QFETCH(QString, consequence);
    ScriptedConsole console;
    console.typed = QStringLiteral("geheimx");
    RecordingStore store;
    store.failure = Failure{CredentialError::StoreNotRunning,
                            QStringLiteral("Es ist kein Kennwortspeicher erreichbar.")};

    QCOMPARE(runCommandLine({option}, console, store), CommandLineStatus::Failed);

    QCOMPARE(console.out, QString());
    QCOMPARE(console.err,
             QStringLiteral("Fehler: 1062 Es ist kein Kennwortspeicher erreichbar.\n") + consequence);
    QVERIFY(!console.err.contains(QStringLiteral("geheimx")));
}

void TestCredentials::helpListsBothOptions()
{
    ScriptedConsole console;
    RecordingStore store;

    QCOMPARE(runCommandLine({kHelp}, console, store), CommandLineStatus::Success);

    QVERIFY(console.out.startsWith(QStringLiteral("Aufruf: KM_Backup [Option]\n")));
    QVERIFY(console.out.contains(QStringLiteral("  --set-database-password    fragt das Kennwort "
                                                "für die Datenbank ab")));
    QVERIFY(console.out.contains(QStringLiteral("  --clear-database-password  entfernt das "
                                                "Kennwort für die Datenbank")));
    QCOMPARE(console.err, QString());
    QVERIFY(console.prompts.isEmpty());
    QVERIFY(store.stored.isEmpty());
    QCOMPARE(store.clears, 0);
}

void TestCredentials::wrongArgumentsGiveUsageAndStatusTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")};
    QTest::newRow("password as argument") << QStringList{kSet, QStringLiteral("geheimx")};
    QTest::newRow("password glued to option")
        << QStringList{QStringLiteral("--set-database-password=geheimx")};
    QTest::newRow("two options") << QStringList{kClear, kSet};
    QTest::newRow("option in other case") << QStringList{QStringLiteral("--HELP")};
    QTest::newRow("nothing") << QStringList{};
}

void TestCredentials::wrongArgumentsGiveUsageAndStatusTwo()
{
    QFETCH(QStringList, arguments);
    ScriptedConsole console;
    console.typed = QStringLiteral("geheimx");
    RecordingStore store;

    QCOMPARE(runCommandLine(arguments, console, store), CommandLineStatus::Usage);

    QCOMPARE(console.err, QStringLiteral("Ungültiger Aufruf.\nAufruf: KM_Backup "
                                         "[--set-database-password | "
                                         "--clear-database-password | --list-backups | "
                                         "--restore DATEI [--to PFAD] | --help]\n"));
    QCOMPARE(console.out, QString());
    QVERIFY(console.prompts.isEmpty());
    QVERIFY(store.stored.isEmpty());
    QCOMPARE(store.clears, 0);
}

void TestCredentials::toolkitOptionsStartTheProgram_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("starts");
    QTest::newRow("none") << QStringList{} << true;
    QTest::newRow("platform") << QStringList{"-platform", "offscreen"} << true;
    QTest::newRow("style glued") << QStringList{"-style=fusion"} << true;
    QTest::newRow("session of a session manager") << QStringList{"-session", "1234_5"} << true;
    QTest::newRow("two dashes, several") << QStringList{"--style", "fusion", "-reverse"} << true;
    QTest::newRow("platform without its value") << QStringList{"-platform"} << false;
    QTest::newRow("own option") << QStringList{kSet} << false;
    QTest::newRow("own option after a toolkit one") << QStringList{"-style", "fusion", kClear} << false;
    QTest::newRow("unknown") << QStringList{"-bogus"} << false;
    QTest::newRow("plain word") << QStringList{"geheimx"} << false;
    QTest::newRow("lone dash") << QStringList{"-"} << false;
}

void TestCredentials::toolkitOptionsStartTheProgram()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, starts);
    QCOMPARE(startsTheProgram(arguments), starts);
}

void TestCredentials::pipedInputGivesItsFirstLine_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::addColumn<QByteArray>("leftOver");
    QTest::newRow("one line") << QByteArray("geheimx\n") << std::optional(QStringLiteral("geheimx"))
                              << QByteArray();
    QTest::newRow("Windows line end, more lines")
        << QByteArray("geheimx\r\nzweite\n") << std::optional(QStringLiteral("geheimx"))
        << QByteArray("zweite\n");
    QTest::newRow("no line end") << QByteArray("geheimx") << std::optional(QStringLiteral("geheimx"))
                                 << QByteArray();
    QTest::newRow("blanks kept") << QByteArray(" a b \n") << std::optional(QStringLiteral(" a b "))
                                 << QByteArray();
    QTest::newRow("UTF-8") << QByteArray("Schl\xc3\xbcssel\n")
                           << std::optional(QStringLiteral("Schlüssel")) << QByteArray();
    QTest::newRow("empty line") << QByteArray("\n") << std::optional(QString()) << QByteArray();
    QTest::newRow("no input") << QByteArray() << std::optional<QString>() << QByteArray();
}

void TestCredentials::pipedInputGivesItsFirstLine()
{
#ifdef _WIN32
    QSKIP("Uses POSIX pipes");
#else
    QFETCH(QByteArray, input);
    QFETCH(std::optional<QString>, expected);
    QFETCH(QByteArray, leftOver);
    Pipe pipe;
    QVERIFY(pipe.read >= 0);
    pipe.feed(input);
    FilePointer out = scratchFile();
    FilePointer err = scratchFile();
    QVERIFY(out && err);
    SystemConsole console(pipe.read, out.get(), err.get());

    QCOMPARE(console.readSecretLine(kPrompt), expected);

    // No prompt without a terminal: it would only end up in somebody's log.
    QCOMPARE(contentsOf(err.get()), QByteArray());
    QCOMPARE(contentsOf(out.get()), QByteArray());
    QByteArray rest(64, '\0');
    const ssize_t got = ::read(pipe.read, rest.data(), size_t(rest.size()));
    QVERIFY(got >= 0);
    rest.truncate(got);
    QCOMPARE(rest, leftOver);
#endif
}

void TestCredentials::terminalInputIsNotEchoed()
{
#ifdef _WIN32
    QSKIP("Uses a POSIX pseudo terminal");
#else
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        QSKIP("No pseudo terminal available here");
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    struct termios before = {};
    QVERIFY(tcgetattr(slave, &before) == 0);
    QVERIFY(before.c_lflag & ECHO);
    FilePointer err(fdopen(::dup(slave), "w"), &std::fclose);
    FilePointer out = scratchFile();
    QVERIFY(err && out);

    // Types only once echo is off, as a person reading the prompt would.
    std::thread typist([slave, master] {
        for (int attempt = 0; attempt < 5000; ++attempt) {
            struct termios now = {};
            if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const char typed[] = "geheimx\n";
        (void)!::write(master, typed, sizeof typed - 1);
    });
    SystemConsole console(slave, out.get(), err.get());
    const std::optional<QString> password = console.readSecretLine(kPrompt);
    typist.join();

    QCOMPARE(password, std::optional(QStringLiteral("geheimx")));
    QByteArray screen;
    for (;;) {
        pollfd ready = {master, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            break;
        char buffer[256];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        screen.append(buffer, got);
    }
    QVERIFY2(screen.contains(kPrompt.toUtf8()), screen.constData());
    QVERIFY2(!screen.contains("geheimx"), screen.constData());
    struct termios after = {};
    QVERIFY(tcgetattr(slave, &after) == 0);
    QCOMPARE(after.c_lflag, before.c_lflag);
    err.reset();
    ::close(slave);
    ::close(master);
#endif
}

void TestCredentials::callerProcessesNoEventsWhileWaiting()
{
    bool timerFired = false;
    bool queuedCallRan = false;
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
    QTRY_VERIFY(timerFired && queuedCallRan);
}

void TestCredentials::operationThatNeverFinishesIsAbandoned()
{
    auto lateFinish = std::make_shared<KeychainThread::Finish>();
    auto mutex = std::make_shared<std::mutex>();

    const std::optional<KeychainReply> abandoned = KeychainThread::instance().run(
        [lateFinish, mutex](const KeychainThread::Finish& finish) {
            std::lock_guard lock(*mutex);
            *lateFinish = finish;
        },
        std::chrono::milliseconds(20));
    QVERIFY(!abandoned.has_value());

    QTRY_VERIFY([&] { std::lock_guard lock(*mutex); return bool(*lateFinish); }());
    (*lateFinish)({0, QString(), QStringLiteral("zu spät"), false});

    const std::optional<KeychainReply> next = KeychainThread::instance().run(
        [](const KeychainThread::Finish& finish) { finish({0, QString(), QStringLiteral("y"), false}); },
        std::chrono::seconds(30));
    QVERIFY(next.has_value());
    QCOMPARE(next->text, QStringLiteral("y"));
}

void TestCredentials::withoutAnyStoreNothingIsKeptAndTheUserIsTold()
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
    const KeychainPasswordStore::Lookup lookup = store.lookUpPassword();
    QVERIFY(lookup.failure);
    QCOMPARE(lookup.failure->number, CredentialError::StoreNotRunning);

    ScriptedConsole console;
    console.typed = QStringLiteral("geheimx");
    QCOMPARE(runCommandLine({kSet}, console, store), CommandLineStatus::Failed);
    QCOMPARE(console.err, QStringLiteral("Fehler: 1062 ") + noStore
                              + QStringLiteral("\nDas Kennwort wurde nicht gespeichert.\n"));
    QCOMPARE(console.out, QString());
#endif
}

QTEST_GUILESS_MAIN(TestCredentials)
#include "TestCredentials.moc"
