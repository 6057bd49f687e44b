/*
 * Tests the command line by calling runCommandLine with scripted ports and comparing the returned
 * status, both output streams and what the fake password stores recorded. Office builds a fresh
 * temporary program, database and backup folder for a test and hands its fakes over in run(), so
 * input and failures have to be scripted before that call. startsTheProgram, which tells toolkit
 * arguments from the program's own, is tested without that world. The last two tests leave the
 * scripted console aside and drive SystemConsole through a real pipe and a pseudo terminal, to see
 * what it consumes, echoes and restores. Those two, and the one with a real keychain store, are
 * skipped on Windows.
 */
#include "archive/HardLink.h"
#include "backup/BackupFakes.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/Clock.h"
#include "credentials/DatabasePasswordStore.h"
#include "credentials/KeychainPasswordStore.h"
#include "settings/SettingsFile.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>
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
    // Keeps the prompt even when there is nothing typed, so a test can tell "asked and got
    // nothing" from "never asked".
    std::optional<QString> readSecretLine(const QString& prompt) override
    {
        prompts.append(prompt);
        return typed;
    }
    void writeOut(const QString& text) override { out += text; }
    void writeError(const QString& text) override { err += text; }

    // Left unset, it plays an input that has ended; set to an empty string, it plays a person who
    // only pressed Enter.
    std::optional<QString> typed;
    QStringList prompts;
    QString out;
    QString err;
};

// Notes a call before it returns the scripted failure, so a refused call is recorded as well. The
// lists and counters therefore show what was asked of the store, not what succeeded.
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

    // Unset means success. Once set, both storing and clearing return it, on each later call too.
    MaybeFailure failure;
    QStringList stored;
    int clears = 0;
};

const QString kSet = QStringLiteral("--set-database-password");
const QString kClear = QStringLiteral("--clear-database-password");
const QString kSetMail = QStringLiteral("--set-mail-password");
const QString kClearMail = QStringLiteral("--clear-mail-password");
const QString kHelp = QStringLiteral("--help");
// Compared and searched for as a whole, so the blank after the colon belongs to the expected text.
const QString kPrompt = QStringLiteral("Kennwort für die Datenbank: ");

#ifndef _WIN32
// Owns both ends of a pipe. An end at -1 is not open, either because pipe() failed or because
// feed() has already closed it, and the destructor passes over it. The members read and write hide
// the POSIX functions of the same names, hence the leading :: on the calls.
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
    // Can be used once. The bytes go in before anybody reads, so they must fit into the pipe's own
    // buffer; the short inputs of these tests do. Closing the write end afterwards lets a reader
    // meet the end of the input instead of waiting for more.
    void feed(const QByteArray& bytes)
    {
        QCOMPARE(::write(write, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
        ::close(write);
        write = -1;
    }
};

// Reads the file from its start, whatever the current position. The flush comes first because text
// may still sit in the stream's buffer. The position is at the end afterwards.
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
// The temporary file vanishes when it is closed. tmpfile() may return null; the caller has to
// check for that, and the pointer then never calls fclose.
FilePointer scratchFile()
{
    return FilePointer(std::tmpfile(), &std::fclose);
}
#endif

class FakeClock final : public Clock {
public:
    // Lies between the office's 07:00 and 18:00, five seconds into the hour, so a backup run now
    // belongs to hourFile(10). The existing backup in backupCommands is dated the day before.
    QDateTime current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 5));
    QDateTime now() const override { return current; }
};

// The commands' world: a scripted console, a recording store, a program folder in a temporary
// folder with a database and a backup folder beside it.
struct Office {
    // Declared first and so destroyed last: the folder outlives the members below it, and the
    // constructor can already build paths in it.
    QTemporaryDir dir;
    Settings settings;
    FakeClock clock;
    FakeFileCheck check;
    ScriptedConsole console;
    RecordingStore store;
    ScriptedConnections connections;
    FakePasswordSource databasePassword{QString()};
    // Kept apart from store so that a test can prove an option for one password left the other
    // alone.
    RecordingStore mailStore;

    Office()
    {
        // Only the folders are made here. The database, the settings file and the backups do not
        // exist until a test writes them, which is how a call without settings is tested.
        QDir(dir.path()).mkpath(QStringLiteral("Programm"));
        QDir(dir.path()).mkpath(QStringLiteral("Daten"));
        QDir(dir.path()).mkpath(QStringLiteral("Backup"));
        settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Daten/kestrel.mdb")));
        // The target folder ends with a separator, unlike the result of filePath(), so it is added
        // here.
        settings.TargetDir =
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
    }
    QString programFolder() const { return dir.filePath(QStringLiteral("Programm")); }
    QString hourFile(int hour) const
    {
        // Pads the hour to two digits: 8 gives kestrel_08_00.mdb, 10 gives kestrel_10_00.mdb.
        return dir.filePath(QStringLiteral("Backup/kestrel_%1_00.mdb").arg(hour, 2, 10, QLatin1Char('0')));
    }
    // A backup as the job makes it: a new file that takes the hour file's name.
    void backUp(int hour, const QByteArray& content)
    {
        // The content is complete under another name before it takes the hour file's place.
        // renameReplacing returns something that tests as true on failure, hence the negation.
        const QString source = dir.filePath(QStringLiteral("Backup/neu"));
        QVERIFY(writeBytes(source, content));
        QVERIFY(!renameReplacing(source, hourFile(hour)));
    }
    int run(const QStringList& arguments)
    {
        // The ports are filled by position, so a change to the order of CommandPorts has to be
        // followed here and in withoutAnyStoreTheUserIsTold. The one check object serves two
        // ports, once by reference and once by pointer.
        CommandPorts ports{console, programFolder(), clock,        check,
                           store,   mailStore,       &connections, &databasePassword,
                           &check};
        return runCommandLine(arguments, ports);
    }
};

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase before the
// others. A slot whose name ends in _data fills the table for its namesake, which then runs once
// for each row, and a failed check ends only that row.
class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void setStoresWhatWasTyped_data();
    void setStoresWhatWasTyped();
    void setWithoutPasswordStoresNothing_data();
    void setWithoutPasswordStoresNothing();
    void clearRemovesThePassword_data();
    void clearRemovesThePassword();
    void storeFailureIsReportedInGerman_data();
    void storeFailureIsReportedInGerman();
    void withoutAnyStoreTheUserIsTold();
    void helpListsBothOptions();
    void wrongArgumentsGiveUsageAndStatusTwo_data();
    void wrongArgumentsGiveUsageAndStatusTwo();
    void toolkitOptionsStartTheProgram_data();
    void toolkitOptionsStartTheProgram();

    void backupCommands_data();
    void backupCommands();

    void pipedInputGivesItsFirstLine_data();
    void pipedInputGivesItsFirstLine();
    void terminalInputIsNotEchoed();

private:
    // Serves only to give a bus path at which nothing exists; the tests' own files live in
    // Office::dir.
    QTemporaryDir m_scratch;
};

void TestCommandLine::initTestCase()
{
    // Without a valid folder the path built below would not lie in a place of our own.
    QVERIFY(m_scratch.isValid());
#ifndef _WIN32
    // The process must never reach the developer's own keyring: point it at a bus that is not
    // there before anything opens one.
    qputenv("DBUS_SESSION_BUS_ADDRESS",
            QByteArray("unix:path=") + QFile::encodeName(m_scratch.filePath("no-bus")));
#endif
}

// The rows hold characters that are easily lost on the way: blanks at both ends, separators,
// braces and letters outside ASCII. The password has to reach the store unchanged.
void TestCommandLine::setStoresWhatWasTyped_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("password");
    QTest::newRow("letters") << kSet << QStringLiteral("geheimx");
    QTest::newRow("blank, semicolon and braces") << kSet << QStringLiteral(" a b;{c}} ");
    QTest::newRow("umlauts") << kSet << QStringLiteral("Schlüssel€ß");
    QTest::newRow("mail password") << kSetMail << QStringLiteral("Post-Schlüssel 1");
}

void TestCommandLine::setStoresWhatWasTyped()
{
    QFETCH(QString, option);
    QFETCH(QString, password);
    Office office;
    ScriptedConsole& console = office.console;
    // The option decides which store must take the password and which must stay empty. For
    // --set-mail-password, store is office.mailStore and other is office.store.
    const bool mail = option == kSetMail;
    RecordingStore& store = mail ? office.mailStore : office.store;
    RecordingStore& other = mail ? office.store : office.mailStore;
    console.typed = password;

    QCOMPARE(office.run({option}), CommandLineStatus::Success);

    // Comparing the whole list also proves that the user was asked exactly once.
    QCOMPARE(console.prompts,
             QStringList{mail ? QStringLiteral("Kennwort für den Mailversand: ") : kPrompt});
    QCOMPARE(store.stored, QStringList{password});
    QVERIFY(other.stored.isEmpty());
    QCOMPARE(console.out, QStringLiteral("Kennwort gespeichert.\n"));
    QCOMPARE(console.err, QString());
}

// Separates a present but empty line from no line at all. Both must end the same way, although the
// optional differs.
void TestCommandLine::setWithoutPasswordStoresNothing_data()
{
    QTest::addColumn<std::optional<QString>>("typed");
    QTest::newRow("empty line") << std::optional<QString>(QString());
    QTest::newRow("input ended") << std::optional<QString>();
}

void TestCommandLine::setWithoutPasswordStoresNothing()
{
    QFETCH(std::optional<QString>, typed);
    Office office;
    ScriptedConsole& console = office.console;
    RecordingStore& store = office.store;
    console.typed = typed;

    QCOMPARE(office.run({kSet}), CommandLineStatus::Failed);

    QVERIFY(store.stored.isEmpty());
    // An empty entry must not be taken as a wish to remove the password already stored.
    QCOMPARE(store.clears, 0);
    QCOMPARE(console.out, QString());
    QCOMPARE(console.err,
             QStringLiteral("Es wurde kein Kennwort eingegeben. Es wurde nichts gespeichert.\n"));
}

void TestCommandLine::clearRemovesThePassword_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("database password") << kClear;
    QTest::newRow("mail password") << kClearMail;
}

// Removal needs no input: typed stays unset here, and the prompt list must stay empty.
void TestCommandLine::clearRemovesThePassword()
{
    QFETCH(QString, option);
    Office office;
    ScriptedConsole& console = office.console;
    const bool mail = option == kClearMail;
    RecordingStore& store = mail ? office.mailStore : office.store;

    QCOMPARE(office.run({option}), CommandLineStatus::Success);

    QCOMPARE(store.clears, 1);
    // The store of the other password must not have been touched.
    QCOMPARE((mail ? office.store : office.mailStore).clears, 0);
    QVERIFY(store.stored.isEmpty());
    QVERIFY(console.prompts.isEmpty());
    QCOMPARE(console.out, QStringLiteral("Kennwort entfernt.\n"));
    QCOMPARE(console.err, QString());
}

// The second column is the last line of the message. It names what did not happen, so it differs
// between setting and clearing although the cause is the same.
void TestCommandLine::storeFailureIsReportedInGerman_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("consequence");
    QTest::newRow("set") << kSet << QStringLiteral("Das Kennwort wurde nicht gespeichert.\n");
    QTest::newRow("clear") << kClear << QStringLiteral("Das Kennwort wurde nicht entfernt.\n");
}

void TestCommandLine::storeFailureIsReportedInGerman()
{
    QFETCH(QString, option);
    QFETCH(QString, consequence);
    Office office;
    ScriptedConsole& console = office.console;
    RecordingStore& store = office.store;
    // Needed for the row that sets: without a password the command would stop at the prompt and
    // never reach the failing store. The row that clears does not use it.
    console.typed = QStringLiteral("geheimx");
    store.failure = Failure{CredentialError::StoreNotRunning,
                            QStringLiteral("Es ist kein Kennwortspeicher erreichbar.")};

    QCOMPARE(office.run({option}), CommandLineStatus::Failed);

    QCOMPARE(console.out, QString());
    // Compares the complete error text: first the line with number and cause, then the consequence
    // for the user.
    QCOMPARE(console.err,
             QStringLiteral("Fehler: 1062 Es ist kein Kennwortspeicher erreichbar.\n") + consequence);
    // The password just typed must not turn up in an error message.
    QVERIFY(!console.err.contains(QStringLiteral("geheimx")));
}

void TestCommandLine::withoutAnyStoreTheUserIsTold()
{
#ifdef _WIN32
    QSKIP("The Credential Manager is always there on Windows");
#else
    Office office;
    office.console.typed = QStringLiteral("geheimx");
    // A real store instead of the recording one, so the text checked below is its own. It depends
    // on initTestCase having pointed the session bus at a path that does not exist; otherwise the
    // test could write to a real keyring.
    KeychainPasswordStore store(QStringLiteral("KM_Backup/Test"));
    // The last three ports are left at their defaults, as setting a password gets by without them.
    CommandPorts ports{office.console, office.programFolder(), office.clock, office.check, store,
                       office.mailStore};

    QCOMPARE(runCommandLine({kSet}, ports), CommandLineStatus::Failed);

    QCOMPARE(office.console.err,
             QStringLiteral("Fehler: 1062 Es ist kein Kennwortspeicher des Systems erreichbar "
                            "(Secret Service, z. B. GNOME-Schlüsselbund oder KWallet).\n"
                            "Das Kennwort wurde nicht gespeichert.\n"));
    QCOMPARE(office.console.out, QString());
#endif
}

void TestCommandLine::helpListsBothOptions()
{
    Office office;
    ScriptedConsole& console = office.console;
    RecordingStore& store = office.store;

    // Help that was asked for is a success and goes to the normal output, whereas the usage after
    // a wrong call goes to the error output with its own status.
    QCOMPARE(office.run({kHelp}), CommandLineStatus::Success);

    // Only the first line is pinned at its place. The options are looked for anywhere in the text,
    // so others can be added, but the column spacing inside these pieces counts.
    QVERIFY(console.out.startsWith(QStringLiteral("Aufruf: KM_Backup [Option]\n")));
    QVERIFY(console.out.contains(QStringLiteral("  --set-database-password    fragt das Kennwort "
                                                "für die Datenbank ab")));
    QVERIFY(console.out.contains(QStringLiteral("  --clear-database-password  entfernt das "
                                                "Kennwort für die Datenbank")));
    QVERIFY(console.out.contains(QStringLiteral("  --set-mail-password        fragt das Kennwort "
                                                "für den Mailversand (MailBenutzer in\n")));
    QVERIFY(console.out.contains(QStringLiteral("  --clear-mail-password      entfernt das "
                                                "Kennwort für den Mailversand")));
    QCOMPARE(console.err, QString());
    QVERIFY(console.prompts.isEmpty());
    QVERIFY(store.stored.isEmpty());
    QCOMPARE(store.clears, 0);
}

// The expected usage depends on the option the call starts with. Setting up or removing the
// service gives the short service text, listing and restoring give the backup text, and the other
// rows here get the full list.
void TestCommandLine::wrongArgumentsGiveUsageAndStatusTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("usage");
    const QString all = QStringLiteral("Aufruf: KM_Backup [--backup | --dienst | "
                                       "--dienst-einrichten [--konto BENUTZER] | --dienst-entfernen | "
                                       "--set-database-password | "
                                       "--clear-database-password | --set-mail-password | "
                                       "--clear-mail-password | --list-backups | "
                                       "--restore DATEI [--to PFAD] | --help]\n");
    const QString service = QStringLiteral("Aufruf: KM_Backup --dienst-einrichten [--konto BENUTZER]\n"
                                           "       KM_Backup --dienst-entfernen\n");
    const QString backups = QStringLiteral("Aufruf: KM_Backup --list-backups\n"
                                           "       KM_Backup --restore DATEI [--to PFAD]\n");
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")} << all;
    // A password on the command line is refused in both spellings, separate and glued with an
    // equals sign, and does not lead to a prompt either.
    QTest::newRow("password as argument") << QStringList{kSet, QStringLiteral("geheimx")} << all;
    QTest::newRow("password glued to option")
        << QStringList{QStringLiteral("--set-database-password=geheimx")} << all;
    QTest::newRow("two options") << QStringList{kClear, kSet} << all;
    QTest::newRow("option in other case") << QStringList{QStringLiteral("--HELP")} << all;
    QTest::newRow("help with more") << QStringList{kHelp, kHelp} << all;
    // An empty list is a wrong call for runCommandLine, while startsTheProgram answers true for
    // the same list. The caller therefore has to ask startsTheProgram first if a bare start is to
    // open the program.
    QTest::newRow("nothing") << QStringList{} << all;
    QTest::newRow("list with more") << QStringList{QStringLiteral("--list-backups"), kSet} << backups;
    QTest::newRow("backup with more") << QStringList{QStringLiteral("--backup"), QStringLiteral("jetzt")} << all;
    QTest::newRow("service with more") << QStringList{QStringLiteral("--dienst"), QStringLiteral("--backup")} << all;
    QTest::newRow("account without a name")
        << QStringList{QStringLiteral("--dienst-einrichten"), QStringLiteral("--konto")} << service;
    QTest::newRow("service set up with something else")
        << QStringList{QStringLiteral("--dienst-einrichten"), QStringLiteral("--benutzer"), QStringLiteral("x")}
        << service;
    QTest::newRow("removal with more") << QStringList{QStringLiteral("--dienst-entfernen"), QStringLiteral("x")}
                                       << service;
    QTest::newRow("restore without a file") << QStringList{QStringLiteral("--restore")} << backups;
    // An empty string is an argument that is present but names nothing; it counts as missing, for
    // the file as well as for the path after --to.
    QTest::newRow("restore of an empty name")
        << QStringList{QStringLiteral("--restore"), QString()} << backups;
    QTest::newRow("restore to nowhere")
        << QStringList{QStringLiteral("--restore"), QStringLiteral("a.mdb"), QStringLiteral("--to"), QString()}
        << backups;
    QTest::newRow("restore with something else")
        << QStringList{QStringLiteral("--restore"), QStringLiteral("a.mdb"), QStringLiteral("--nach"),
                       QStringLiteral("b")}
        << backups;
}

void TestCommandLine::wrongArgumentsGiveUsageAndStatusTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, usage);
    Office office;
    ScriptedConsole& console = office.console;
    RecordingStore& store = office.store;
    // A password lies ready on purpose: if a wrong call did prompt, it would get one and store it,
    // and the checks below would notice.
    console.typed = QStringLiteral("geheimx");

    QCOMPARE(office.run(arguments), CommandLineStatus::Usage);

    QCOMPARE(console.err, QStringLiteral("Ungültiger Aufruf.\n") + usage);
    QCOMPARE(console.out, QString());
    QVERIFY(console.prompts.isEmpty());
    QVERIFY(store.stored.isEmpty());
    QCOMPARE(store.clears, 0);
}

// True is expected only if the whole list consists of toolkit options, each with the value it
// needs. "-style fusion --clear-database-password" gives false because of its last entry, and
// "-platform" alone because its value is missing.
void TestCommandLine::toolkitOptionsStartTheProgram_data()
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

void TestCommandLine::toolkitOptionsStartTheProgram()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, starts);
    QCOMPARE(startsTheProgram(arguments), starts);
}

void TestCommandLine::backupCommands_data()
{
    // The two text columns are not checked alike: an empty output matches anything, but an empty
    // error demands that nothing was written to the error output.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");   // a part of the normal output
    QTest::addColumn<QString>("error");    // a part of the error output
    QTest::addColumn<QByteArray>("database"); // its content afterwards
    QTest::addColumn<bool>("withSettings");

    const QByteArray live = "live";
    // Traced from the setup in backupCommands: the file for hour 8, its time set to 15.12.2026
    // 08:00, and 6 for the six bytes of "backup". The fields are separated by tabs.
    QTest::newRow("list") << QStringList{"--list-backups"} << 0
                          << QStringLiteral("kestrel_08_00.mdb\t15.12.2026 08:00\t6\tin Ordnung\tSicherungsordner\n")
                          << QString() << live << true;
    // A bare name is found in the backup folder, although the call is made from the folder above
    // it. The database then holds the content of the backup.
    QTest::newRow("restore by name") << QStringList{"--restore", "kestrel_08_00.mdb"} << 0
                                     << QStringLiteral("wurde durch das Backup") << QString()
                                     << QByteArray("backup") << true;
    // Given an existing folder, --to copies the backup into it under its own name and leaves the
    // database as it was.
    QTest::newRow("restore to a folder") << QStringList{"--restore", "kestrel_08_00.mdb", "--to", "Ansicht"}
                                         << 0 << QStringLiteral("kopiert") << QString() << live << true;
    // An existing target is not overwritten, not even the database itself when it is named through
    // --to.
    QTest::newRow("to a file that is there") << QStringList{"--restore", "kestrel_08_00.mdb", "--to", "Daten/kestrel.mdb"}
                                             << 1 << QString() << QStringLiteral("gibt es schon") << live << true;
    QTest::newRow("no such backup") << QStringList{"--restore", "kestrel_09_00.mdb"} << 1 << QString()
                                    << QStringLiteral("gibt es nicht") << live << true;
    // The word "lock" is no argument of the program. The test takes it off the list and creates
    // the lock file instead.
    QTest::newRow("database open") << QStringList{"--restore", "kestrel_08_00.mdb", "lock"} << 1
                                   << QString() << QStringLiteral("Sperrdatei") << live << true;
    QTest::newRow("no settings") << QStringList{"--list-backups"} << 1 << QString()
                                 << QStringLiteral("keine Einstellungen") << live << false;
    QTest::newRow("restore without a file") << QStringList{"--restore"} << 2 << QString()
                                            << QStringLiteral("Ungültiger Aufruf") << live << true;
    QTest::newRow("to without a path") << QStringList{"--restore", "kestrel_08_00.mdb", "--to"} << 2
                                       << QString() << QStringLiteral("Ungültiger Aufruf") << live << true;
    QTest::newRow("list with more") << QStringList{"--list-backups", "x"} << 2 << QString()
                                    << QStringLiteral("Ungültiger Aufruf") << live << true;
    QTest::newRow("backup now") << QStringList{"--backup"} << 0
                                << QStringLiteral("Backup erfolgreich beendet: ") << QString() << live << true;
    // Unlike --list-backups, --backup reports missing settings on the normal output and leaves the
    // error output empty, although the status is 1.
    QTest::newRow("backup without settings") << QStringList{"--backup"} << 1
                                             << QStringLiteral("Es gibt keine Einstellungen") << QString()
                                             << live << false;
#ifndef _WIN32
    QTest::newRow("Windows service elsewhere") << QStringList{"--dienst-einrichten"} << 1 << QString()
                                               << QStringLiteral("scripts/install --dienst") << live << true;
    QTest::newRow("Windows service removed elsewhere") << QStringList{"--dienst-entfernen"} << 1 << QString()
                                                       << QStringLiteral("nur unter Windows") << live << true;
#endif
}

void TestCommandLine::backupCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(QByteArray, database);
    QFETCH(bool, withSettings);
    Office office;
    QVERIFY(QDir(office.dir.path()).mkpath(QStringLiteral("Ansicht")));
    QVERIFY(writeBytes(office.settings.Filename, "live"));
    office.backUp(8, "backup");
    // Opened for reading as well as writing because write-only would cut the file to nothing. The
    // time is set after the content is written, since writing would move it again, and the file is
    // closed before the command uses it.
    QFile hourFile(office.hourFile(8));
    QVERIFY(hourFile.open(QIODevice::ReadWrite));
    QVERIFY(hourFile.setFileTime(QDateTime(QDate(2026, 12, 15), QTime(8, 0)), QFileDevice::FileModificationTime));
    hourFile.close();
    if (withSettings)
        QVERIFY(writeBytes(office.programFolder() + QStringLiteral("/BCK_Settings.ini"),
                           *settingsFileContent(office.settings)));
    // last() needs at least one argument, so an empty list is no valid row for this table.
    if (arguments.last() == QLatin1String("lock")) {
        arguments.removeLast();
        QVERIFY(writeBytes(office.dir.filePath(QStringLiteral("Daten/kestrel.ldb")), ""));
    }
    // Paths of the call relative to the temporary folder, as an administrator would be in it.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(office.dir.path());
    const int result = office.run(arguments);
    QDir::setCurrent(previous);
    const QString& out = office.console.out;
    const QString& err = office.console.err;

    QCOMPARE(result, status);
    QVERIFY2(out.contains(output), qPrintable(out));
    QVERIFY2(error.isEmpty() ? err.isEmpty() : err.contains(error), qPrintable(err));
    // Holds in both directions: status 2 always brings the usage message, and no other status
    // does.
    QCOMPARE(err.contains(QStringLiteral("Ungültiger Aufruf")), status == CommandLineStatus::Usage);
    // Checked for each row, so a command that should only read or copy is caught if it changes the
    // database.
    QCOMPARE(readBytes(office.settings.Filename), database);
    if (arguments.contains(QStringLiteral("Ansicht")))
        QCOMPARE(readBytes(office.dir.filePath(QStringLiteral("Ansicht/kestrel_08_00.mdb"))), QByteArray("backup"));
    if (arguments == QStringList{"--backup"}) {
        // The clock stands at 10:00:05, so a successful run has to leave the file for hour 10, and
        // one without settings must not create it.
        QCOMPARE(QFileInfo::exists(office.hourFile(10)), status == 0);
        // A scheduler reads one line: the outcome, naming the hour's file.
        if (status == 0)
            QCOMPARE(out, output + QDir::toNativeSeparators(office.hourFile(10)) + QLatin1Char('\n'));
    }
}

// The third column is what must still be in the pipe afterwards. Of "geheimx\r\nzweite\n" the
// reader takes the nine bytes up to and including the first line feed, drops the line end from the
// result and leaves "zweite\n" for whoever reads next.
void TestCommandLine::pipedInputGivesItsFirstLine_data()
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
    // This row and the next keep apart an empty line, which gives an empty string, and an input
    // that ends without a byte, which gives no value.
    QTest::newRow("empty line") << QByteArray("\n") << std::optional(QString()) << QByteArray();
    QTest::newRow("no input") << QByteArray() << std::optional<QString>() << QByteArray();
}

void TestCommandLine::pipedInputGivesItsFirstLine()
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
    // Reads from the bare descriptor, so what it has taken too much of would be missing from the
    // pipe below.
    SystemConsole console(pipe.read, out.get(), err.get());

    QCOMPARE(console.readSecretLine(kPrompt), expected);

    // No prompt without a terminal: it would only end up in somebody's log.
    QCOMPARE(contentsOf(err.get()), QByteArray());
    QCOMPARE(contentsOf(out.get()), QByteArray());
    QByteArray rest(64, '\0');
    // Does not block, because feed() closed the write end: with nothing left, read() returns 0 and
    // rest becomes empty. The 64 bytes are ample for the longest remainder in the table, which has
    // seven.
    const ssize_t got = ::read(pipe.read, rest.data(), size_t(rest.size()));
    QVERIFY(got >= 0);
    rest.truncate(got);
    QCOMPARE(rest, leftOver);
#endif
}

void TestCommandLine::terminalInputIsNotEchoed()
{
#ifdef _WIN32
    QSKIP("Uses a POSIX pseudo terminal");
#else
    // The master end plays keyboard and screen, the slave end is the terminal the console sees.
    // O_NOCTTY keeps it from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        QSKIP("No pseudo terminal available here");
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    QVERIFY(slave >= 0);
    struct termios before = {};
    QVERIFY(tcgetattr(slave, &before) == 0);
    // If echo were off from the start, a missing password on the screen would prove nothing.
    QVERIFY(before.c_lflag & ECHO);
    // Works on a duplicate, as fclose() closes its descriptor and slave is still needed for
    // reading and for checking the settings.
    FilePointer err(fdopen(::dup(slave), "w"), &std::fclose);
    FilePointer out = scratchFile();
    QVERIFY(err && out);

    // Types only once echo is off, as a person reading the prompt would.
    std::thread typist([slave, master] {
        // Waits for at least five seconds in steps of a millisecond and then types regardless, so
        // a console that leaves echo on does not hang the test. The password then shows on the
        // screen, and the check below fails.
        for (int attempt = 0; attempt < 5000; ++attempt) {
            struct termios now = {};
            if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ECHO))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The array ends with a zero byte that nobody types: 9 bytes less 1 leaves the 8 of the
        // password and the Enter key.
        const char typed[] = "geheimx\n";
        (void)!::write(master, typed, sizeof typed - 1);
    });
    SystemConsole console(slave, out.get(), err.get());
    const std::optional<QString> password = console.readSecretLine(kPrompt);
    // Must come before the first check. A failing check returns from the function, and destroying
    // a thread that has not been joined ends the process.
    typist.join();

    QCOMPARE(password, std::optional(QStringLiteral("geheimx")));
    QByteArray screen;
    // Collects what the terminal has shown, the prompt and any echo. There is no end of file while
    // the slave is open, so 100 milliseconds without new output count as the end.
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
    // With a terminal the prompt does appear, unlike in the piped case, and it goes through err.
    QVERIFY2(screen.contains(kPrompt.toUtf8()), screen.constData());
    QVERIFY2(!screen.contains("geheimx"), screen.constData());
    struct termios after = {};
    QVERIFY(tcgetattr(slave, &after) == 0);
    // Compares all local flags, not just ECHO, so the terminal has to be left exactly as it was
    // found.
    QCOMPARE(after.c_lflag, before.c_lflag);
    // Closed by hand while both ends are still open, so that text left in its buffer can still be
    // written.
    err.reset();
    ::close(slave);
    ::close(master);
#endif
}

// Runs without a graphical application, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "TestCommandLine.moc"
