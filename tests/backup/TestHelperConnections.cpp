#include "backup/HelperConnections.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr qint32 kGenericFailure = -2147467259;

// "ok", or the failure as the user would see it.
QString outcome(const MaybeFailure& failure)
{
    // A fixed "ok" lets QCOMPARE print the failure's own text when a call that should succeed does
    // not.
    return failure ? failure->message() : QStringLiteral("ok");
}

const QString kHelper = HelperConnections::ownBitnessProgram();

QString helperSays(const QString& what)
{
    // The two-argument arg() fills both places in one pass, so a percent sign in either text is
    // not taken for another place marker.
    return QStringLiteral("Das Hilfsprogramm „%1“ %2").arg(kHelper, what);
}

// A folder with the stand-in helper under the real helper's name, behaving as mode says.
class FakeHelperFolder {
public:
    explicit FakeHelperFolder(const QByteArray& mode, const QByteArray& state = "HY000")
    {
        const QString helper = m_dir.filePath(kHelper);
        // A constructor returns nothing, so the outcome waits in m_ready, and the tests check
        // ready() before they start the helper.
        m_ready = QFile::copy(QStringLiteral(KMB_FAKE_HELPER), helper) &&
                  QFile::setPermissions(helper, QFile::ReadOwner | QFile::WriteOwner |
                                                       QFile::ExeOwner);
        // The helper inherits the environment: this is how the stand-in learns its part.
        qputenv("KMB_FAKE_HELPER", mode);
        // Both variables belong to the whole process and stay set. The latest FakeHelperFolder
        // decides for helpers started after it, so two at a time would share one role.
        qputenv("KMB_FAKE_STATE", state);
    }
    bool ready() const { return m_ready; }
    QString path() const { return m_dir.path(); }

private:
    // Deleted with its contents on destruction. The tests declare the folder before the
    // connections, so the connections are destroyed first and their program file after them.
    QTemporaryDir m_dir;
    bool m_ready = false;
};

} // namespace

class TestHelperConnections : public QObject {
    Q_OBJECT

private slots:
    void missingHelper();
    void textsTravelWhole_data();
    void textsTravelWhole();
    void helperGoneWrong_data();
    void helperGoneWrong();
};

void TestHelperConnections::missingHelper()
{
    QTemporaryDir empty;
    HelperConnections connections(empty.path(), kHelper);
    const MaybeFailure failure = connections.create();
    QVERIFY(failure);
    QCOMPARE(failure->number, 2);
    QCOMPARE(failure->description, helperSays(QStringLiteral("fehlt im Programmordner.")));
    // With no helper started, the later calls fail too, release included. In helperGoneWrong,
    // release succeeds even in the rows where create failed.
    QVERIFY(connections.open(QStringLiteral("DRIVER={x}")));
    QVERIFY(connections.close());
    QVERIFY(connections.release());
}

// The stand-in sends back what it received, with the number of its arguments: the connection
// text arrives whole through the pipe, and none of it on the command line.
void TestHelperConnections::textsTravelWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("noDriver");

    QTest::newRow("braces, semicolons, umlauts")
        << QStringLiteral("DRIVER={Microsoft Access Driver (*.mdb)}; Pwd={ge}}heim; x};"
                          "DBQ=C:\\Daten\\Übersicht äöüß €.mdb")
        << QByteArray("08001") << false;
    QTest::newRow("line breaks") << QStringLiteral("eins\nzwei\r\ndrei\n") << QByteArray("HY000")
                                 << false;
    // 200004 characters, more than a pipe usually holds at once; "Ende" shows that the tail
    // arrived as well.
    QTest::newRow("long") << QString(200000, QLatin1Char('x')) + QStringLiteral("Ende")
                          << QByteArray("HY000") << false;
    QTest::newRow("empty, no driver (Windows)") << QString() << QByteArray("IM002") << true;
    QTest::newRow("no driver (unixODBC)")
        << QStringLiteral("[unixODBC][Driver Manager]Can't open lib 'Microsoft Access Driver "
                          "(*.mdb)' : file not found")
        << QByteArray("01000") << true;
    // Same state 01000 as the row above but the opposite result, so for this state the text has to
    // decide whether a driver was missing.
    QTest::newRow("other unixODBC warning")
        << QStringLiteral("[unixODBC][Driver Manager]Driver's SQLSetConnectAttr failed")
        << QByteArray("01000") << false;
}

void TestHelperConnections::textsTravelWhole()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, state);
    QFETCH(bool, noDriver);

    FakeHelperFolder folder("echo", state);
    QVERIFY(folder.ready());
    HelperConnections connections(folder.path(), kHelper);
    QCOMPARE(outcome(connections.create()), QStringLiteral("ok"));
    const MaybeFailure echoed = connections.open(text);
    QVERIFY(echoed);
    QCOMPARE(echoed->number, 1000);
    QCOMPARE(echoed->description, text);
    QCOMPARE(connections.openFoundNoDriver(), noDriver);
    QCOMPARE(outcome(connections.release()), QStringLiteral("ok"));
}

// Whatever becomes of the helper, every call returns with a failure, the helper does not
// outlive it, and release finds nothing left to do. Only an open without any answer is the
// driver's: the job then stops waiting for the database.
void TestHelperConnections::helperGoneWrong_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("failsAtCreate");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("unanswered");

    QTest::newRow("killed while opening")
        << QByteArray("killed") << false << helperSays(QStringLiteral("wurde unerwartet beendet."))
        << false;
    QTest::newRow("dies in the middle of its answer")
        << QByteArray("half") << false << helperSays(QStringLiteral("wurde unerwartet beendet."))
        << false;
    QTest::newRow("never answers the open")
        << QByteArray("stalls") << false
        << QStringLiteral("Der Access-ODBC-Treiber hat nicht innerhalb von 2 Sekunden "
                          "geantwortet und wurde beendet.")
        << true;
    QTest::newRow("answers nonsense")
        << QByteArray("garbage") << false
        << helperSays(QStringLiteral("hat unverständlich geantwortet und wurde beendet.")) << false;
    QTest::newRow("another program under the name")
        << QByteArray("stranger") << true
        << helperSays(QStringLiteral("passt nicht zu diesem Programm und wurde beendet.")) << false;
    QTest::newRow("never greets")
        << QByteArray("mute") << true
        << helperSays(QStringLiteral("hat nicht rechtzeitig geantwortet und wurde beendet."))
        << false;
}

void TestHelperConnections::helperGoneWrong()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, failsAtCreate);
    QFETCH(QString, description);
    QFETCH(bool, unanswered);

    FakeHelperFolder folder(mode);
    QVERIFY(folder.ready());
    // The 2000 ms return in the "2 Sekunden" of the stalled row's description and in the
    // openUnansweredAfter check below; change all three together.
    HelperConnections connections(folder.path(), kHelper, 2000);
    const Failure expected{kGenericFailure, description};

    const MaybeFailure created = connections.create();
    if (failsAtCreate) {
        QCOMPARE(outcome(created), expected.message());
    } else {
        QCOMPARE(outcome(created), QStringLiteral("ok"));
        QCOMPARE(outcome(connections.open(QStringLiteral("DRIVER={x}; Pwd=geheim;DBQ=a.mdb"))),
                 expected.message());
        QVERIFY(!connections.openFoundNoDriver());
        QCOMPARE(connections.openUnansweredAfter(),
                 unanswered ? std::optional(std::chrono::milliseconds(2000)) : std::nullopt);
        // Close repeats the failure that open reported, so the cause is not lost once the helper
        // is gone.
        QCOMPARE(outcome(connections.close()), expected.message());
    }
    QCOMPARE(outcome(connections.release()), QStringLiteral("ok"));
    QVERIFY(connections.close());
    // Release also clears the waiting time: in the stalled row it goes from 2000 ms back to
    // nullopt.
    QCOMPARE(connections.openUnansweredAfter(), std::nullopt);
}

QTEST_GUILESS_MAIN(TestHelperConnections)
#include "TestHelperConnections.moc"
