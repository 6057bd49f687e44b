/*
 * Runs BackupJob on real Access files, with the ODBC driver inside helper processes, and checks
 * the returned message, the files in the backup folder and the remembered backup name. A typical
 * test puts a database in place, fills Settings, and gives BackupJob the connections of a
 * ProgramConnections, an AccessDatabaseCheck and the fakes for password, field and clock;
 * RunBackup then returns an empty string on success or a "Fehler: ..." text. Other tests call
 * accessDriverPath or HelperConnections directly, without a job. Nothing runs unless the driver is
 * registered, and the path helpers decide whether databases are named by full path or relative to
 * the current folder.
 */
#include "support/TestFiles.h"
#include "BackupFakes.h"

#include "backup/AccessDatabaseCheck.h"
#include "backup/AccessDriverPath.h"
#include "backup/BackupJob.h"
#include "backup/DriverChainConnections.h"
#include "backup/HelperConnections.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <iterator>

namespace {

// Compared whole and case-sensitively with the driver manager's list. The connection texts further
// down spell the same name out, so a change here has to be made there too.
const QString kDriverName = QStringLiteral("Microsoft Access Driver (*.mdb)");
// Expected when the driver itself is asked for a file that does not exist; the SQLSTATE is part of
// the text.
const QString kNotOpened =
    QStringLiteral("Die Datenbank konnte nicht geöffnet werden (ODBC 08001)");

// Walks through the driver manager's list until the name turns up or the list ends. A failure to
// get an environment counts as not registered, so the tests are skipped rather than failed.
bool driverRegistered()
{
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return false;
    // The driver manager wants the ODBC version declared before any other use of the environment;
    // without it SQLDrivers fails with a sequence error and the driver would seem to be missing.
    SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                  0);
    bool found = false;
    SQLSMALLINT nameLength = 0;
    SQLSMALLINT attributesLength = 0;
    // The first call has to ask for the start of the list; the loops switch to SQL_FETCH_NEXT
    // after each entry, or they would read the first one for ever.
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
#ifdef _WIN32
    SQLWCHAR name[256];
    SQLWCHAR attributes[1024];
    // The wide call counts its buffers in characters, hence std::size; sizeof would promise twice
    // the room there is. SQL_SUCCEEDED also accepts "success with info", so an entry whose
    // attributes are cut at 1024 characters is still compared by name.
    while (!found &&
           SQL_SUCCEEDED(SQLDriversW(environment, direction, name, SQLSMALLINT(std::size(name)),
                                     &nameLength, attributes, SQLSMALLINT(std::size(attributes)),
                                     &attributesLength))) {
        found = QString::fromUtf16(reinterpret_cast<const char16_t*>(name)) == kDriverName;
        direction = SQL_FETCH_NEXT;
    }
#else
    SQLCHAR name[256];
    SQLCHAR attributes[1024];
    // The narrow call counts in bytes, so sizeof fits here. The end of the list is SQL_NO_DATA,
    // which SQL_SUCCEEDED rejects, and found keeps its false.
    while (!found &&
           SQL_SUCCEEDED(SQLDrivers(environment, direction, name, sizeof name, &nameLength,
                                    attributes, sizeof attributes, &attributesLength))) {
        found = QString::fromLatin1(reinterpret_cast<const char*>(name)) == kDriverName;
        direction = SQL_FETCH_NEXT;
    }
#endif
    SQLFreeHandle(SQL_HANDLE_ENV, environment);
    return found;
}

#ifdef KMB_DATABASES_IN_CURRENT_FOLDER
// Under Wine the Linux driver gets the path as written and knows neither drive letters nor "\",
// while Wine keeps the Linux current folder: databases there are named by file name alone.
QString fixture(const char* name)
{
    return QString::fromLatin1(name);
}

// The temporary folder goes unused, so the database lands in the current folder and outlives the
// QTemporaryDir. Tests that write one therefore need a scope guard to remove it.
QString scratchDatabase(const QTemporaryDir&, const QString& name)
{
    return name;
}
#else
QString fixture(const char* name)
{
    // Turns the name into a full path, so the tests do not depend on the folder they are started
    // in.
    return QDir(QStringLiteral(KMB_FIXTURES_DIR)).absoluteFilePath(QString::fromLatin1(name));
}

// Here the database lies inside the temporary folder and goes away with it.
QString scratchDatabase(const QTemporaryDir& dir, const QString& name)
{
    return QDir::toNativeSeparators(dir.filePath(name));
}
#endif


// The program's helpers: beside this test where a copy of it runs as another user, otherwise in
// the build's program folder.
QString helperFolder()
{
    const QString here = QCoreApplication::applicationDirPath();
    if (QFile::exists(QDir(here).filePath(HelperConnections::ownBitnessProgram())))
        return here;
    // KMB_HELPER_DIR may be relative to the test's own folder; absoluteFilePath leaves an absolute
    // one as it is, and cleanPath folds any ".." parts.
    return QDir::cleanPath(QDir(here).absoluteFilePath(QStringLiteral(KMB_HELPER_DIR)));
}

// The test-open as the program makes it, every driver in a helper.
struct ProgramConnections {
    // Must stay declared before the reference: members are initialised in this order, and
    // connections is taken from the finished chain. The reference is good for as long as this
    // object lives, so tests keep it in a local variable beyond the job's run.
    ProgramDriverChain chain{helperFolder()};
    DatabaseConnections& connections = chain.connections();
};

} // namespace

class TestRealDatabase : public QObject {
    Q_OBJECT

private slots:
    void init();

    void backsUpARealDatabase_data();
    void backsUpARealDatabase();
    void driverGetsAPathItCanOpen_data();
    void driverGetsAPathItCanOpen();
    void badDatabaseFile_data();
    void badDatabaseFile();
    void unreadableDatabaseFile();
    void damagedDatabaseKeepsTheGoodBackup_data();
    void damagedDatabaseKeepsTheGoodBackup();

    void cutDatabaseNeverReachesTheDriver_data();
    void cutDatabaseNeverReachesTheDriver();

    void failuresNeverCarryNumberZero();
    void closingAnUnopenedConnectionFails();
};

// Qt Test calls init before each test function and each data row, and a skip here skips that test.
// This also holds for driverGetsAPathItCanOpen, which never connects.
void TestRealDatabase::init()
{
    if (!driverRegistered())
        QSKIP("the ODBC driver \"Microsoft Access Driver (*.mdb)\" is not registered; run "
              "scripts/setup");
}

void TestRealDatabase::backsUpARealDatabase_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("backupName");
    QTest::addColumn<QString>("copiedInto"); // a folder for a copy named by its full path; none: as is
    // The backup name is the database's base name, the hour and minute of the run, and the old
    // extension: nwind-jet3.mdb at 07:00 becomes nwind-jet3_07_00.mdb. Rows with a folder are
    // copied to kunden.mdb first, so they expect kunden_07_00.mdb.
    QTest::newRow("Jet 3") << fixture("nwind-jet3.mdb") << "nwind-jet3_07_00.mdb" << QString();
    QTest::newRow("Jet 4") << fixture("dates-jet4.mdb") << "dates-jet4_07_00.mdb" << QString();
    // The format Access 2010 and later write for new .accdb files (03 01 at 0x14).
    QTest::newRow("ACE, Access 2010") << fixture("access-corpus/jackcess/testV2010.accdb")
                                      << "testV2010_07_00.accdb" << QString();
    // As users name it: on Windows with a drive letter (under Wine the temporary folder is on C:),
    // which the host's driver under Wine cannot read as such.
    QTest::newRow("full path") << fixture("nwind-jet3.mdb") << "kunden_07_00.mdb" << "Daten";
    QTest::newRow("full path, blank in a folder")
        << fixture("nwind-jet3.mdb") << "kunden_07_00.mdb" << "Meine Daten";
    QTest::newRow("full path, umlaut in a folder")
        << fixture("dates-jet4.mdb") << "kunden_07_00.mdb" << "Übergabe";
}

// Checks a whole successful run: empty result, remembered name, identical bytes and no other file
// left behind.
void TestRealDatabase::backsUpARealDatabase()
{
    QFETCH(QString, database);
    QFETCH(QString, backupName);
    QFETCH(QString, copiedInto);
    if (!QFile::exists(database))
        QSKIP(qPrintable("fixture missing: " + database));

    QTemporaryDir backupDir;
    if (!copiedInto.isEmpty()) {
        // The source folder lies inside the backup folder. The final listing asks for files alone,
        // so this folder does not disturb it.
        QVERIFY(QDir(backupDir.path()).mkdir(copiedInto));
        const QString copy =
            QDir::toNativeSeparators(backupDir.filePath(copiedInto + QStringLiteral("/kunden.mdb")));
        QVERIFY(QFile::copy(database, copy));
        database = copy;
        QVERIFY(QDir::isAbsolutePath(database));
    }
    // The target folder needs its closing separator, because the file name is appended to it
    // directly, as the check of LastBackupName shows.
    Settings settings{QDir::toNativeSeparators(database),
                      QDir::toNativeSeparators(backupDir.path()) + QDir::separator(), "07:00",
                      "18:00", {}};
    ProgramConnections program;
    DatabaseConnections& connections = program.connections;
    AccessDatabaseCheck fileCheck;
    NoPassword noPassword;
    RecordingLastBackupField field;
    // The clock stands at the same time that RunBackup is given, so the result does not depend on
    // when the test runs.
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    QCOMPARE(BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)),
             QString());
    QCOMPARE(settings.LastBackupName, settings.TargetDir + backupName);
    const QByteArray original = readBytes(database);
    // Guards the comparison below: two files that could not be read might otherwise compare as
    // equal and empty.
    QVERIFY(original.size() > 100000);
    QVERIFY(readBytes(settings.LastBackupName) == original);
    // Hidden files are listed too, so a leftover working file would be noticed.
    QCOMPARE(QDir(backupDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{backupName});
}

// Under Wine the host's driver knows no drive letters and gets the Unix path of a full path
// (Wine shows it as drive Z:); everywhere else, and for a name in the folder the program started
// in, the path as written.
void TestRealDatabase::driverGetsAPathItCanOpen_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("mappedUnderWine");
    QTest::newRow("full path") << QStringLiteral("<temp>/kunden.mdb") << true << true;
    QTest::newRow("umlaut in a folder") << QStringLiteral("<temp>/Übergabe/kunden.mdb") << true << true;
    QTest::newRow("name in the current folder") << QStringLiteral("kunden-hier.mdb") << true << false;
    // Nothing is created for this row or the empty one, and the path must come back unchanged even
    // under Wine.
    QTest::newRow("folder that is not there")
        << QStringLiteral("<temp>/fehlt/kunden.mdb") << false << false;
    QTest::newRow("empty") << QString() << false << false;
}

void TestRealDatabase::driverGetsAPathItCanOpen()
{
    QFETCH(QString, path);
    QFETCH(bool, exists);
    QFETCH(bool, mappedUnderWine);
    QTemporaryDir dir;
    // The data function cannot know the temporary folder, so its rows carry "<temp>" and the real
    // path goes in here.
    path = QDir::toNativeSeparators(path.replace(QStringLiteral("<temp>"), dir.path()));
    // One row writes into the current folder, which no QTemporaryDir tidies up. For the other rows
    // there is nothing to remove, and the failed remove is ignored.
    const auto removeHere = qScopeGuard([] { QFile::remove(QStringLiteral("kunden-hier.mdb")); });
    if (exists) {
        // For a bare name the folder part is ".", which exists already, and mkpath counts that as
        // success.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(writeBytes(path, "Datenbank"));
    }

    const QString driverPath = accessDriverPath(path);

#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and the one in Windows does not, which tells the two
    // apart at run time within the same program.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") && mappedUnderWine) {
        // One character per byte of the Unix name, as the host's driver manager passes it on.
        const QString unixPath = QString::fromUtf8(driverPath.toLatin1());
        QVERIFY2(unixPath.startsWith(QLatin1Char('/')), qPrintable(unixPath));
        // Reading the content through drive Z: proves that the Unix path leads to the very file
        // written above, not merely that it looks like one.
        QCOMPARE(readBytes(QStringLiteral("Z:") + QDir::toNativeSeparators(unixPath)),
                 QByteArray("Datenbank"));
        return;
    }
#else
    Q_UNUSED(mappedUnderWine);
#endif
    QCOMPARE(driverPath, path);
}

void TestRealDatabase::badDatabaseFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("description");

    // Jet 3 pages are 2048 bytes, so 4096 bytes hold pages 0 and 1. Page 2 is thus the first one
    // missing, and the file ends after 4 KiB, as the expected text says.
    const QByteArray jetStart = readBytes(fixture("nwind-jet3.mdb")).left(4096);
    // The MDB Tools driver fails the connect of the first group without any diagnostic and
    // connects "successfully" to the rest, which only its catalog would expose. None of them
    // reaches it now: the check of the file refuses each first, in the system's words or its own.
    const QString notFound = QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");
    const QString catalogMissing = QStringLiteral(
        "Die Datenbank ist beschädigt: Seite 2 des Katalogs (MSysObjects) fehlt (Datei endet nach "
        "4 KiB). Bitte die Datenbank in Access mit „Datenbank komprimieren und reparieren“ prüfen.");
    QTest::newRow("empty Filename") << QString() << QByteArray() << notFound;
    // Windows tells a missing file in an existing folder from a missing path; Linux cannot.
#ifdef _WIN32
    const QString fileNotFound = QStringLiteral("Das System kann die angegebene Datei nicht finden.");
#else
    const QString fileNotFound = notFound;
#endif
    QTest::newRow("missing file") << "fehlt.mdb" << QByteArray() << fileNotFound;
    QTest::newRow("folder in place of the file") << "ordner.mdb" << QByteArray()
                                                 << QStringLiteral("Zugriff verweigert");
    // 24 bytes repeated 500 times give 12000, longer than the cut database above, so the missing
    // signature is what refuses the file and not its length.
    QTest::newRow("text file") << "notizen.txt"
                               << QByteArray("Kein Access, nur Text.\r\n").repeated(500)
                               << QStringLiteral("Die Datei ist keine Access-Datenbank (Kennung fehlt).");
    // A semicolon separates entries in a connection text. The row has the same content and the
    // same expected text as "kaputt.mdb", so the name must make no difference.
    QTest::newRow("braced path") << "a;b.mdb" << jetStart << catalogMissing;
    QTest::newRow("empty file")
        << "leer.mdb" << QByteArray("")
        << QStringLiteral("Die Datenbank ist beschädigt: Die Datei ist leer (0 Byte). Bitte die "
                          "Datenbank in Access mit „Datenbank komprimieren und reparieren“ prüfen.");
    QTest::newRow("only the first page of a database") << "kaputt.mdb" << jetStart << catalogMissing;
}

// Each row must end in its own message, with no backup written and the previous backup still
// remembered.
void TestRealDatabase::badDatabaseFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(QString, description);

    QTemporaryDir dir;
    QString database;
    // Captures by reference because database gets its value later. A full path lies in the
    // temporary folder and needs no help; for a relative one, remove takes a file and rmdir the
    // folder of the "ordner.mdb" row.
    const auto removeDatabase = qScopeGuard([&] {
        if (!database.isEmpty() && !QFileInfo(database).isAbsolute()) {
            QFile::remove(database);
            QDir().rmdir(database);
        }
    });
    // An empty name leaves database empty too, which is the "empty Filename" case; "fehlt.mdb"
    // gets a path but no file.
    if (!name.isEmpty()) {
        database = scratchDatabase(dir, name);
        if (name == QLatin1String("ordner.mdb"))
            QVERIFY(QDir().mkdir(database));
        else if (name != QLatin1String("fehlt.mdb"))
            QVERIFY(writeBytes(database, content));
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Sicherung")));
    const QString backupDir =
        QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sicherung"))) + QDir::separator();
    // "vorher.mdb" stands for an earlier backup, so that a name cleared or replaced by the failed
    // run would show.
    Settings settings{database, backupDir, "07:00", "18:00", QStringLiteral("vorher.mdb")};
    ProgramConnections program;
    DatabaseConnections& connections = program.connections;
    AccessDatabaseCheck fileCheck;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    QCOMPARE(BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)),
             "Fehler: " + description + " in Zeile 120");
    QCOMPARE(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), QStringList());
    QCOMPARE(settings.LastBackupName, QStringLiteral("vorher.mdb"));
    // The field received exactly one text, an empty one: the display is cleared although the
    // setting keeps "vorher.mdb".
    QCOMPARE(field.texts, QStringList{QString()});
}

void TestRealDatabase::unreadableDatabaseFile()
{
#ifdef _WIN32
    QSKIP("file permissions are POSIX ones here");
#else
    // Root reads files whatever their permission bits say, so the missing read permission would
    // have no effect.
    if (::geteuid() == 0)
        QSKIP("running as root: every file is readable, so an unreadable database cannot be made");
    if (!QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixture missing: dates-jet4.mdb");
    QTemporaryDir dir;
    const QString database = dir.filePath(QStringLiteral("gesperrt.mdb"));
    QVERIFY(QFile::copy(fixture("dates-jet4.mdb"), database));
    // Leaves the owner write permission alone. The file still exists and can be found, so the
    // failure must come from reading it.
    QVERIFY(QFile::setPermissions(database, QFileDevice::WriteOwner));
    Settings settings{database, dir.path() + QDir::separator(), "07:00", "18:00", {}};
    ProgramConnections program;
    DatabaseConnections& connections = program.connections;
    AccessDatabaseCheck fileCheck;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    QCOMPARE(BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)),
             QStringLiteral("Fehler: Zugriff verweigert in Zeile 120"));
    // Database and target share a folder here, so a backup would appear beside the database under
    // this name.
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("gesperrt_07_00.mdb"))));
#endif
}

// The driver opens these and lists their tables; the file itself shows they are cut off.
void TestRealDatabase::damagedDatabaseKeepsTheGoodBackup_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("description");
    QTest::newRow("first 64 KiB") << qint64(64 * 1024) << "Die Datenbank ist beschädigt";
    QTest::newRow("first MiB") << qint64(1024 * 1024) << "Die Datenbank ist beschädigt";
    // 1048576 + 1000 = 1049576 bytes end 1000 bytes into a 2048-byte page, while the two sizes
    // above end on a page boundary.
    QTest::newRow("in the middle of a page") << qint64(1024 * 1024 + 1000) << "Die Datenbank ist beschädigt";
}

void TestRealDatabase::damagedDatabaseKeepsTheGoodBackup()
{
    QFETCH(qint64, size);
    QFETCH(QString, description);
    const QByteArray good = readBytes(fixture("nwind-jet3.mdb"));
    // The fixture must be larger than the largest cut, or left(size) would return it whole and the
    // database would not be damaged at all. An absent fixture ends here as well.
    if (good.size() < 2 * 1024 * 1024)
        QSKIP("fixture missing: nwind-jet3.mdb");

    QTemporaryDir dir;
    const QString database = scratchDatabase(dir, QStringLiteral("nwind-beschaedigt.mdb"));
    const auto removeDatabase = qScopeGuard([&] { QFile::remove(database); });
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Sicherung")));
    const QString backupDir =
        QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sicherung"))) + QDir::separator();
    // The very name a run at 07:00 would write, filled with a good copy, so a job that copied
    // before checking would destroy it.
    const QString slot = backupDir + QStringLiteral("nwind-beschaedigt_07_00.mdb");
    QVERIFY(writeBytes(database, good.left(size)));
    QVERIFY(writeBytes(slot, good));
    Settings settings{database, backupDir, "07:00", "18:00", {}};
    ProgramConnections program;
    DatabaseConnections& connections = program.connections;
    AccessDatabaseCheck fileCheck;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result =
        BackupJob(settings, connections, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0));

    // The text in between depends on where the file was cut, so the start and the end are compared
    // and the rest is left open.
    QVERIFY2(result.startsWith("Fehler: " + description) && result.endsWith(" in Zeile 120"),
             qPrintable(result));
    QVERIFY(readBytes(slot) == good);
    // No second file may remain either, such as a half-written copy beside the good one.
    QCOMPARE(QDir(backupDir).entryList(QDir::Files | QDir::Hidden),
             QStringList{"nwind-beschaedigt_07_00.mdb"});
}

// Cut off at these sizes, the database makes the MDB Tools driver loop for ever inside its open.
// The file's own structure refuses it first, so the hour fails at once; whole again, it is
// backed up at the next.
void TestRealDatabase::cutDatabaseNeverReachesTheDriver_data()
{
    QTest::addColumn<int>("size");
    // Jet 4 pages are 4096 bytes, so each size ends inside a page: 141000 = 34 * 4096 + 1736,
    // 150000 = 36 * 4096 + 2544 and 171000 = 41 * 4096 + 3064.
    for (const int size : {141000, 150000, 171000})
        QTest::newRow(qPrintable(QStringLiteral("%1 bytes").arg(size))) << size;
}

void TestRealDatabase::cutDatabaseNeverReachesTheDriver()
{
    QFETCH(int, size);
    const QByteArray whole = readBytes(fixture("dates-jet4.mdb"));
    // Also makes sure that the cut takes something away; a fixture no larger than size would stay
    // whole.
    if (whole.size() <= size)
        QSKIP("fixture missing: dates-jet4.mdb");

    QTemporaryDir dir;
    const QString database = scratchDatabase(dir, QStringLiteral("dates-jet4.mdb"));
    const auto removeDatabase = qScopeGuard([&] { QFile::remove(database); });
    QVERIFY(writeBytes(database, whole.left(size)));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Sicherung")));
    const QString backupDir =
        QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sicherung"))) + QDir::separator();
    Settings settings{database, backupDir, "07:00", "18:00", {}};
    ProgramConnections program;
    AccessDatabaseCheck fileCheck;
    NoPassword noPassword;
    RecordingLastBackupField field;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(10, 0, 0)));
    // One job serves both runs, which shows that a failed hour leaves nothing behind in it that
    // would stop the next.
    BackupJob job(settings, program.connections, fileCheck, noPassword, field, clock);

    const QString failed = job.RunBackup(QTime(10, 0));
    QVERIFY2(failed.startsWith(QStringLiteral("Fehler: Die Datenbank ist beschädigt: ")) &&
                 failed.contains(QStringLiteral("Seite ")) &&
                 failed.endsWith(QStringLiteral(" in Zeile 120")),
             qPrintable(failed));
    QCOMPARE(QDir(backupDir).entryList(QDir::Files | QDir::Hidden), QStringList());

    QVERIFY(writeBytes(database, whole));
    // The clock still stands at 10:00, yet the backup is named 11_00: the name follows the time
    // given to RunBackup.
    QCOMPARE(job.RunBackup(QTime(11, 0)), QString());
    QVERIFY(readBytes(backupDir + QStringLiteral("dates-jet4_11_00.mdb")) == whole);
}

// unixODBC reports its own errors with native number 0, which the job would read as success.
void TestRealDatabase::failuresNeverCarryNumberZero()
{
    // Goes to the helper without a BackupJob, since the job's file check would refuse a missing
    // database before the driver saw it.
    HelperConnections connections(helperFolder(), HelperConnections::ownBitnessProgram());
    QVERIFY(!connections.create());
    // The driver name is unknown, so this error comes from the driver manager and not from a
    // driver. Its description must still name the driver asked for.
    const MaybeFailure unknownDriver =
        connections.open(QStringLiteral("DRIVER={Kein solcher Treiber}; Pwd=;DBQ=/x.mdb"));
    QVERIFY(unknownDriver);
    QCOMPARE(unknownDriver->number, -2147467259);
    QVERIFY2(unknownDriver->description.contains(QStringLiteral("Kein solcher Treiber")),
             qPrintable(unknownDriver->description));

    // Uses the same connections after a failed open: the failure must not prevent another attempt,
    // and release must still succeed at the end.
    const MaybeFailure missing = connections.open(
        QStringLiteral("DRIVER={Microsoft Access Driver (*.mdb)}; Pwd=;DBQ=/fehlt.mdb"));
    QVERIFY(missing);
    QCOMPARE(missing->number, -2147467259);
    QCOMPARE(missing->description, kNotOpened);
    QVERIFY(!connections.release());
}

// Closing without an open connection is a failure both before the first open and after a
// successful close, but it does no lasting harm: the open in between works, and so does the final
// release.
void TestRealDatabase::closingAnUnopenedConnectionFails()
{
    if (!QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixture missing: dates-jet4.mdb");
    HelperConnections connections(helperFolder(), HelperConnections::ownBitnessProgram());
    QVERIFY(!connections.create());
    const MaybeFailure unopened = connections.close();
    QVERIFY(unopened);
    // The job would take number 0 for success, so the exact value matters less here than its not
    // being zero.
    QVERIFY(unopened->number != 0);
    QCOMPARE(unopened->description,
             QStringLiteral("Der Vorgang ist für ein geschlossenes Objekt nicht zulässig."));

    QVERIFY(!connections.open("DRIVER={Microsoft Access Driver (*.mdb)}; Pwd=;DBQ="
                              + fixture("dates-jet4.mdb")));
    QVERIFY(!connections.close());
    QVERIFY(connections.close());
    QVERIFY(!connections.release());
}

// This main creates the QCoreApplication that helperFolder needs for applicationDirPath, and no
// window system is required.
QTEST_GUILESS_MAIN(TestRealDatabase)
#include "TestRealDatabase.moc"
