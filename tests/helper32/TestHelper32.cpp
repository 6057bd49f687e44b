// The 32-bit helper for real, as the 64-bit program meets it on a PC with 32-bit Office: the
// driver's name is registered only with a 32-bit driver (under Wine the i386 MDB Tools driver),
// which the 64-bit program cannot load, so the helper beside it has to open the database.
// Where 32-bit programs are emulated each start of the helper takes a minute or more: the cases
// share two starts, run side by side.
#include "support/TestFiles.h"

#include "backup/ConnectionText.h"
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

QString besideTest(const char* relativePath)
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath())
                               .absoluteFilePath(QString::fromUtf8(relativePath)));
}

QString fixture(const QString& relativePath)
{
    return QDir(QStringLiteral(KMB_FIXTURES_DIR)).filePath(relativePath);
}

bool underWine()
{
#ifdef _WIN32
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// A folder with the databases and an odbcinst.ini in odbc/ that registers the driver's name
// with library. The children run in it with ODBCSYSINI "odbc", and name the databases relative
// to it: under Wine the host's driver knows no drive letters.
bool prepare(const QTemporaryDir& dir, const QString& library)
{
    const auto copy = [&dir](const QString& from, const QString& to) {
        return QFile::copy(fixture(from), dir.filePath(to)) &&
               QFile::setPermissions(dir.filePath(to), QFile::ReadOwner | QFile::WriteOwner);
    };
    // Damaged: the first two pages of a database, the header without the catalog behind it.
    const QByteArray whole = readBytes(fixture(QStringLiteral("dates-jet4.mdb")));
    return dir.isValid() && copy(QStringLiteral("dates-jet4.mdb"), QStringLiteral("dates-jet4.mdb")) &&
           copy(QStringLiteral("access-corpus/mdb-reader/V2003_with-password.mdb"),
                QStringLiteral("mit-kennwort.mdb")) &&
           writeBytes(dir.filePath(QStringLiteral("beschaedigt.mdb")), whole.left(2 * 4096)) &&
           QDir(dir.path()).mkdir(QStringLiteral("Sicherung")) &&
           QDir(dir.path()).mkdir(QStringLiteral("odbc")) &&
           writeBytes(dir.filePath(QStringLiteral("odbc/odbcinst.ini")),
                      '[' + kMdb.toUtf8() + "]\nDriver=" + library.toUtf8() + '\n');
}

// driver_chain_child in folder, started at once and read when asked.
class Child {
public:
    Child(const QTemporaryDir& dir, const QStringList& arguments)
    {
        m_process.setWorkingDirectory(dir.path());
        m_process.start(besideTest(KMB_DRIVER_CHAIN_CHILD), arguments);
    }

    QStringList lines()
    {
        if (!m_process.waitForFinished(1200000) || m_process.exitCode() != 0)
            return {QStringLiteral("child failed: ") + m_process.errorString() +
                    QString::fromUtf8(m_process.readAllStandardError())};
        QStringList lines = QString::fromUtf8(m_process.readAllStandardOutput())
                                .remove(QLatin1Char('\r'))
                                .split(QLatin1Char('\n'));
        lines.removeLast();
        return lines;
    }

private:
    QProcess m_process;
};

} // namespace

class TestHelper32 : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void opensThroughThe32BitHelperAsThe64BitDriverWould();
};

void TestHelper32::initTestCase()
{
    if (!underWine())
        QSKIP("private driver registrations (ODBCSYSINI) need unixODBC: Wine");
    if (!QFile::exists(fixture(QStringLiteral("dates-jet4.mdb"))) ||
        !QFile::exists(fixture(QStringLiteral("access-corpus/mdb-reader/V2003_with-password.mdb"))))
        QSKIP("fixtures missing: dates-jet4.mdb, access-corpus/mdb-reader/V2003_with-password.mdb");
    // No skip: a machine without them cannot say whether the helper works.
    QVERIFY2(QFile::exists(QStringLiteral(KMB_MDB_DRIVER_32)),
             "the 32-bit MDB Tools ODBC driver is not installed (odbc-mdbtools:i386, which "
             "scripts/build-windows installs): " KMB_MDB_DRIVER_32);
    QVERIFY2(QFile::exists(QStringLiteral(KMB_MDB_DRIVER)),
             "the MDB Tools ODBC driver is not installed: " KMB_MDB_DRIVER);
}

void TestHelper32::opensThroughThe32BitHelperAsThe64BitDriverWould()
{
    QTemporaryDir only32Bit;
    QTemporaryDir only64Bit;
    QVERIFY(prepare(only32Bit, QStringLiteral(KMB_MDB_DRIVER_32)));
    QVERIFY(prepare(only64Bit, QStringLiteral(KMB_MDB_DRIVER)));
    const QString helperFolder = besideTest(KMB_HELPER32_DIR);
    // A good database, a wrong password that the connection text must brace, and a damaged
    // file. MDB Tools checks no password: the database opens all the same, which shows that the
    // text came through the pipe whole.
    const QStringList texts = {
        connectionText(QStringLiteral("dates-jet4.mdb"), QString()),
        connectionText(QStringLiteral("mit-kennwort.mdb"), QStringLiteral("falsch; x")),
        connectionText(QStringLiteral("beschaedigt.mdb"), QString()),
    };

    // The whole backup as the program makes it, through the driver order down to the 32-bit
    // helper, since the 64-bit one cannot load the driver; and the 32-bit helper's answers beside
    // those of the ODBC session with the 64-bit driver in this process.
    Child backup(only32Bit, {QStringLiteral("job"), helperFolder, helperFolder,
                             QStringLiteral("dates-jet4.mdb")});
    Child helper(only32Bit, QStringList{QStringLiteral("helper"), helperFolder,
                                        HelperConnections::helper32Program()} +
                                texts);
    Child inProcess(only64Bit, QStringList{QStringLiteral("session")} + texts);

    const QStringList backupLines = backup.lines();
    QVERIFY2(backupLines == QStringList{QString()},
             qPrintable("the 32-bit helper did not open the database: " + backupLines.join(' ') +
                        " (a machine that runs no 32-bit programs needs qemu-i386 registered "
                        "with binfmt_misc, as scripts/test-windows does)"));
    QVERIFY(readBytes(only32Bit.filePath(QStringLiteral("Sicherung/dates-jet4_07_00.mdb"))) ==
            readBytes(only32Bit.filePath(QStringLiteral("dates-jet4.mdb"))));

    const QStringList expected = inProcess.lines();
    QCOMPARE(expected.size(), 10);
    QCOMPARE(expected.at(2), QStringLiteral("ok"));
    QCOMPARE(expected.at(4), QStringLiteral("ok"));
    QVERIFY2(expected.at(6) != QStringLiteral("ok"), qPrintable(expected.join('\n')));
    QCOMPARE(helper.lines(), expected);
}

QTEST_GUILESS_MAIN(TestHelper32)
#include "TestHelper32.moc"
