/*
 * Tests how DriverChainConnections looks for an ODBC driver over two driver managers, its own and
 * a helper. Two fakes take the managers' places and log their calls: a test sets which drivers
 * they have and how they fail, takes the chain through create, open and release, with a close
 * where the case needs one, and compares both logs with the expected order. The tables cover a
 * driver found, a database fault, no driver and no answer. The last test runs a whole BackupJob
 * over the chain and looks at the message it returns.
 */
#include "BackupFakes.h"

#include "backup/BackupJob.h"
#include "backup/DriverChainConnections.h"
#include "settings/Settings.h"

#include <QTest>

namespace {

const QString kMdb = QStringLiteral("Microsoft Access Driver (*.mdb)");
const QString kAccdb = QStringLiteral("Microsoft Access Driver (*.mdb, *.accdb)");
const QString kNoDriver = QStringLiteral("Kein Access-ODBC-Treiber gefunden. ");

// A driver manager that has the drivers named in `drivers`: an open that names one of them
// succeeds, or fails with `fault` as a database that does not open, or gives no answer when
// `hangs`; any other name is a missing driver. Records its calls, opens by the driver they
// named.
class FakeDriverManager final : public DriverConnections {
public:
    QStringList drivers;
    QString fault;
    // Empty lets create succeed, as an empty `fault` lets the open of a known driver succeed.
    QString createFailure;
    bool hangs = false;
    QStringList calls;
    // Holds one full connection text for each open, failed ones included, so texts.at(1) belongs
    // to the second open and not to calls.at(1).
    QStringList texts;

    MaybeFailure create() override
    {
        calls.append(QStringLiteral("create"));
        // Only the open state is reset here; the two flags about the last open keep their values
        // until the next open.
        m_open = false;
        if (!createFailure.isEmpty())
            return Failure{kNumber, createFailure};
        return std::nullopt;
    }
    MaybeFailure open(const QString& connectionText) override
    {
        // Cuts out the name between the braces. In "DRIVER={Anderer}; Pwd=" the opening brace is
        // at index 7, so start is 8; the closing one is at 15, and mid(8, 7) gives "Anderer".
        const qsizetype start = connectionText.indexOf(QLatin1Char('{')) + 1;
        const QString driver = connectionText.mid(start, connectionText.indexOf('}') - start);
        calls.append(QStringLiteral("open ") + driver);
        texts.append(connectionText);
        // Both flags are set before the first return, so they describe this open on whichever way
        // it ends. A missing driver goes before `hangs`: only a driver that is there can leave an
        // open unanswered.
        m_noDriver = !drivers.contains(driver);
        m_unanswered = !m_noDriver && hangs;
        if (m_noDriver)
            return Failure{kNumber, QStringLiteral("kein Treiber ") + driver};
        if (m_unanswered)
            return Failure{kNumber, QStringLiteral("keine Antwort von ") + driver};
        if (!fault.isEmpty())
            return Failure{kNumber, fault};
        // Reached only with a known driver, no hang and no fault; after any other open the next
        // close fails, unless an earlier open still stands.
        m_open = true;
        return std::nullopt;
    }
    MaybeFailure close() override
    {
        // Logged before the state is checked, so a close that is refused also appears in the
        // expected call lists.
        calls.append(QStringLiteral("close"));
        if (!m_open)
            return Failure{kNumber, QStringLiteral("geschlossen")};
        m_open = false;
        return std::nullopt;
    }
    MaybeFailure release() override
    {
        calls.append(QStringLiteral("release"));
        return std::nullopt;
    }
    bool openFoundNoDriver() const override { return m_noDriver; }
    std::optional<std::chrono::milliseconds> openUnansweredAfter() const override
    {
        if (!m_unanswered)
            return std::nullopt;
        // Converts to the 60000 ms that unansweredOpenEndsTheSearch expects back from the chain.
        return std::chrono::seconds(60);
    }

private:
    // One number for all failures of the fake. It has to differ from 0, since findsADriver checks
    // that the chain's failure has a number other than 0.
    static constexpr qint32 kNumber = -2147467259;
    bool m_open = false;
    bool m_noDriver = false;
    bool m_unanswered = false;
};

// The password part stays empty, as "Pwd=;". The fakes read nothing but the driver name, so the
// database path need not exist.
QString textFor(const QString& driver)
{
    return QStringLiteral("DRIVER={%1}; Pwd=;DBQ=C:\\Daten\\km.mdb").arg(driver);
}

} // namespace

class TestDriverChain : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test; a slot with the suffix _data fills the table for
    // the test of the same name, which then runs once per row.
    void findsADriver_data();
    void findsADriver();
    void unansweredOpenEndsTheSearch_data();
    void unansweredOpenEndsTheSearch();
    void noDriverIsReportedAtTheCloseStep();
};

void TestDriverChain::findsADriver_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QStringList>("ownDrivers");
    QTest::addColumn<QStringList>("helperDrivers");
    QTest::addColumn<QString>("helperCreateFailure");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("opened"); // "ok", the failure, or "(kein Treiber) <helper note>"
    QTest::addColumn<QStringList>("ownCalls");
    QTest::addColumn<QStringList>("helperCalls");

    const QStringList mdb{kMdb};
    const QStringList accdb{kAccdb};
    const QStringList none;
    // The chain's own calls when the first name has a driver. The close comes from the test, which
    // calls it after each open, also after a failed one.
    const QStringList opensHere{"create", "open " + kMdb, "close", "release"};
    const QStringList opensNewer{"create", "open " + kMdb, "open " + kAccdb, "close", "release"};
    // No close here: once the helper has been created and asked, the close goes to the helper.
    const QStringList triesBoth{"create", "open " + kMdb, "open " + kAccdb, "release"};
    const QStringList helperOpens{"create", "open " + kMdb, "close", "release"};
    const QString wrongPassword = QStringLiteral("Kein gültiges Kennwort.");

    // The helper has a driver too in this row, yet its list stays empty: it must not even be
    // created while the own manager finds one.
    QTest::newRow("first name here") << kMdb << mdb << mdb << "" << "" << "ok" << opensHere
                                     << none;
    QTest::newRow("newer name here") << kMdb << accdb << mdb << "" << "" << "ok" << opensNewer
                                     << none;
    QTest::newRow("only the helper") << kMdb << none << mdb << "" << "" << "ok" << triesBoth
                                     << helperOpens;
    // Both names have a driver, but a fault of the database is final: a second open in the log
    // would mean that the chain took the fault for a missing driver.
    QTest::newRow("database fault at the first name")
        << kMdb << QStringList{kMdb, kAccdb} << mdb << "" << wrongPassword << wrongPassword
        << opensHere << none;
    QTest::newRow("database fault at the newer name")
        << kMdb << accdb << mdb << "" << wrongPassword << wrongPassword << opensNewer << none;
    QTest::newRow("database fault in the helper")
        << kMdb << none << mdb << "" << wrongPassword << wrongPassword << triesBoth
        << helperOpens;
    // The helper's list is the same as for a success, since the fake also logs an open that finds
    // no driver and the close that then fails. The helper is asked for the first name only.
    QTest::newRow("no driver anywhere")
        << kMdb << none << none << "" << "" << "(kein Treiber)" << triesBoth << helperOpens;
    // A helper that could not be created gets no further call, so close goes back to the own
    // manager, and the helper's reason must end the message.
    QTest::newRow("no driver, helper missing")
        << kMdb << none << mdb << "Das Hilfsprogramm fehlt." << ""
        << "(kein Treiber) Das Hilfsprogramm fehlt."
        << QStringList{"create", "open " + kMdb, "open " + kAccdb, "close", "release"}
        << QStringList{"create"};
    // The newer name stands in only for the first Access name. With "Anderer" each side gets a
    // single open, under just that name.
    QTest::newRow("another driver named: no newer name for it")
        << "Anderer" << none << QStringList{"Anderer"} << "" << "" << "ok"
        << QStringList{"create", "open Anderer", "release"}
        << QStringList{"create", "open Anderer", "close", "release"};
}

void TestDriverChain::findsADriver()
{
    QFETCH(QString, driver);
    QFETCH(QStringList, ownDrivers);
    QFETCH(QStringList, helperDrivers);
    QFETCH(QString, helperCreateFailure);
    QFETCH(QString, fault);
    QFETCH(QString, opened);
    QFETCH(QStringList, ownCalls);
    QFETCH(QStringList, helperCalls);

    FakeDriverManager own;
    own.drivers = ownDrivers;
    own.fault = fault;
    FakeDriverManager helper;
    helper.drivers = helperDrivers;
    helper.fault = fault;
    helper.createFailure = helperCreateFailure;
    DriverChainConnections chain(own, helper);

    // An empty MaybeFailure means success, so the negated checks expect the call to work and the
    // plain ones expect it to fail.
    QVERIFY(!chain.create());
    const MaybeFailure failure = chain.open(textFor(driver));
    const QString opening = QStringLiteral("(kein Treiber)");
    if (opened == QLatin1String("ok")) {
        QVERIFY2(!failure, failure ? qPrintable(failure->description) : "");
        QVERIFY(!chain.close());
    } else if (opened.startsWith(opening)) {
        QVERIFY(failure);
        QVERIFY2(failure->description.startsWith(kNoDriver), qPrintable(failure->description));
        QVERIFY(failure->number != 0);
        // For "(kein Treiber) Das Hilfsprogramm fehlt." the note keeps its leading blank, so the
        // check for the ending also covers the gap before the helper's text. An empty note means
        // the message must not mention the helper at all.
        const QString note = opened.mid(opening.size());
        if (note.isEmpty())
            QVERIFY(!failure->description.contains(QStringLiteral("Hilfsprogramm")));
        else
            QVERIFY2(failure->description.endsWith(note), qPrintable(failure->description));
#ifdef _WIN32
        QVERIFY(failure->description.contains(QStringLiteral("Microsoft Access Database Engine")));
#endif
        QVERIFY(chain.close());
    } else {
        QVERIFY(failure);
        QCOMPARE(failure->description, opened);
        QVERIFY(chain.close());
    }
    // Release must succeed after a failed open as well. The logs are compared only after it, when
    // they are complete.
    QVERIFY(!chain.release());
    QCOMPARE(own.calls, ownCalls);
    QCOMPARE(helper.calls, helperCalls);
}

// A driver that gave no answer was ended: the chain tries no other, and says so to the job.
void TestDriverChain::unansweredOpenEndsTheSearch_data()
{
    QTest::addColumn<QStringList>("ownDrivers");
    QTest::addColumn<QString>("answer"); // the failure the chain passes on
    QTest::addColumn<QStringList>("ownCalls");
    QTest::addColumn<QStringList>("helperCalls");

    QTest::newRow("own bitness, first name")
        << QStringList{kMdb, kAccdb} << "keine Antwort von " + kMdb
        << QStringList{"create", "open " + kMdb, "release"} << QStringList();
    // The own manager lacks the first name, which is a missing driver and lets the search go on;
    // the newer name is there and hangs, which ends it before the helper.
    QTest::newRow("own bitness, newer name")
        << QStringList{kAccdb} << "keine Antwort von " + kAccdb
        << QStringList{"create", "open " + kMdb, "open " + kAccdb, "release"} << QStringList();
    QTest::newRow("32-bit helper")
        << QStringList() << "keine Antwort von " + kMdb
        << QStringList{"create", "open " + kMdb, "open " + kAccdb, "release"}
        << QStringList{"create", "open " + kMdb, "release"};
}

void TestDriverChain::unansweredOpenEndsTheSearch()
{
    QFETCH(QStringList, ownDrivers);
    QFETCH(QString, answer);
    QFETCH(QStringList, ownCalls);
    QFETCH(QStringList, helperCalls);

    FakeDriverManager own;
    own.drivers = ownDrivers;
    own.hangs = true;
    FakeDriverManager helper;
    // The helper has a driver that hangs in all rows, so a search that wrongly went on to it would
    // show in its log.
    helper.drivers = QStringList{kMdb};
    helper.hangs = true;
    DriverChainConnections chain(own, helper);

    QVERIFY(!chain.create());
    QCOMPARE(chain.openUnansweredAfter(), std::nullopt);
    const MaybeFailure failure = chain.open(textFor(kMdb));
    QVERIFY(failure);
    QCOMPARE(failure->description, answer);
    QCOMPARE(chain.openUnansweredAfter(), std::optional(std::chrono::milliseconds(60000)));
    QVERIFY(!chain.release());
    // The fake keeps its flag after release, so the chain itself has to forget the unanswered
    // open.
    QCOMPARE(chain.openUnansweredAfter(), std::nullopt);
    QCOMPARE(own.calls, ownCalls);
    QCOMPARE(helper.calls, helperCalls);
}

// As with any failed open, the close after it fails too, and the job reports the close step
// with the text of the failed open; the helper is asked in both attempts, the second time with
// the password.
void TestDriverChain::noDriverIsReportedAtTheCloseStep()
{
    // Neither manager has any driver, so both attempts of the job end without one.
    FakeDriverManager own;
    FakeDriverManager helper;
    DriverChainConnections chain(own, helper);
    Settings settings{QStringLiteral("C:\\Daten\\km.mdb"), QStringLiteral("C:\\Sicherung\\"),
                      "07:00", "18:00", QStringLiteral("vorher.mdb")};
    FakePasswordSource passwords(QStringLiteral("geheim"));
    RecordingLastBackupField field;
    FakeFileCheck fileCheck;
    FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));

    const QString result = BackupJob(settings, chain, fileCheck, passwords, field, clock).RunBackup();

    QVERIFY2(result.startsWith(QStringLiteral("Fehler: ") + kNoDriver), qPrintable(result));
    // The text comes from the failed open, while the line number is that of the close step.
    QVERIFY2(result.endsWith(QStringLiteral(" in Zeile 120")), qPrintable(result));
    const QStringList attempt{"create", "open " + kMdb, "close", "release"};
    QCOMPARE(helper.calls, attempt + attempt);
    // Index 1 is the helper's second open, the one that carries the password from the source
    // above.
    QVERIFY(helper.texts.at(1).contains(QStringLiteral("Pwd=geheim;")));
    // Two attempts, but a single entry, and that one empty.
    QCOMPARE(field.texts, QStringList{QString()});
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestDriverChain)
#include "TestDriverChain.moc"
