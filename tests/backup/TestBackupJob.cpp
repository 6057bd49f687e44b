/*
 * Runs whole backups through BackupJob with its database connections, password source, last-backup
 * field and clock replaced by test doubles, then judges the returned text, the settings and the
 * files on disk. A run first checks the database in up to two attempts, without and then with the
 * password, and copies it only once an attempt has succeeded. An empty result means success; a
 * failure reads "Fehler: … in Zeile N", where N is the step. Settings are shared with the job,
 * which writes LastBackupName back into them, so tests read the outcome there. Scripts of
 * operations drive the connections, and the recorded calls are compared with the same script.
 */
#include "support/TestFiles.h"
#include "BackupFakes.h"

#include "backup/AccessDatabaseCheck.h"
#include "backup/AccessDriverPath.h"
#include "backup/BackgroundWork.h"
#include "backup/BackupJob.h"
#include "backup/ConnectionText.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Paths in the settings are native, so expected names are built with this and not with a fixed
// slash.
const QString sep = QDir::separator();
// Ends right after "Pwd=", so an expected text appends the password value, if there is one, and
// then ";DBQ=" with the path.
const QString kDriverPrefix = QStringLiteral("DRIVER={Microsoft Access Driver (*.mdb)}; Pwd=");
// Text expected when an attempt goes on without a connection object because its create failed.
const QString kNoObject = QStringLiteral("Objektvariable oder With-Blockvariable nicht festgelegt");



// Turns a script into the calls it should lead to. An entry is an operation, alone when it
// succeeds, with "!text" when it fails with that text, or with "~" when the driver does not
// answer.
QStringList operations(const QStringList& script)
{
    QStringList result;
    // "open!Zweites Öffnen" is cut at the "!" to "open", and "open~" loses its mark and becomes
    // "open" too.
    for (const QString& entry : script)
        result.append(entry.section(QLatin1Char('!'), 0, 0).remove(QLatin1Char('~')));
    return result;
}

// A database file and a backup folder in a fresh temporary folder.
struct Workspace {
    // Owns the folder: database and backups vanish with the workspace, so nothing may read them
    // after it is gone.
    QTemporaryDir dir;
    QString database;
    QString backupDir;
    // The explicit length is needed because of the zero byte inside, where a plain C string would
    // end. Repeated, this gives 22 * 1000 = 22000 bytes.
    QByteArray content = QByteArray("Jet-Datenbank\0\x01\x02 Inhalt", 22).repeated(1000);

    // Creates both folders before the database is written, as writing a file does not create its
    // folder. The backup folder ends in a separator because the job puts the file name straight
    // behind it.
    explicit Workspace(const QString& name = QStringLiteral("kestrelmontagen.mdb"))
    {
        QDir(dir.path()).mkpath(QStringLiteral("Daten"));
        QDir(dir.path()).mkpath(QStringLiteral("Sicherung"));
        database = QDir::toNativeSeparators(dir.path() + QStringLiteral("/Daten/") + name);
        backupDir = QDir::toNativeSeparators(dir.path() + QStringLiteral("/Sicherung")) + sep;
        QVERIFY(writeBytes(database, content));
    }
    // Lists hidden files as well, so that a temporary file left behind by a copy would also make a
    // comparison fail.
    QStringList backups() const
    {
        return QDir(backupDir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first to fill the rows
// of the slot with the same name, so both names must change together.
class TestBackupJob : public QObject {
    Q_OBJECT

private slots:
    void databaseCheck_data();
    void databaseCheck();

    void connectionTexts_data();
    void connectionTexts();
    void filenameCannotAddKeys();

    void passwordIsReadOnlyForTheSecondAttempt();
    void passwordGoesIntoTheSecondText_data();
    void passwordGoesIntoTheSecondText();
    void echoedPasswordIsRedacted_data();
    void echoedPasswordIsRedacted();

    void targetName_data();
    void targetName();
    void fileWithoutFolderIsNamedToo();
    void slotOrClockNamesTheFile_data();
    void slotOrClockNamesTheFile();
    void sameSlotReplacesTheEarlierBackup();
    void failedCopyIsStep330();
    void damagedDatabaseDoesNotOpen();
    void rejectedCopyKeepsThePreviousBackup();
    void everyPageOfTheCopyIsJudged();
    void longPartsRunAsideOnWhatWasSavedAtTheStart();
};

// Each row scripts the driver's answers and names the expected result. In a failing second attempt
// the text comes from the open, the first thing to go wrong, while the step is that of the last
// operation that failed: 110 open, 120 close, 130 release.
void TestBackupJob::databaseCheck_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QString>("expected");

    const QStringList opensFirst = {"create", "open", "close", "release"};
    // The open and the close fail with different texts, so a result shows which failure was
    // reported. The release still follows them.
    const QStringList failsFirst = {"create", "open!Erstes Öffnen", "close!Erstes Schließen",
                                    "release"};

    QTest::newRow("opens without password") << opensFirst << QString();
    // Nothing of the first attempt's failures may show once the second one succeeds.
    QTest::newRow("needs the password")
        << failsFirst + QStringList{"create", "open", "close", "release"} << QString();
    // The failing close moves the step from 110 to 120 but leaves the text of the open in place.
    QTest::newRow("neither, close of the unopened fails")
        << failsFirst + QStringList{"create", "open!Zweites Öffnen", "close!Nicht offen", "release"}
        << "Fehler: Zweites Öffnen in Zeile 120";
    // Here the close succeeds, so the step stays at the open's 110.
    QTest::newRow("neither, close of the unopened succeeds")
        << failsFirst + QStringList{"create", "open!Zweites Öffnen", "close", "release"}
        << "Fehler: Zweites Öffnen in Zeile 110";
    // Open, close and release fail in turn: the text is still the open's, the step is now 130.
    QTest::newRow("neither, release fails last")
        << failsFirst
               + QStringList{"create", "open!Zweites Öffnen", "close!Nicht offen", "release!Weg"}
        << "Fehler: Zweites Öffnen in Zeile 130";
    // Open and close are never passed to the port without an object; release has nothing to do.
    QTest::newRow("no connection object at all")
        << QStringList{"create!Keine Klasse", "create!Keine Klasse"}
        << "Fehler: " + kNoObject + " in Zeile 120";
    // Same result as without any object, since only the second attempt decides what is reported.
    QTest::newRow("second object missing") << failsFirst + QStringList{"create!Keine Klasse"}
                                           << "Fehler: " + kNoObject + " in Zeile 120";
    // In the first attempt a successful open is not enough: a failing close or release also leads
    // to the second attempt.
    QTest::newRow("first close fails alone: second attempt")
        << QStringList{"create", "open", "close!Schließen", "release", "create", "open", "close",
                       "release"}
        << QString();
    QTest::newRow("first release fails alone: second attempt")
        << QStringList{"create", "open", "close", "release!Freigeben", "create", "open", "close",
                       "release"}
        << QString();
    // Unlike in the first attempt, a failing close after a successful open does not count here,
    // and the backup goes ahead.
    QTest::newRow("second open succeeds, its close fails")
        << failsFirst + QStringList{"create", "open", "close!Schließen", "release"} << QString();
    // The driver was ended after its deadline: the check ends at the open, without a second try
    // that would wait as long again.
    const QString unanswered = QStringLiteral(
        "Fehler: Der Access-ODBC-Treiber hat auf das Öffnen der Datenbank „%1“ nicht innerhalb "
        "von 60 Sekunden geantwortet; der Versuch wurde abgebrochen. in Zeile %2");
    // The script has no close: after an unanswered open only the release follows. Both places are
    // filled in one call, so "%1" is put in for itself and stays open for the database path, which
    // databaseCheck knows only once its workspace exists. Step 40 is the first open.
    QTest::newRow("first open unanswered")
        << QStringList{"create", "open~", "release"} << unanswered.arg("%1", "40");
    // The ordinary failure of the first attempt still leads to a second one; its unanswered open
    // is step 110, again without a close.
    QTest::newRow("second open unanswered")
        << failsFirst + QStringList{"create", "open~", "release"} << unanswered.arg("%1", "110");
}

// Runs one script and checks the result, the exact calls and what a success or a failed check
// leaves behind.
void TestBackupJob::databaseCheck()
{
    QFETCH(QStringList, script);
    QFETCH(QString, expected);

    Workspace workspace;
    // The earlier backup name is set so that a failed check can be seen to keep it.
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00",
                      QStringLiteral("vorher.mdb")};
    ScriptedConnections connections(script);
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));

    // Only the rows for an unanswered open still hold a place for the path; calling arg on a text
    // without one would print a warning.
    if (expected.contains(QStringLiteral("%1")))
        expected = expected.arg(workspace.database);
    QCOMPARE(result, expected);
    // Compares the whole list, so an additional call, such as a second attempt after an unanswered
    // open, fails the test as much as a missing one.
    QCOMPARE(connections.calls, operations(script));
    const QString target = workspace.backupDir + QStringLiteral("kestrelmontagen_07_00.mdb");
    if (expected.isEmpty()) {
        // A success stores the full path of the copy and leaves the field for the last backup
        // alone.
        QCOMPARE(settings.LastBackupName, target);
        QCOMPARE(readBytes(target), workspace.content);
        QVERIFY(field.texts.isEmpty());
    } else {
        // A failed check makes no file and keeps the stored name, but sets the field once, to an
        // empty text.
        QCOMPARE(workspace.backups(), QStringList());
        QCOMPARE(settings.LastBackupName, QStringLiteral("vorher.mdb"));
        QCOMPARE(field.texts, QStringList{QString()});
    }
}

// Pins when a value is put in braces and how. Inside braces each closing brace is doubled and an
// opening one stays single, because only "}" could end the value early.
void TestBackupJob::connectionTexts_data()
{
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain path") << "/daten/km.mdb" << "" << kDriverPrefix + ";DBQ=/daten/km.mdb";
    // The blank does not put a path in braces, whereas a password with a blank gets them.
    QTest::newRow("windows path kept as written")
        << R"(D:\Daten\kestrel montagen.mdb)" << ""
        << kDriverPrefix + R"(;DBQ=D:\Daten\kestrel montagen.mdb)";
    QTest::newRow("empty filename") << "" << "" << kDriverPrefix + ";DBQ=";
    QTest::newRow("path with semicolon")
        << "/daten/a;b.mdb" << "" << kDriverPrefix + ";DBQ={/daten/a;b.mdb}";
    // The two closing braces become four, and the brace after "b.mdb" is the one that ends the
    // value.
    QTest::newRow("path with braces")
        << "/daten/{a}}b.mdb" << "" << kDriverPrefix + ";DBQ={/daten/{a}}}}b.mdb}";
    QTest::newRow("plain password") << "/d.mdb"
                                    << "geheimx" << kDriverPrefix + "geheimx;DBQ=/d.mdb";
    QTest::newRow("password with blank") << "/d.mdb"
                                         << "ge heim" << kDriverPrefix + "{ge heim};DBQ=/d.mdb";
    // Without braces the value would end at "ge" and the rest would be read as a DBQ key of its
    // own.
    QTest::newRow("password with semicolon")
        << "/d.mdb" << "ge;DBQ=x" << kDriverPrefix + "{ge;DBQ=x};DBQ=/d.mdb";
    QTest::newRow("password with braces")
        << "/d.mdb" << "{a}b" << kDriverPrefix + "{{a}}b};DBQ=/d.mdb";
}

void TestBackupJob::connectionTexts()
{
    QFETCH(QString, filename);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    QCOMPARE(connectionText(filename, password), expected);
}

// A path that ends in ";DRIVER=..." must stay one value: the driver manager then sees one
// DRIVER key only, the one before it.
void TestBackupJob::filenameCannotAddKeys()
{
    const QString text = connectionText(QStringLiteral("/daten/x.mdb;DRIVER=/tmp/evil.so"), {});
    const qsizetype value = text.indexOf(QStringLiteral("DBQ="));
    QCOMPARE(text.mid(value), QStringLiteral("DBQ={/daten/x.mdb;DRIVER=/tmp/evil.so}"));
    // The characters occur twice, once as the real key in front and once as plain data within the
    // braces of DBQ.
    QCOMPARE(text.count(QStringLiteral("DRIVER=")), 2);
    QVERIFY(text.startsWith(kDriverPrefix));
}

// The password may be fetched only when the attempt without one has failed, and it must be fetched
// anew for each backup that needs it.
void TestBackupJob::passwordIsReadOnlyForTheSecondAttempt()
{
    Workspace workspace;
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(8, 0, 0)));
    FakePasswordSource passwords(QStringLiteral("geheimx"));

    // The script ends after one attempt, as no second one is expected.
    ScriptedConnections opensAtOnce({"create", "open", "close", "release"});
    QCOMPARE(BackupJob(settings, opensAtOnce, fileCheck, passwords, field, clock).RunBackup(), QString());
    QCOMPARE(passwords.reads, 0);
    QCOMPARE(opensAtOnce.openedWith,
             QStringList{kDriverPrefix + ";DBQ=" + accessDriverPath(workspace.database)});

    // Set while the program runs: the next backup uses the new password.
    ScriptedConnections needsIt;
    // Accepts only the new password. The semicolon in the search text makes sure that it is the
    // complete value and not just its beginning.
    needsIt.onOpen = [](const QString& text) -> MaybeFailure {
        if (text.contains(QStringLiteral("Pwd=neuesxy;")))
            return std::nullopt;
        return Failure{ScriptedConnections::kNumber, QStringLiteral("Kennwort falsch")};
    };
    passwords.password = QStringLiteral("neuesxy");
    QCOMPARE(BackupJob(settings, needsIt, fileCheck, passwords, field, clock).RunBackup(), QString());
    // The counter runs on from the first backup, which left it at 0, so this is one read for the
    // second backup alone.
    QCOMPARE(passwords.reads, 1);
}

// The second column is the password as it must stand behind "Pwd=", in braces where it holds
// special characters.
void TestBackupJob::passwordGoesIntoTheSecondText_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("pwdValue");
    QTest::newRow("seven letters") << "geheimx" << "geheimx";
    QTest::newRow("semicolon") << "ge;heim" << "{ge;heim}";
    QTest::newRow("closing brace and blank") << "a}b c" << "{a}}b c}";
}

void TestBackupJob::passwordGoesIntoTheSecondText()
{
    QFETCH(QString, password);
    QFETCH(QString, pwdValue);

    Workspace workspace;
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(9, 0, 0)));
    FakePasswordSource passwords(password);
    ScriptedConnections connections;
    // The whole text is compared when opening, so a mistake in quoting the password or in the path
    // would make the second attempt fail as well.
    const QString right = kDriverPrefix + pwdValue + ";DBQ=" + accessDriverPath(workspace.database);
    connections.onOpen = [&](const QString& text) -> MaybeFailure {
        if (text == right)
            return std::nullopt;
        return Failure{ScriptedConnections::kNumber, QStringLiteral("Nicht erkanntes Kennwort")};
    };

    QCOMPARE(BackupJob(settings, connections, fileCheck, passwords, field, clock).RunBackup(), QString());
    // The first text carries an empty password and the second the real one; the path is the same
    // in both.
    QCOMPARE(connections.openedWith,
             (QStringList{kDriverPrefix + ";DBQ=" + accessDriverPath(workspace.database), right}));
    // The connection of the failed open is closed and released before a new one is created.
    QCOMPARE(connections.calls, (QStringList{"create", "open", "close", "release", "create", "open",
                                             "close", "release"}));
    QCOMPARE(readBytes(settings.LastBackupName), workspace.content);
}

// The second password has two forms: "x}y;z" as typed and "{x}}y;z}" in the connection text. The
// typed form does not occur in the quoted one, so replacing it alone would leave the quoted
// password readable.
void TestBackupJob::echoedPasswordIsRedacted_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "geheimx";
    QTest::newRow("braced in the text") << "x}y;z";
}

void TestBackupJob::echoedPasswordIsRedacted()
{
    QFETCH(QString, password);

    Workspace workspace;
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(9, 0, 0)));
    FakePasswordSource passwords(password);
    ScriptedConnections connections;
    // A driver that quotes the whole connection text and the password once more on its own.
    connections.onOpen = [&](const QString& text) -> MaybeFailure {
        // Fails both attempts. The second message carries the password in both forms, quoted in
        // the connection text and as typed at the end.
        return Failure{ScriptedConnections::kNumber,
                       "Verbindung abgelehnt: " + text + " (Kennwort " + password + ")"};
    };

    const QString result = BackupJob(settings, connections, fileCheck, passwords, field, clock).RunBackup();

    QVERIFY2(!result.contains(password), qPrintable(result));
    // The quoted form is looked for separately, as the check before it would not notice
    // "{x}}y;z}".
    QVERIFY2(!result.contains(passwordValue(password)), qPrintable(result));
    // The braces go together with the password, so both rows end in the same text. Step 110 is the
    // second open, because the close after it succeeds.
    QCOMPARE(result, "Fehler: Verbindung abgelehnt: " + kDriverPrefix + "***;DBQ="
                         + accessDriverPath(workspace.database) + " (Kennwort ***) in Zeile 110");
    QCOMPARE(workspace.backups(), QStringList());
}

// The slot goes in front of the last dot of the file name, and a name without a dot gets the
// extension ".bck".
void TestBackupJob::targetName_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    QTest::newRow("with extension") << "Daten"
                                    << "kestrelmontagen.mdb"
                                    << "kestrelmontagen_07_00.mdb";
    QTest::newRow("without extension") << "Daten" << "archiv" << "archiv_07_00.bck";
    QTest::newRow("two dots") << "Daten" << "a.b.mdb" << "a.b_07_00.mdb";
    // The dot is searched for in the name only; one in the folder must neither count as an
    // extension nor split the path.
    QTest::newRow("dot in the folder only") << "Da.ten" << "archiv" << "archiv_07_00.bck";
    // A final dot counts as an extension, though an empty one, so no ".bck" is added.
    QTest::newRow("ending in a dot") << "Daten" << "stand." << "stand_07_00.";
    // The part before the dot is empty, so the new name begins with the underscore of the slot.
    QTest::newRow("only an extension") << "Daten" << ".mdb" << "_07_00.mdb";
#ifndef _WIN32
    // Only the native separator divides the path; here a backslash is part of the name.
    QTest::newRow("backslash in a name") << "Daten" << R"(alt\neu.mdb)" << R"(alt\neu_07_00.mdb)";
#endif
}

void TestBackupJob::targetName()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(folder));
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("Sicherung")));
    // The name is added after the conversion to native separators, so that it reaches the job
    // exactly as the row spells it.
    const QString database = QDir::toNativeSeparators(dir.path() + '/' + folder) + sep + name;
    QVERIFY(writeBytes(database, "daten"));
    const QString backupDir = QDir::toNativeSeparators(dir.path() + "/Sicherung") + sep;

    Settings settings{database, backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    QCOMPARE(BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)),
             QString());
    QCOMPARE(settings.LastBackupName, backupDir + expected);
    QCOMPARE(readBytes(backupDir + expected), QByteArray("daten"));
}

// Covers a database given by its bare name, found through the current folder, so there is no
// separator in the path to split at.
void TestBackupJob::fileWithoutFolderIsNamedToo()
{
    QTemporaryDir dir;
    // The current folder belongs to the whole process and must be put back for the tests that
    // follow.
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    // Only noted here and checked later: a failing QVERIFY returns at once and would skip the way
    // back to the previous folder.
    const bool written = writeBytes(QStringLiteral("kestrelmontagen.mdb"), "daten");
    // No separator at the end of the folder: the file lands beside it, its name glued on.
    const QString backupDir = QDir::toNativeSeparators(dir.path() + QStringLiteral("/Sicherung"));
    Settings settings{QStringLiteral("kestrelmontagen.mdb"), backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));
    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));
    // Comes before all further checks, since any of them may leave the function.
    QDir::setCurrent(previous);

    QVERIFY(written);
    QCOMPARE(result, QString());
    QCOMPARE(settings.LastBackupName, backupDir + QStringLiteral("kestrelmontagen_07_00.mdb"));
    QCOMPARE(readBytes(settings.LastBackupName), QByteArray("daten"));
}

// The name comes from the slot if one is passed and otherwise from the clock, in hours and minutes
// with two digits each.
void TestBackupJob::slotOrClockNamesTheFile_data()
{
    QTest::addColumn<QTime>("now");
    QTest::addColumn<bool>("withSlot");
    QTest::addColumn<QTime>("slot");
    QTest::addColumn<QString>("expected");

    // The scheduler passes the hour it runs for, even when the copy starts a second late.
    QTest::newRow("slot wins") << QTime(7, 0, 1) << true << QTime(7, 0) << "km_07_00.mdb";
    // Seconds are dropped, not rounded: 13:37:59 gives 13_37.
    QTest::newRow("manual, clock") << QTime(13, 37, 59) << false << QTime() << "km_13_37.mdb";
    QTest::newRow("manual, after midnight") << QTime(0, 5, 0) << false << QTime() << "km_00_05.mdb";
    QTest::newRow("manual, evening") << QTime(23, 59, 0) << false << QTime() << "km_23_59.mdb";
}

void TestBackupJob::slotOrClockNamesTheFile()
{
    QFETCH(QTime, now);
    QFETCH(bool, withSlot);
    QFETCH(QTime, slot);
    QFETCH(QString, expected);

    Workspace workspace(QStringLiteral("km.mdb"));
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), now));
    BackupJob job(settings, connections, fileCheck, noPassword, field, clock);

    // Without a slot the overload that takes no time is called; the empty QTime of those rows is
    // never passed on.
    QCOMPARE(withSlot ? job.RunBackup(slot) : job.RunBackup(), QString());
    QCOMPARE(workspace.backups(), QStringList{expected});
}

// The date is not part of the name, so the same slot on the next day replaces the file of the day
// before.
void TestBackupJob::sameSlotReplacesTheEarlierBackup()
{
    Workspace workspace;
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));
    BackupJob job(settings, connections, fileCheck, noPassword, field, clock);
    // Room is made for the database as it is, before the copy.
    QList<qint64> roomAskedFor;
    // Records the size announced before each copy.
    job.setBeforeCopy([&](qint64 bytes) { roomAskedFor.append(bytes); });

    QCOMPARE(job.RunBackup(QTime(7, 0)), QString());
    QVERIFY(writeBytes(workspace.database, "zweiter Tag"));
    clock.current = clock.current.addDays(1);
    QCOMPARE(job.RunBackup(QTime(7, 0)), QString());

    // First the 22000 bytes of the workspace, then the 11 of "zweiter Tag": the size is taken anew
    // for each run.
    QCOMPARE(roomAskedFor, (QList<qint64>{workspace.content.size(), 11}));
    QCOMPARE(workspace.backups(), QStringList{"kestrelmontagen_07_00.mdb"});
    QCOMPARE(readBytes(settings.LastBackupName), QByteArray("zweiter Tag"));
}

// The check passes and only the copy fails, because its target folder does not exist.
void TestBackupJob::failedCopyIsStep330()
{
    Workspace workspace;
    const QString missingDir = workspace.backupDir + QStringLiteral("fehlt") + sep;
    Settings settings{workspace.database, missingDir, "07:00", "18:00", QStringLiteral("alt.mdb")};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    QCOMPARE(
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)),
        QStringLiteral("Fehler: Das System kann den angegebenen Pfad nicht finden. in Zeile 330"));
    // Other than after a failed check, the stored name is cleared and the field is not touched.
    QCOMPARE(settings.LastBackupName, QString());
    QVERIFY(field.texts.isEmpty());
    QCOMPARE(workspace.backups(), QStringList());
}

// The file itself is damaged: both attempts fail like an unopenable database, and no copy is
// made.
void TestBackupJob::damagedDatabaseDoesNotOpen()
{
    Workspace workspace;
    const QString slot = workspace.backupDir + QStringLiteral("kestrelmontagen_07_00.mdb");
    // Stands for an earlier backup under the very name this run would use, to show that it
    // survives.
    QVERIFY(writeBytes(slot, "gutes Backup von gestern"));
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    fileCheck.fileFailure = Failure{-1, QStringLiteral("Die Datenbank ist beschädigt: Seite 517 fehlt")};
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));

    // The fake's close of an unopened connection succeeds, so the open's step is named.
    QCOMPARE(result, QStringLiteral("Fehler: Die Datenbank ist beschädigt: Seite 517 fehlt in Zeile 110"));
    // Checked once, before any driver: a damaged file never reaches one.
    QCOMPARE(fileCheck.checkedFiles, QStringList{workspace.database});
    // There is no open in either attempt: the failure of the file check takes its place, while
    // close and release run as usual.
    QCOMPARE(connections.calls,
             (QStringList{"create", "close", "release", "create", "close", "release"}));
    QVERIFY(connections.openedWith.isEmpty());
    QCOMPARE(readBytes(slot), QByteArray("gutes Backup von gestern"));
    // The run ended before the copy, so no copy was there to be judged.
    QCOMPARE(fileCheck.checkedCopies, 0);
    QCOMPARE(field.texts, QStringList{QString()});
}

// The database passes and the copy is refused after it was made, so the old file may be replaced
// only once the new one has been accepted.
void TestBackupJob::rejectedCopyKeepsThePreviousBackup()
{
    Workspace workspace;
    const QString slot = workspace.backupDir + QStringLiteral("kestrelmontagen_07_00.mdb");
    QVERIFY(writeBytes(slot, "gutes Backup von gestern"));
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    fileCheck.copyFailure = Failure{-1, QStringLiteral("Seite 9 ist keine Datenseite.")};
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));

    QCOMPARE(result, QStringLiteral("Fehler: Die Kopie wurde verworfen, das vorige Backup bleibt "
                                    "erhalten: Seite 9 ist keine Datenseite. in Zeile 330"));
    QCOMPARE(fileCheck.checkedCopies, 1);
    // The refused copy must not stay behind under another name either.
    QCOMPARE(workspace.backups(), QStringList{"kestrelmontagen_07_00.mdb"});
    QCOMPARE(readBytes(slot), QByteArray("gutes Backup von gestern"));
    QCOMPARE(settings.LastBackupName, QString());
}

// A page that no table names is not looked at in the database before the copy, which must stay
// quick; the copy's pages are all judged while the comparison reads them.
void TestBackupJob::everyPageOfTheCopyIsJudged()
{
    const QString real = QDir(QStringLiteral(KMB_FIXTURES_DIR))
                             .filePath(QStringLiteral("access-corpus/jackcess/indexTestV1997.mdb"));
    // Skips the test where the sample database is not installed.
    if (!QFile::exists(real))
        QSKIP(qPrintable("corpus missing: " + real));
    Workspace workspace;
    QByteArray database = readBytes(real);
    constexpr int kFreedPage = 32; // Access freed it: type 0x08, named by no table
    // Makes sure that the sample still has the freed page where the test expects it, at byte 32 *
    // 2048 = 65536; the first byte of a page is its type.
    QCOMPARE(database.at(kFreedPage * 2048), '\x08');
    // Gives the page a type that the check does not know; the message later names it as 7.
    database[kFreedPage * 2048] = '\x07';
    QVERIFY(writeBytes(workspace.database, database));
    Settings settings{workspace.database, workspace.backupDir, "07:00", "18:00", {}};
    // One attempt is enough, which shows that the check before the copy lets this database pass.
    ScriptedConnections connections({"create", "open", "close", "release"});
    NoPassword noPassword;
    RecordingLastBackupField field;
    // The real check is used here, as the point is which pages it reads and when.
    AccessDatabaseCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));

    // Beginning and end are compared separately, which leaves the wording between them open.
    QVERIFY2(result.startsWith(QStringLiteral("Fehler: Die Kopie wurde verworfen, das vorige "
                                              "Backup bleibt erhalten: Die Datenbank ist "
                                              "beschädigt: Seite 32 hat einen unbekannten "
                                              "Seitentyp (7).")) &&
                 result.endsWith(QStringLiteral("Bitte die Datenbank in Access mit „Datenbank "
                                                "komprimieren und reparieren“ prüfen. in Zeile "
                                                "330")),
             qPrintable(result));
    QCOMPARE(workspace.backups(), QStringList());
}

namespace {

// Runs the work in place, as the program runs it on its worker thread, and notes what the work
// did each time; on its first run the user saves other settings, as the window allows meanwhile.
class SavingMeanwhile final : public BackgroundWork {
public:
    // Keeps references to the settings and the file check, so both must outlive this object.
    SavingMeanwhile(Settings& settings, const FakeFileCheck& fileCheck, QString otherFolder)
        : m_settings(settings), m_fileCheck(fileCheck), m_otherFolder(std::move(otherFolder))
    {
    }
    void run(const std::function<void()>& work) override
    {
        // The list is still empty only during the first run. The settings change before the work
        // starts, so work that read them late would check the wrong file.
        if (done.isEmpty()) {
            m_settings.Filename = m_otherFolder + QStringLiteral("andere.mdb");
            m_settings.TargetDir = m_otherFolder;
        }
        work();
        // Noted after the work, and the counters are running totals, so the difference between two
        // entries is what the later run did.
        done.append({m_fileCheck.checkedFiles.size(), m_fileCheck.checkedCopies});
    }
    void waitingForQuietMoment() override { ++waitNotes; }

    QList<std::pair<qsizetype, int>> done; // files and copies checked so far, after each run
    int waitNotes = 0;

private:
    Settings& m_settings;
    const FakeFileCheck& m_fileCheck;
    QString m_otherFolder;
};

} // namespace

// The check of the database and the copy with its judgement and its waits are the long parts:
// each runs through the work port. What the user saves meanwhile counts from the next backup.
void TestBackupJob::longPartsRunAsideOnWhatWasSavedAtTheStart()
{
    Workspace workspace;
    // Paths are kept in variables of their own because the settings name another file after the
    // first run.
    const QString original = workspace.database;
    const QString backupDir = workspace.backupDir;
    Settings settings{original, backupDir, "07:00", "18:00", {}};
    ScriptedConnections connections;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));
    SavingMeanwhile work(settings, fileCheck, workspace.dir.path() + sep);
    // Access writes during the first tries of the copy, then pauses.
    CopyOptions waits;
    // Time moves only when the copy sleeps, so its waits pass without delaying the test.
    std::chrono::steady_clock::time_point now;
    waits.now = [&] { return now; };
    waits.sleep = [&](std::chrono::milliseconds duration) { now += duration; };
    int passes = 0;
    // Changes the database after each of the first waits.attempts passes, each time with another
    // number at the end. From the next pass on the file stays as it is and the copy can succeed.
    waits.afterPass = [&] {
        if (++passes <= waits.attempts)
            QVERIFY(writeBytes(original, workspace.content + QByteArray::number(passes)));
    };

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock, work, waits)
            .RunBackup(QTime(7, 0));

    QCOMPARE(result, QString());
    QCOMPARE(fileCheck.checkedFiles, QStringList{original});
    // The first run checked the database and no copy; the second added one judged copy and no
    // further check of the database. However often the copy was tried, only one was judged.
    QCOMPARE(work.done, (QList<std::pair<qsizetype, int>>{{1, 0}, {1, 1}}));
    // The wait for a quiet moment is announced once, not once per try.
    QCOMPARE(work.waitNotes, 1);
    const QString backup = backupDir + QStringLiteral("kestrelmontagen_07_00.mdb");
    // The name follows the original database, although the settings name "andere.mdb" by then.
    QCOMPARE(settings.LastBackupName, backup);
    QCOMPARE(readBytes(backup), readBytes(original));
    QVERIFY(!QFile::exists(workspace.dir.filePath(QStringLiteral("andere_07_00.mdb"))));
}

// Starts the tests without a graphical interface. The moc output is included after it because the
// class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestBackupJob)
#include "TestBackupJob.moc"
