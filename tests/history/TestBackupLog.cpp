#include "support/TestFiles.h"
#include "core/Clock.h"
#include "core/Windows1252.h"
#include "history/BackupLog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray kHeader = "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Gr\xF6\xDF" "e (Bytes);Dauer (s);Fehlertext\r\n";

BackupLogEntry scheduled(int hour, QString error = {})
{
    BackupLogEntry entry;
    entry.started = wallClock(QDate(2026, 12, 16), QTime(hour, 0, 1));
    entry.slot = QTime(hour, 0);
    entry.error = std::move(error);
    if (entry.error.isEmpty()) {
        entry.backupPath = QStringLiteral("/sicherung/daten_%1_00.mdb").arg(hour, 2, 10, QLatin1Char('0'));
        entry.backupSize = 4096;
    }
    entry.durationMs = 300;
    return entry;
}

// A log of exactly `size` bytes: the header, then filler lines.
QByteArray logOfSize(qint64 size)
{
    QByteArray content = kHeader;
    const QByteArray filler = BackupLog::entryLine(scheduled(7));
    while (content.size() + filler.size() + 2 <= size)
        content += filler;
    content += QByteArray(size - content.size() - 2, 'x') + "\r\n";
    return content;
}

} // namespace

#define VERIFY_SUCCEEDS(outcome)                                                                   \
    do {                                                                                           \
        const MaybeFailure failure_ = (outcome);                                                   \
        QVERIFY2(!failure_, failure_ ? qPrintable(failure_->message()) : "");                      \
    } while (false)

Q_DECLARE_METATYPE(BackupLogEntry)

class TestBackupLog : public QObject {
    Q_OBJECT

private slots:
    void entryLine_data();
    void entryLine();
    void firstJobWritesTheHeaderAndLaterJobsAppend();
    void tornLastLineStaysApart();
    void rotation_data();
    void rotation();
    void writeFailureIsReported_data();
    void writeFailureIsReported();
};

void TestBackupLog::entryLine_data()
{
    QTest::addColumn<BackupLogEntry>("entry");
    QTest::addColumn<QByteArray>("line");

    BackupLogEntry entry = scheduled(10);
    entry.durationMs = 1234;
    QTest::newRow("scheduled success")
        << entry << QByteArray("16.12.2026 10:00:01;geplant;10:00;OK;/sicherung/daten_10_00.mdb;4096;1,2;\r\n");

    entry = scheduled(11, QStringLiteral("Fehler: Zugriff verweigert in Zeile 330"));
    entry.durationMs = 49;
    QTest::newRow("scheduled failure")
        << entry << QByteArray("16.12.2026 11:00:01;geplant;11:00;Fehler;;;0,0;Fehler: Zugriff verweigert in Zeile 330\r\n");

    entry = scheduled(10);
    entry.slot.reset();
    entry.started = wallClock(QDate(2027, 1, 2), QTime(9, 7, 5));
    entry.backupSize = 3221225472; // beyond 32 bits
    entry.durationMs = 61250;
    QTest::newRow("manual success")
        << entry << QByteArray("02.01.2027 09:07:05;manuell;;OK;/sicherung/daten_10_00.mdb;3221225472;61,3;\r\n");

    entry = scheduled(12);
    entry.backupPath = QStringLiteral("/daten/Kunden;Ä\"neu\"_12_00.mdb");
    entry.durationMs = 50;
    QTest::newRow("path with separator, umlaut and quotes")
        << entry << QByteArray("16.12.2026 12:00:01;geplant;12:00;OK;\"/daten/Kunden;\xC4\"\"neu\"\"_12_00.mdb\";4096;0,1;\r\n");

    entry = scheduled(13, QStringLiteral("Fehler: Treiber meldet\r\n\"Datei gesperrt\"; bitte später in Zeile 110"));
    QTest::newRow("failure text with line break, quotes and separator")
        << entry << QByteArray("16.12.2026 13:00:01;geplant;13:00;Fehler;;;0,3;\"Fehler: Treiber meldet\r\n"
                               "\"\"Datei gesperrt\"\"; bitte sp\xE4ter in Zeile 110\"\r\n");

    entry = scheduled(14);
    entry.backupPath = QStringLiteral("/daten/Łódź €") + QString::fromUcs4(U"\U0001F4BE") + QStringLiteral(".mdb");
    QTest::newRow("characters Windows-1252 lacks become ?")
        << entry << QByteArray("16.12.2026 14:00:01;geplant;14:00;OK;/daten/?\xF3" "d? \x80?.mdb;4096;0,3;\r\n");
}

void TestBackupLog::entryLine()
{
    QFETCH(BackupLogEntry, entry);
    QFETCH(QByteArray, line);
    QCOMPARE(BackupLog::entryLine(entry), line);
}

void TestBackupLog::firstJobWritesTheHeaderAndLaterJobsAppend()
{
    QTemporaryDir dir;
    const BackupLog log(dir.path());
    QCOMPARE(log.path(), dir.path() + QDir::separator() + QStringLiteral("BCK_Backup.log"));
    QCOMPARE(BackupLog::headerLine(), kHeader);

    const QList<BackupLogEntry> entries = {scheduled(7), scheduled(8, QStringLiteral("Fehler: x in Zeile 40")),
                                           scheduled(9)};
    QByteArray expected = kHeader;
    for (const BackupLogEntry& entry : entries) {
        VERIFY_SUCCEEDS(log.append(entry));
        expected += BackupLog::entryLine(entry);
        QCOMPARE(readBytes(log.path()), expected);
    }
    QVERIFY(!QFile::exists(log.olderPath()));
}

void TestBackupLog::tornLastLineStaysApart()
{
    QTemporaryDir dir;
    const BackupLog log(dir.path());
    const QByteArray torn = kHeader + "16.12.2026 07:00:01;gepl";
    QVERIFY(writeBytes(log.path(), torn));

    VERIFY_SUCCEEDS(log.append(scheduled(8)));
    VERIFY_SUCCEEDS(log.append(scheduled(9)));
    QCOMPARE(readBytes(log.path()),
             torn + "\r\n" + BackupLog::entryLine(scheduled(8)) + BackupLog::entryLine(scheduled(9)));
}

void TestBackupLog::rotation_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("olderExists");
    QTest::addColumn<bool>("rotates");
    QTest::newRow("just below 1 MiB") << BackupLog::kRotateAtBytes - 1 << false << false;
    QTest::newRow("at 1 MiB") << BackupLog::kRotateAtBytes << false << true;
    QTest::newRow("past 1 MiB, older log replaced") << BackupLog::kRotateAtBytes + 700 << true << true;
}

void TestBackupLog::rotation()
{
    QFETCH(qint64, size);
    QFETCH(bool, olderExists);
    QFETCH(bool, rotates);
    QTemporaryDir dir;
    const BackupLog log(dir.path());
    const QByteArray full = logOfSize(size);
    QCOMPARE(full.size(), size);
    QVERIFY(writeBytes(log.path(), full));
    if (olderExists)
        QVERIFY(writeBytes(log.olderPath(), "alt\r\n"));

    VERIFY_SUCCEEDS(log.append(scheduled(10)));

    const QByteArray line = BackupLog::entryLine(scheduled(10));
    if (rotates) {
        QCOMPARE(readBytes(log.olderPath()), full);
        QCOMPARE(readBytes(log.path()), kHeader + line);
    } else {
        QCOMPARE(readBytes(log.path()), full + line);
        QVERIFY(!QFile::exists(log.olderPath()));
    }
}

void TestBackupLog::writeFailureIsReported_data()
{
    QTest::addColumn<QString>("programFolder");
    QTest::addColumn<QString>("inTheWay");
    QTest::newRow("program folder missing") << QStringLiteral("fehlt") << QString();
    QTest::newRow("a folder in the log's place") << QString() << QStringLiteral("BCK_Backup.log");
}

void TestBackupLog::writeFailureIsReported()
{
    QFETCH(QString, programFolder);
    QFETCH(QString, inTheWay);
    QTemporaryDir dir;
    if (!inTheWay.isEmpty())
        QVERIFY(QDir(dir.path()).mkdir(inTheWay));
    const BackupLog log(programFolder.isEmpty() ? dir.path() : dir.filePath(programFolder));

    const MaybeFailure failure = log.append(scheduled(10));
    QVERIFY(failure);
    QVERIFY(failure->number != 0);
    QVERIFY(!failure->description.isEmpty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             inTheWay.isEmpty() ? QStringList() : QStringList{inTheWay});
}

QTEST_GUILESS_MAIN(TestBackupLog)
#include "TestBackupLog.moc"
