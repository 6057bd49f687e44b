// The driver order for real: ODBC with private driver registrations (ODBCSYSINI), the real
// helper, the fixture database. Each case runs in a child process, since the driver manager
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

QString helperSays(const QString& what)
{
    return QStringLiteral("Das Hilfsprogramm „%1“ %2").arg(HelperConnections::programName(), what);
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

    // subfolder: where the child starts, if not here; it moves on to here before its work.
    QStringList run(const QString& mode, const QString& helperFolder, const QString& argument,
                    const QString& subfolder = QString())
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ODBCSYSINI"), QStringLiteral("odbc"));
        QProcess child;
        if (!subfolder.isEmpty())
            environment.insert(QStringLiteral("KMB_CHILD_MOVE_TO"), dir.path());
        child.setProcessEnvironment(environment);
        child.setWorkingDirectory(dir.filePath(subfolder));
        child.start(besideTest(KMB_DRIVER_CHAIN_CHILD), {mode, helperFolder, argument});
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

} // namespace

class TestDriverOrder : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void helperAnswersAsTheProgramDoes_data();
    void helperAnswersAsTheProgramDoes();
    void findsTheDriver_data();
    void findsTheDriver();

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

// The same calls through this process and through the helper give the same numbers and texts.
void TestDriverOrder::helperAnswersAsTheProgramDoes_data()
{
    QTest::addColumn<QString>("connectionText");
    const QString access = QStringLiteral("DRIVER={%1}; Pwd=;DBQ=").arg(kMdb);
    QTest::newRow("the database") << access + kFixture;
    QTest::newRow("missing file") << access + "fehlt.mdb";
    QTest::newRow("empty file") << access + "leer.mdb";
    QTest::newRow("unknown driver") << QStringLiteral("DRIVER={Kein solcher Treiber}; Pwd=;DBQ=x");
}

void TestDriverOrder::helperAnswersAsTheProgramDoes()
{
    QFETCH(QString, connectionText);
    Workplace work;
    QVERIFY(work.prepare());
    QVERIFY(writeRegistration(work.dir.filePath("odbc"), {{kMdb, m_driver}}));

    const QStringList inProcess = work.run("odbc", QString(), connectionText);
    const QStringList helper =
        work.run("helper", besideTest(KMB_HELPER_DIR), connectionText);
    QCOMPARE(helper, inProcess);
    QCOMPARE(inProcess.size(), 6);
    if (connectionText.endsWith(kFixture))
        QCOMPARE(inProcess.at(2), QStringLiteral("ok"));
    else
        QVERIFY(inProcess.at(2).startsWith(QStringLiteral("Fehler: ")));
}

void TestDriverOrder::findsTheDriver_data()
{
    QTest::addColumn<QStringList>("registered"); // driver names this process has
    QTest::addColumn<QString>("helper");         // "none", "same" or "own registration"
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("result"); // "", the result, or "(kein Treiber) <note>"

    const QString noDriver = QStringLiteral("(kein Treiber)");
    QTest::newRow("first name, as it always was") << QStringList{kMdb} << "none" << kFixture << "";
    QTest::newRow("newer name") << QStringList{kAccdb} << "none" << kFixture << "";
    QTest::newRow("helper with a driver of its own")
        << QStringList() << "own registration" << kFixture << "";
    QTest::newRow("no driver, helper without one either")
        << QStringList() << "same" << kFixture << noDriver;
    QTest::newRow("no driver, no helper")
        << QStringList() << "none" << kFixture
        << noDriver + QLatin1Char(' ') + helperSays(QStringLiteral("fehlt im Programmordner."));
    QTest::newRow("a database fault ends the search")
        << QStringList{kMdb} << "none" << "leer.mdb"
        << "Fehler: Die Datei ist keine lesbare Access-Datenbank: der Treiber findet darin keine "
           "Tabellen. in Zeile 120";
}

void TestDriverOrder::findsTheDriver()
{
    QFETCH(QStringList, registered);
    QFETCH(QString, helper);
    QFETCH(QString, database);
    QFETCH(QString, result);

    Workplace work;
    QVERIFY(work.prepare());

    QString helperFolder = work.dir.filePath(QStringLiteral("ohne-helfer"));
    QString subfolder;
    if (helper == QLatin1String("same")) {
        helperFolder = besideTest(KMB_HELPER_DIR);
    } else if (helper == QLatin1String("own registration")) {
        // The helper sees the first name registered, the program does not: as a 32-bit helper
        // sees the 32-bit drivers that a 64-bit program cannot.
#ifdef _WIN32
        // Wine's driver manager resolves "odbc" against the folder the process started in,
        // while the helper starts in the current folder: the child starts in a folder with an
        // empty registration and moves on to the one with the driver.
        QVERIFY(writeRegistration(work.dir.filePath("programm/odbc"), {}));
        QVERIFY(writeRegistration(work.dir.filePath("odbc"), {{kMdb, m_driver}}));
        helperFolder = besideTest(KMB_HELPER_DIR);
        subfolder = QStringLiteral("programm");
#else
        QVERIFY(writeRegistration(work.dir.filePath("odbc-helfer"), {{kMdb, m_driver}}));
        helperFolder = work.dir.filePath(QStringLiteral("helfer"));
        const QString wrapper = QDir(helperFolder).filePath(HelperConnections::programName());
        QVERIFY(QDir().mkdir(helperFolder));
        QVERIFY(writeBytes(wrapper, "#!/bin/sh\nODBCSYSINI='" +
                                        work.dir.filePath("odbc-helfer").toUtf8() + "' exec '" +
                                        QDir(besideTest(KMB_HELPER_DIR))
                                            .filePath(HelperConnections::programName())
                                            .toUtf8() +
                                        "'\n"));
        QVERIFY(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner));
#endif
    }

    if (subfolder.isEmpty()) {
        QList<QPair<QString, QString>> drivers;
        for (const QString& name : registered)
            drivers.append({name, m_driver});
        QVERIFY(writeRegistration(work.dir.filePath("odbc"), drivers));
    }

    const QStringList lines = work.run("job", helperFolder, database, subfolder);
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

QTEST_GUILESS_MAIN(TestDriverOrder)
#include "TestDriverOrder.moc"
