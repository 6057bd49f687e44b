// The driver order for real: ODBC with private driver registrations (ODBCSYSINI), the real
// helpers, the fixture database. Each case runs in a child process, since the driver manager
// reads the registration only once per process.
#include "support/TestFiles.h"

#include "backup/HelperConnections.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

const QString kMdb = QStringLiteral("Microsoft Access Driver (*.mdb)");
const QString kAccdb = QStringLiteral("Microsoft Access Driver (*.mdb, *.accdb)");
const QString kFixture = QStringLiteral("dates-jet4.mdb");

QString besideTest(const char* relativePath)
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QString::fromUtf8(relativePath)));
}

QString helperFolder()
{
    return besideTest(KMB_HELPER_DIR);
}

QString helper32Says(const QString& what)
{
    return QStringLiteral("Das Hilfsprogramm „%1“ %2").arg(HelperConnections::helper32Program(), what);
}

#ifdef _WIN32
bool underWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
#endif

// An odbcinst.ini in folder that registers each driver name with its library.
bool writeRegistration(const QString& folder, const QList<QPair<QString, QString>>& drivers)
{
    QByteArray ini;
    for (const auto& [name, library] : drivers)
        ini += '[' + name.toUtf8() + "]\nDriver=" + library.toUtf8() + '\n';
    return QDir().mkpath(folder) && writeBytes(QDir(folder).filePath("odbcinst.ini"), ini);
}

// A copy of a helper under another name in folder: the helper of the program's own bitness
// stands in for the 32-bit one, or the stand-in for the first.
bool placeHelper(const QString& from, const QString& folder, const QString& name)
{
    const QString to = QDir(folder).filePath(name);
    return QDir().mkpath(folder) && QFile::copy(from, to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A working folder with a copy of the fixture, an empty file that is no database and a backup
// folder. The child runs in it with ODBCSYSINI "odbc", relative, so each case has the
// registration of its own folder; under Wine, where the host's driver manager takes its
// environment from the one Wine started with (CTest sets it) and knows no drive letters, this
// and relative database paths are the only way.
struct Workplace {
    QTemporaryDir dir;

    bool prepare()
    {
        const QString copy = dir.filePath(kFixture);
        return dir.isValid() &&
               QFile::copy(QDir(QStringLiteral(KMB_FIXTURES_DIR)).filePath(kFixture), copy) &&
               QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner) &&
               writeBytes(dir.filePath(QStringLiteral("leer.mdb")), QByteArray()) &&
               QDir(dir.path()).mkdir(QStringLiteral("Sicherung")) &&
               QDir(dir.path()).mkdir(QStringLiteral("ohne-helfer"));
    }

    void start(QProcess& child, const QStringList& arguments,
               const QList<QPair<QString, QString>>& environment = {})
    {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        variables.insert(QStringLiteral("ODBCSYSINI"), QStringLiteral("odbc"));
        for (const auto& [name, value] : environment)
            variables.insert(name, value);
        child.setProcessEnvironment(variables);
        child.setWorkingDirectory(dir.path());
        child.start(besideTest(KMB_DRIVER_CHAIN_CHILD), arguments);
    }

    QStringList run(const QStringList& arguments,
                    const QList<QPair<QString, QString>>& environment = {})
    {
        QProcess child;
        start(child, arguments, environment);
        if (!child.waitForFinished(120000) || child.exitCode() != 0)
            return {QStringLiteral("child failed: ") + child.errorString() +
                    QString::fromUtf8(child.readAllStandardError())};
        QStringList lines = QString::fromUtf8(child.readAllStandardOutput())
                                .remove(QLatin1Char('\r'))
                                .split(QLatin1Char('\n'));
        lines.removeLast();
        return lines;
    }
};

// The Linux process `pid` is gone, or a zombie that nobody has reaped yet. Under Wine the
// driver's process is a Linux one too, and /proc lies on drive Z: like any Linux folder.
bool processEnded(qint64 pid)
{
    const QByteArray stat = readBytes(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// Where the never-answering driver notes the process that waits in it. Under Wine only the
// environment Wine started with reaches the driver: CTest names the file there.
QString waitingMark(const QTemporaryDir& dir)
{
#ifdef KMB_UNANSWERED_DRIVER_MARK_FILE
    Q_UNUSED(dir);
    return QStringLiteral(KMB_UNANSWERED_DRIVER_MARK_FILE);
#else
    return dir.filePath(QStringLiteral("wartet"));
#endif
}

} // namespace

class TestDriverOrder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helperAnswersAsTheSessionInThisProcess_data();
    void helperAnswersAsTheSessionInThisProcess();
    void findsTheDriver_data();
    void findsTheDriver();
    void helperEndsWithTheProgram();

private:
    QString m_driver;
};

void TestDriverOrder::initTestCase()
{
#ifdef _WIN32
    if (!underWine())
        QSKIP("private driver registrations (ODBCSYSINI) need unixODBC: Linux or Wine");
#endif
    if (!QFile::exists(QDir(QStringLiteral(KMB_FIXTURES_DIR)).filePath(kFixture)))
        QSKIP("fixture missing: dates-jet4.mdb");
    m_driver = QStringLiteral(KMB_MDB_DRIVER);
    if (!QFile::exists(m_driver))
        QSKIP(qPrintable("the MDB Tools ODBC driver is not installed: " + m_driver));
}

// The same calls through the helper and through its ODBC session in this process give the same
// numbers and texts: the pipe loses nothing.
void TestDriverOrder::helperAnswersAsTheSessionInThisProcess_data()
{
    QTest::addColumn<QString>("connectionText");
    const QString access = QStringLiteral("DRIVER={%1}; Pwd=;DBQ=").arg(kMdb);
    QTest::newRow("the database") << access + kFixture;
    QTest::newRow("missing file") << access + "fehlt.mdb";
    QTest::newRow("empty file") << access + "leer.mdb";
    QTest::newRow("unknown driver") << QStringLiteral("DRIVER={Kein solcher Treiber}; Pwd=;DBQ=x");
}

void TestDriverOrder::helperAnswersAsTheSessionInThisProcess()
{
    QFETCH(QString, connectionText);
    Workplace work;
    QVERIFY(work.prepare());
    QVERIFY(writeRegistration(work.dir.filePath("odbc"), {{kMdb, m_driver}}));

    const QStringList inProcess = work.run({QStringLiteral("session"), connectionText});
    const QStringList helper = work.run({QStringLiteral("helper"), helperFolder(),
                                         HelperConnections::ownBitnessProgram(), connectionText});
    QCOMPARE(helper, inProcess);
    QCOMPARE(inProcess.size(), 6);
    if (connectionText.endsWith(kFixture))
        QCOMPARE(inProcess.at(2), QStringLiteral("ok"));
    else
        QVERIFY(inProcess.at(2).startsWith(QStringLiteral("Fehler: ")));
}

void TestDriverOrder::findsTheDriver_data()
{
    QTest::addColumn<QStringList>("registered"); // driver names the helpers' registration has
    QTest::addColumn<QString>("library");        // "MDB Tools" or "never answers"
    QTest::addColumn<QString>("first");          // the first helper: "real" or "no driver"
    QTest::addColumn<QString>("helper32");       // "none", "no driver" or "own registration"
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("result"); // "", the result, or "(kein Treiber) <note>"

    const QString noDriver = QStringLiteral("(kein Treiber)");
    const QString mdbTools = QStringLiteral("MDB Tools");
    QTest::newRow("first name, as it always was")
        << QStringList{kMdb} << mdbTools << "real" << "none" << kFixture << "";
    QTest::newRow("newer name")
        << QStringList{kAccdb} << mdbTools << "real" << "none" << kFixture << "";
    QTest::newRow("32-bit helper with a driver of its own")
        << QStringList{kMdb} << mdbTools << "no driver" << "own registration" << kFixture << "";
    QTest::newRow("no driver, 32-bit helper without one either")
        << QStringList() << mdbTools << "real" << "no driver" << kFixture << noDriver;
    QTest::newRow("no driver, no 32-bit helper")
        << QStringList() << mdbTools << "real" << "none" << kFixture
        << noDriver + QLatin1Char(' ') + helper32Says(QStringLiteral("fehlt im Programmordner."));
    // The file's own structure refuses it before any driver reads it.
    QTest::newRow("a database fault ends the search")
        << QStringList() << mdbTools << "real" << "none" << "leer.mdb"
        << "Fehler: Die Datenbank ist beschädigt: Die Datei ist leer (0 Byte). Bitte die Datenbank "
           "in Access mit „Datenbank komprimieren und reparieren“ prüfen. in Zeile 120";
    QTest::newRow("a driver that never answers is ended")
        << QStringList{kMdb} << "never answers" << "real" << "own registration" << kFixture
        << QStringLiteral("Fehler: Der Access-ODBC-Treiber hat auf das Öffnen der Datenbank "
                          "„%1“ nicht innerhalb von 2 Sekunden geantwortet; der Versuch wurde "
                          "abgebrochen. in Zeile 40")
               .arg(kFixture);
}

void TestDriverOrder::findsTheDriver()
{
    QFETCH(QStringList, registered);
    QFETCH(QString, library);
    QFETCH(QString, first);
    QFETCH(QString, helper32);
    QFETCH(QString, database);
    QFETCH(QString, result);

    Workplace work;
    QVERIFY(work.prepare());
    const QString driver =
        library == QLatin1String("never answers") ? QStringLiteral(KMB_UNANSWERING_DRIVER) : m_driver;
    QList<QPair<QString, QString>> drivers;
    for (const QString& name : registered)
        drivers.append({name, driver});
    QVERIFY(writeRegistration(work.dir.filePath("odbc"), drivers));

    // The first helper says there is no driver: as a 64-bit program finds none where only
    // 32-bit drivers are installed, which the 32-bit helper then reaches.
    QString firstFolder = helperFolder();
    if (first == QLatin1String("no driver")) {
        firstFolder = work.dir.filePath(QStringLiteral("erster"));
        QVERIFY(placeHelper(besideTest(KMB_FAKE_HELPER), firstFolder,
                            HelperConnections::ownBitnessProgram()));
    }
    QString folder32 = work.dir.filePath(QStringLiteral("ohne-helfer"));
    if (helper32 != QLatin1String("none")) {
        folder32 = work.dir.filePath(QStringLiteral("helfer32"));
        QVERIFY(placeHelper(QDir(helperFolder()).filePath(HelperConnections::ownBitnessProgram()),
                            folder32, HelperConnections::helper32Program()));
    }

    const QStringList lines =
        work.run({QStringLiteral("job"), firstFolder, folder32, database},
                 {{QStringLiteral("KMB_FAKE_HELPER"), QStringLiteral("nodriver")},
                  {QStringLiteral("KMB_HELPER_TIMEOUT_MS"), QStringLiteral("2000")}});
    QCOMPARE(lines.size(), 1);
    const QString noDriver = QStringLiteral("(kein Treiber)");
    if (result.startsWith(noDriver)) {
        QVERIFY2(lines[0].startsWith(QStringLiteral("Fehler: Kein Access-ODBC-Treiber gefunden. ")),
                 qPrintable(lines[0]));
        const QString note = result.mid(noDriver.size());
        QVERIFY2(lines[0].endsWith(note + QStringLiteral(" in Zeile 120")), qPrintable(lines[0]));
        if (note.isEmpty())
            QVERIFY(!lines[0].contains(QStringLiteral("Hilfsprogramm")));
    } else {
        QCOMPARE(lines[0], result);
    }
    const QString backup = work.dir.filePath(QStringLiteral("Sicherung/dates-jet4_07_00.mdb"));
    QCOMPARE(QFile::exists(backup), result.isEmpty());
    if (result.isEmpty())
        QVERIFY(readBytes(backup) == readBytes(work.dir.filePath(kFixture)));
}

// A helper whose driver hangs does not outlive the program that waits for it, however the
// program ends: it reads its pipe all the while, and the pipe ends with the program (on Windows
// its job as well).
void TestDriverOrder::helperEndsWithTheProgram()
{
    Workplace work;
    QVERIFY(work.prepare());
    QVERIFY(writeRegistration(work.dir.filePath("odbc"), {{kMdb, QStringLiteral(KMB_UNANSWERING_DRIVER)}}));
    const QString mark = waitingMark(work.dir);
    QFile::remove(mark);

    QProcess program;
    work.start(program, {QStringLiteral("job"), helperFolder(), work.dir.filePath("ohne-helfer"), kFixture},
               {{QStringLiteral("KMB_UNANSWERED_DRIVER_MARK"), mark}});
    QTRY_VERIFY_WITH_TIMEOUT(readBytes(mark).endsWith('\n'), 60000);
    const qint64 helper = readBytes(mark).trimmed().toLongLong();
    QVERIFY(helper > 0);
    QVERIFY(!processEnded(helper));

    program.kill();
    QVERIFY(program.waitForFinished(10000));
    QTRY_VERIFY_WITH_TIMEOUT(processEnded(helper), 20000);
}

QTEST_GUILESS_MAIN(TestDriverOrder)
#include "TestDriverOrder.moc"
