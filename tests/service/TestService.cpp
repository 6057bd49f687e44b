/*
 * Tests how several instances share the backup hours of one database, and how the program without
 * a window keeps its schedule. The first tests use HourClaim, ServicePresence and ServiceNotice
 * directly on files in a temporary folder; the later ones go through BackupService and
 * HeadlessProgram and compare the hour files, the log lines and the printed lines. Clock,
 * connections, passwords and file check are fakes, so the schedule moves only when a test sets the
 * clock and calls tick(). Claims are also tested against a real second process, because a killed
 * holder cannot be imitated within one process.
 */
#include "backup/BackupFakes.h"
#include "support/TestFiles.h"
#include "core/Clock.h"
#include "history/BackupLog.h"
#include "history/BackupLogReader.h"
#include "service/BackupService.h"
#include "service/HeadlessProgram.h"
#include "service/HourClaim.h"
#include "service/ServicePresence.h"
#include "service/SharedStateFile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <future>
#include <thread>

namespace {

const QDate kToday(2026, 12, 16);
// Built from kToday, so it has to stay below it: constants of one source file are initialized in
// the order they are written.
const QDateTime kSeven = wallClock(kToday, QTime(7, 0));
const BackupHolder kOffice{QStringLiteral("BUERO"), QStringLiteral("Programm"), 11};
// Has to agree with the text in record(), because tests compare a holder read back from a claim
// file with this constant.
const BackupHolder kServer{QStringLiteral("SERVER"), QStringLiteral("Dienst"), 22};

QByteArray record(const QString& slot, const QString& state)
{
    // A claim file as SERVER would leave it, with the hour and the state open. The claim is
    // expected to read these keys, so they follow its file format.
    return QStringLiteral("Stunde=%1\nRechner=SERVER\nArt=Dienst\nProzess=22\nStand=%2\n")
        .arg(slot, state)
        .toUtf8();
}

QString lineOf(const QByteArray& content, const QString& key)
{
    for (const QString& line : QString::fromUtf8(content).split(QLatin1Char('\n'))) {
        // The equals sign belongs to the comparison, so a longer key with the same beginning does
        // not match. For "Stand" and the line "Stand=OK", mid(6) returns "OK".
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1);
    }
    // Differs from an empty value, so a missing key shows up as such in a failed comparison.
    return QStringLiteral("<none>");
}

QString host()
{
    // Asks the same function as the program, so the expected texts hold on whatever computer the
    // tests run.
    return BackupHolder::thisProcess(QString()).computer;
}

// A program folder with its settings, a database and a backup folder.
struct Office {
    QTemporaryDir dir;
    QString database;
    QString backups;

    explicit Office(const QString& von = QStringLiteral("07:00"))
    {
        // Native separators, as the settings window stores them: the backup's name is what
        // follows the database path's last one.
        database = QDir::toNativeSeparators(dir.filePath(QStringLiteral("daten.mdb")));
        // Ends with a separator, since the tests append file names to it directly.
        backups = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        QDir(dir.path()).mkdir(QStringLiteral("Backup"));
        // The size matters: the expected log lines contain 8192 in their size field.
        writeBytes(database, QByteArray(8192, 'd'));
        writeSettings(von);
    }
    void writeSettings(const QString& von) const
    {
        // Replaces the whole file, so a test can call it again to change the start of the window.
        // The three values go in with one arg() call, so a percent sign in a path is not taken for
        // a placeholder.
        writeBytes(dir.filePath(QStringLiteral("BCK_Settings.ini")),
                   QStringLiteral("Filename=%1\r\nTargetDir=%2\r\nVon=%3\r\nBis=18:00\r\n")
                       .arg(database, backups, von)
                       .toUtf8());
    }
    QStringList logLines() const
    {
        QStringList lines = QString::fromLatin1(readBytes(dir.filePath(QStringLiteral("BCK_Backup.log"))))
                                .split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        // The first line of the log is its header. The guard is for a log that does not exist yet,
        // since removeFirst() must not be called on an empty list.
        if (!lines.isEmpty())
            lines.removeFirst();
        return lines;
    }
    QStringList hourFiles() const
    {
        // Sorted by name, which is also the order of the hours because they are written with two
        // digits. Only files directly in the backup folder count, so the generations under Archiv
        // are left out.
        return QDir(backups).entryList({QStringLiteral("daten_*.mdb")}, QDir::Files, QDir::Name);
    }
};

// The part of a log line after its start: kind, hour, result, file, size (duration dropped),
// text.
QString loggedFields(const QString& line)
{
    QStringList fields = line.split(QLatin1Char(';'));
    fields.removeFirst();
    // Counted after the start is gone: kind 0, hour 1, result 2, file 3, size 4, duration 5, text
    // 6. "start;Dienst;07:00;OK;file;8192;duration;text" becomes "Dienst;07:00;OK;file;8192;text".
    // The duration differs from run to run and could not be compared.
    fields.removeAt(5);
    return fields.join(QLatin1Char(';'));
}

// A service of its own program folder on fakes, with what it printed and how it ended.
struct Service {
    // Comes first because the program below is built with the path of its folder.
    Office office;
    FixedClock clock;
    ScriptedConnections connections;
    FakeFileCheck check;
    FakePasswordSource passwords{QString()};
    QStringList printed;
    // A list and not a flag, so that a program that reports its end twice is noticed.
    QList<int> ended;
    // Declared last, after everything it is given. The callbacks capture this, so a Service has to
    // stay where it was created.
    HeadlessProgram program{{clock, connections, passwords, office.dir.path(),
                             [this](const QString& line) { printed.append(line); },
                             [this](int status) { ended.append(status); }, &check},
                            BackupCaller::Service};

    explicit Service(const QDateTime& now) : clock(now) {}

    QStringList loggedLines() const
    {
        QStringList lines;
        for (const QString& line : office.logLines())
            lines.append(loggedFields(line));
        return lines;
    }
};

} // namespace

class TestService : public QObject {
    Q_OBJECT

private slots:
    void claimOfAnHour_data();
    void claimOfAnHour();
    void waitingForTheHolder_data();
    void waitingForTheHolder();
    void claimOfAKilledInstance();
    void secondInstanceFindsTheHourDone_data();
    void secondInstanceFindsTheHourDone();
    void presenceWhileTheServiceRuns();
    void serviceNotice_data();
    void serviceNotice();
    void serviceBacksUpTheDueHours_data();
    void serviceBacksUpTheDueHours();
    void serviceWaitsForItsSettings();
    void stopDuringABackupGivesOneLine_data();
    void stopDuringABackupGivesOneLine();
    void backupNow_data();
    void backupNow();
};

void TestService::claimOfAnHour_data()
{
    QTest::addColumn<QByteArray>("before"); // the claim file; empty: none
    QTest::addColumn<bool>("holderAlive");  // SERVER still holds its lock for 07:00
    QTest::addColumn<bool>("ours");
    QTest::addColumn<QString>("recordedBy");

    QTest::newRow("no claim yet") << QByteArray() << false << true << "BUERO";
    QTest::newRow("yesterday's hour") << record("2026-12-15 07:00", "OK") << false << true << "BUERO";
    QTest::newRow("the hour before") << record("2026-12-16 06:00", "läuft") << false << true << "BUERO";
    // A finished hour stays finished: the record alone settles it, without a live holder.
    QTest::newRow("backed up by another") << record("2026-12-16 07:00", "OK") << false << false << "SERVER";
    QTest::newRow("another failed: try again") << record("2026-12-16 07:00", "Fehler") << false << true << "BUERO";
    QTest::newRow("another still at it") << record("2026-12-16 07:00", "läuft") << true << false << "SERVER";
    // Same record as in the row above. Only the missing lock tells an instance that died from one
    // that is still working.
    QTest::newRow("another ended without finishing") << record("2026-12-16 07:00", "läuft") << false << true
                                                     << "BUERO";
    // The length is given because the content starts with a zero byte; without it the array would
    // end there and be empty. It counts 2 bytes, a space, 13 characters and the line break: 17.
    QTest::newRow("unreadable record") << QByteArray("\x00\xff Stunde=morgen\n", 17) << false << true << "BUERO";
}

void TestService::claimOfAnHour()
{
    QFETCH(QByteArray, before);
    QFETCH(bool, holderAlive);
    QFETCH(bool, ours);
    QFETCH(QString, recordedBy);

    QTemporaryDir dir;
    // No such database exists. The claim needs only the path, whose file name becomes the name of
    // the claim file.
    const QString database = QDir::toNativeSeparators(QStringLiteral("/daten/kestrel.mdb"));
    const QString claimFile = dir.filePath(QStringLiteral("kestrel.mdb.kmb-stunde"));
    // Optional, so that only the rows with a living holder have one. It stays in scope to the end
    // of the test and keeps its hold while the other claim is tried.
    std::optional<HourClaim> holder;
    if (holderAlive) {
        holder.emplace(dir.path(), database, kSeven, kServer);
        QCOMPARE(holder->take(), HourClaim::Verdict::Ours);
    }
    // Comes after the holder's take(), which writes a record of its own; the row's content then
    // replaces it.
    if (!before.isEmpty())
        QVERIFY(writeBytes(claimFile, before));

    // With a waiting time of 0 ms, take() has to decide at once, also against a holder that is
    // still at work.
    HourClaim claim(dir.path(), database, kSeven, kOffice, {std::chrono::milliseconds(0), std::chrono::milliseconds(10)});
    QCOMPARE(claim.take() == HourClaim::Verdict::Ours, ours);
    // A claim that is won puts its own computer into the record, and one that is refused leaves
    // the holder's record as it was.
    QCOMPARE(lineOf(readBytes(claimFile), QStringLiteral("Rechner")), recordedBy);
    if (ours) {
        QCOMPARE(lineOf(readBytes(claimFile), QStringLiteral("Stunde")), QStringLiteral("2026-12-16 07:00"));
        QCOMPARE(lineOf(readBytes(claimFile), QStringLiteral("Stand")), QStringLiteral("läuft"));
        // Only the instance that won the hour finishes it. The record goes from "läuft" to "OK",
        // which then turns others away for good.
        claim.finish(true);
        QCOMPARE(lineOf(readBytes(claimFile), QStringLiteral("Stand")), QStringLiteral("OK"));
    } else {
        // Compares computer, kind and process number as read from the file, not just the name.
        QCOMPARE(claim.holder(), kServer);
    }
}

void TestService::waitingForTheHolder_data()
{
    QTest::addColumn<bool>("holderSucceeds");
    QTest::addColumn<bool>("ours");
    QTest::newRow("holder backs up: none here") << true << false;
    QTest::newRow("holder fails: this one tries") << false << true;
}

void TestService::waitingForTheHolder()
{
    QFETCH(bool, holderSucceeds);
    QFETCH(bool, ours);

    QTemporaryDir dir;
    const QString database = QDir::toNativeSeparators(QStringLiteral("/daten/kestrel.mdb"));
    HourClaim holder(dir.path(), database, kSeven, kServer);
    // Taken before the thread starts, so the second claim is sure to meet an hour that is already
    // held.
    QCOMPARE(holder.take(), HourClaim::Verdict::Ours);
    // Whether the holder finishes before or while the other waits, the verdict is the same.
    std::thread finishing([&holder, holderSucceeds] {
        QThread::msleep(300);
        holder.finish(holderSucceeds);
    });
    // The 60 seconds are far above the 300 ms the holder needs, so the verdict comes from how the
    // holder finishes and not from the time running out.
    HourClaim claim(dir.path(), database, kSeven, kOffice,
                    {std::chrono::seconds(60), std::chrono::milliseconds(20)});
    const HourClaim::Verdict verdict = claim.take();
    // No check may stand between the start of the thread and this join. A failed one would return
    // from the test, and destroying a thread that was not joined ends the whole test program.
    finishing.join();
    QCOMPARE(verdict == HourClaim::Verdict::Ours, ours);
    if (!ours) {
        QCOMPARE(claim.holder(), kServer);
        // Tells an hour that was really backed up from one that was still in progress when the
        // wait was over.
        QCOMPARE(claim.holderState(), HourClaim::State::Succeeded);
    }
}

void TestService::claimOfAKilledInstance()
{
    QTemporaryDir dir;
    const QString database = QDir::toNativeSeparators(QStringLiteral("/daten/kestrel.mdb"));
    QProcess other;
    // The child expects exactly these four arguments after its name. It then holds the hour until
    // its input is closed, and the input stays open here.
    other.start(QStringLiteral(KMB_CLAIM_CHILD),
                {dir.path(), database, QStringLiteral("2026-12-16 07:00"), QStringLiteral("ok")});
    QVERIFY2(other.waitForStarted(), qPrintable(other.errorString()));
    // The child prints its line after take() has returned, so once the line is there the claim has
    // been decided.
    QTRY_VERIFY_WITH_TIMEOUT(other.canReadLine(), 60000);
    QCOMPARE(other.readLine().trimmed(), QByteArray("ours"));

    // While it lives, the hour is its own.
    HourClaim whileAlive(dir.path(), database, kSeven, kOffice, {std::chrono::milliseconds(0), std::chrono::milliseconds(10)});
    // The verdict is the same for an hour another instance is still working on as for one it has
    // finished.
    QCOMPARE(whileAlive.take(), HourClaim::Verdict::BackedUpByOther);
    QCOMPARE(whileAlive.holder().computer, QStringLiteral("NEBENAN"));

    // The child gets no chance to call finish(), so its record still says "läuft". The "ok" among
    // its arguments is never used.
    other.kill();
    QVERIFY(other.waitForFinished());
    // Unlike the claim above, this one may wait. The hour must still come to it, because the
    // process that held it is gone.
    HourClaim afterKill(dir.path(), database, kSeven, kOffice, {std::chrono::seconds(60), std::chrono::milliseconds(10)});
    QCOMPARE(afterKill.take(), HourClaim::Verdict::Ours);
}

void TestService::secondInstanceFindsTheHourDone_data()
{
    QTest::addColumn<bool>("firstSucceeds");
    QTest::addColumn<QStringList>("secondLog");
    QTest::addColumn<QStringList>("hourFiles");

    // The computer's name is filled in here. The %1 in the second row is a different one: it
    // stands for the backup folder and is replaced in the test.
    const QString done = QStringLiteral("geplant;07:00;Bereits gesichert;;;bereits von %1 gesichert (Dienst)")
                             .arg(host());
    QTest::newRow("first one backed up") << true << QStringList{done} << QStringList{"daten_07_00.mdb"};
    QTest::newRow("first one failed") << false << QStringList{"geplant;07:00;OK;%1daten_07_00.mdb;8192;"}
                                      << QStringList{"daten_07_00.mdb"};
}

void TestService::secondInstanceFindsTheHourDone()
{
    QFETCH(bool, firstSucceeds);
    QFETCH(QStringList, secondLog);
    QFETCH(QStringList, hourFiles);

    // The service and the tray program of two program folders, on one backup folder.
    Office office;
    // Its own program folder means its own log, so the lines read at the end are the tray
    // program's alone. The claim meets the service's because the backup folder is shared.
    QTemporaryDir trayFolder;
    FixedClock clock(wallClock(kToday, QTime(7, 0, 0)));
    FakeFileCheck check;
    FakePasswordSource passwords{QString()};
    RecordingLastBackupField field;
    Settings settings{office.database, office.backups, QStringLiteral("07:00"), QStringLiteral("18:00"), {}};

    // A failing open is tried a second time, so the script has to fail twice; with only one
    // failure the backup could still succeed. An empty script lets every step pass.
    ScriptedConnections serviceConnections(firstSucceeds ? QStringList{}
                                                         : QStringList{"create", "open!kaputt", "close",
                                                                       "release", "create", "open!kaputt"});
    BackupService service({settings, serviceConnections, passwords, field, clock, office.dir.path(), &check,
                           nullptr, {}, BackupCaller::Service});
    // Runs to its end before the second instance starts, so the second finds a finished hour and
    // does not have to wait.
    const BackupOutcome first = service.runBackup(QTime(7, 0));
    QCOMPARE(first.succeeded(), firstSucceeds);

    // A copy, so that what one instance writes into its settings does not show up in the other's.
    Settings traySettings = settings;
    ScriptedConnections trayConnections;
    BackupService tray({traySettings, trayConnections, passwords, field, clock, trayFolder.path(), &check});
    const BackupOutcome second = tray.runBackup(QTime(7, 0));
    QCOMPARE(second.backedUpElsewhere(), firstSucceeds);
    // Holds in both rows: an hour that another instance has backed up counts as a success here
    // too.
    QVERIFY(second.succeeded());
    if (firstSucceeds)
        QCOMPARE(backedUpElsewhereText(second),
                 QStringLiteral("Das Backup für 07:00 wurde bereits von %1 gesichert (Dienst).").arg(host()));

    QStringList lines;
    // Read with the program's own reader as well, to make sure that it understands the line about
    // an hour backed up elsewhere.
    const LogReading reading = readBackupLog(trayFolder.filePath(QStringLiteral("BCK_Backup.log")));
    const QByteArray content = readBytes(trayFolder.filePath(QStringLiteral("BCK_Backup.log")));
    for (const QString& line : QString::fromLatin1(content).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts).mid(1))
        lines.append(loggedFields(line));
    for (QString& expected : secondLog)
        expected.replace(QStringLiteral("%1"), office.backups);
    QCOMPARE(lines, secondLog);
    QCOMPARE(reading.unreadableLines, 0);
    // One file in either row. It was made by the service in the first and by the tray program in
    // the second.
    QCOMPARE(office.hourFiles(), hourFiles);
}

void TestService::presenceWhileTheServiceRuns()
{
    QTemporaryDir dir;
    const QString database = QDir::toNativeSeparators(QStringLiteral("/srv/daten/kestrel.mdb"));
    QVERIFY(!ServicePresence::look(dir.path(), database));
    {
        // The inner block ends the presence: there is no call to withdraw it, its destructor has
        // to do so.
        ServicePresence presence;
        presence.announce(dir.path(), database, kServer, wallClock(kToday, QTime(6, 58)));
        QVERIFY(presence.announced());
        presence.recordResult(QStringLiteral("16.12.2026 07:00 erfolgreich"));
        // look() is static and knows only the folder and the database path, so all it returns has
        // come through the shared file.
        const std::optional<ServicePresence::Seen> seen = ServicePresence::look(dir.path(), database);
        QVERIFY(seen);
        QCOMPARE(seen->holder, kServer);
        QCOMPARE(seen->databasePath, database);
        QCOMPARE(seen->lastResult, QStringLiteral("16.12.2026 07:00 erfolgreich"));
        // Another database in the same folder has no service.
        QVERIFY(!ServicePresence::look(dir.path(), QStringLiteral("/srv/daten/andere.mdb")));
    }
    QVERIFY(!ServicePresence::look(dir.path(), database));

    // A file left by a service that ended without withdrawing is no service.
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("kestrel.mdb.kmb-dienst")),
                       "Rechner=SERVER\nArt=Dienst\nProzess=22\n"));
    QVERIFY(!ServicePresence::look(dir.path(), database));
}

void TestService::serviceNotice_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("serviceResults"); // "HH:mm" ok, or "HH:mm error text"
    QTest::addColumn<QString>("notice");

    QTest::newRow("never a service") << false << QStringList() << QString();
    QTest::newRow("runs, no backup yet") << true << QStringList()
                                         << "Der Dienst auf SERVER sichert diese Datenbank.";
    // A failure at 07:00 followed by a success at 08:00: only the latest result of the service is
    // told.
    QTest::newRow("runs, last backup good")
        << true << QStringList{"07:00 Fehler: weg in Zeile 120", "08:00"}
        << "Der Dienst auf SERVER sichert diese Datenbank. Letztes Backup des Dienstes: 16.12.2026 08:00 erfolgreich";
    QTest::newRow("gone, last backup failed")
        << false << QStringList{"07:00", "08:00 Fehler: weg in Zeile 120"}
        << "Zurzeit sichert kein Dienst diese Datenbank. Letztes Backup des Dienstes: 16.12.2026 08:00 "
           "fehlgeschlagen: Fehler: weg in Zeile 120";
}

void TestService::serviceNotice()
{
    QFETCH(bool, running);
    QFETCH(QStringList, serviceResults);
    QFETCH(QString, notice);

    QTemporaryDir dir;
    const QString database = QDir::toNativeSeparators(QStringLiteral("/srv/daten/kestrel.mdb"));
    const BackupLog log(dir.path());
    for (const QString& result : serviceResults) {
        BackupLogEntry entry;
        // "08:00 Fehler: weg in Zeile 120" is cut into the hour "08:00" and, from the seventh
        // character on, the error. For a plain "08:00" nothing is left, and the empty error marks
        // a success.
        entry.slot = QTime::fromString(result.left(5), QStringLiteral("HH:mm"));
        entry.started = wallClock(kToday, *entry.slot).addSecs(1);
        entry.kind = QStringLiteral("Dienst");
        entry.error = result.mid(6);
        entry.backupPath = entry.error.isEmpty() ? QStringLiteral("/x.mdb") : QString();
        // append() returns a failure or nothing, so the negation means that the line was written.
        QVERIFY(!log.append(entry));
        // The tray program's own lines do not count as the service's.
        BackupLogEntry own = entry;
        own.kind.clear();
        own.error.clear();
        own.backedUpBy = QStringLiteral("bereits von SERVER gesichert (Dienst)");
        // Written after the service's line, so the last line of the log is never the service's. A
        // notice that simply took the last line would fail.
        QVERIFY(!log.append(own));
    }
    // Lives to the end of the test, because the service counts as running only while this object
    // exists.
    ServicePresence presence;
    if (running)
        presence.announce(dir.path(), database, kServer, kSeven);
    // One object for both calls, since it keeps between them what it has read.
    ServiceNotice watch;
    QCOMPARE(watch.text(dir.path(), database, log), notice);
    // Read again only when the log changed: the same answer.
    QCOMPARE(watch.text(dir.path(), database, log), notice);
}

void TestService::serviceBacksUpTheDueHours_data()
{
    QTest::addColumn<QString>("vonAfterSeven"); // written into BCK_Settings.ini after 07:00; empty: none
    QTest::addColumn<QStringList>("hourFiles");
    QTest::addColumn<QStringList>("logged");

    // Filled by one arg() call that replaces all three places in a single step. The "%1" given as
    // the second value therefore stays in the text: the result is
    // "Dienst;07:00;OK;%1daten_07_00.mdb;8192;", and the test puts the folder in later.
    const QString line = QStringLiteral("Dienst;%1;OK;%2daten_%3.mdb;8192;");
    QTest::newRow("07:00 and 08:00, not 06:00 nor twice")
        << QString() << QStringList{"daten_07_00.mdb", "daten_08_00.mdb"}
        << QStringList{line.arg("07:00", "%1", "07_00"), line.arg("08:00", "%1", "08_00")};
    // With the window starting at 09:00, the full hour at 08:00 lies outside it, and only the
    // 07:00 backup remains.
    QTest::newRow("a window changed in the tray program holds from the next hour")
        << QStringLiteral("09:00") << QStringList{"daten_07_00.mdb"}
        << QStringList{line.arg("07:00", "%1", "07_00")};
}

void TestService::serviceBacksUpTheDueHours()
{
    QFETCH(QString, vonAfterSeven);
    QFETCH(QStringList, hourFiles);
    QFETCH(QStringList, logged);

    Service service(wallClock(kToday, QTime(6, 0)));
    service.program.startSchedule();
    // 06:00 is a full hour before the window, 06:59:59 is just too early, and 07:00 is due. The
    // two ticks after it must not back up the same hour again.
    for (const QTime& time : {QTime(6, 0), QTime(6, 59, 59), QTime(7, 0), QTime(7, 0, 1), QTime(7, 0, 2)}) {
        service.clock.current = wallClock(kToday, time);
        service.program.tick();
    }
    if (!vonAfterSeven.isEmpty()) {
        service.office.writeSettings(vonAfterSeven);
        // A file system that keeps times to the second must see the change too.
        QFile settings(service.office.dir.filePath(QStringLiteral("BCK_Settings.ini")));
        // Qt sets a file's time only through an open file. The time is taken from the real clock,
        // as the fake one has no influence on the file system.
        QVERIFY(settings.open(QIODevice::ReadWrite));
        QVERIFY(settings.setFileTime(QDateTime::currentDateTimeUtc().addSecs(5), QFileDevice::FileModificationTime));
    }
    // The tick at 07:59:59 is where changed settings are picked up, so they already hold when
    // 08:00 comes.
    for (const QTime& time : {QTime(7, 59, 59), QTime(8, 0), QTime(8, 0, 1)}) {
        service.clock.current = wallClock(kToday, time);
        service.program.tick();
    }

    QCOMPARE(service.office.hourFiles(), hourFiles);
    for (QString& expected : logged)
        expected.replace(QStringLiteral("%1"), service.office.backups);
    QCOMPARE(service.loggedLines(), logged);
    // A running schedule never reports an end by itself.
    QVERIFY(service.ended.isEmpty());
    // One line at the start, the next start once, then one line per backup, and one when the
    // settings changed.
    const QString settingsLine = QStringLiteral("%1 nach %2, von %3 bis 18:00.")
                                     .arg(QDir::toNativeSeparators(service.office.database), QDir::toNativeSeparators(service.office.backups));
    // The first 20 characters are the time, "16.12.2026 06:00:00" and a space. The text of the
    // settings still has its place for the start of the window, which is filled in here.
    QCOMPARE(service.printed.value(0).mid(20), QStringLiteral("KM_Backup sichert ohne Fenster: ") + settingsLine.arg("07:00"));
    QCOMPARE(service.printed.value(1), QStringLiteral("16.12.2026 06:00:00 nächster Backup start : 16.12.2026 - 07:00:00"));
    QCOMPARE(service.printed.value(2), QStringLiteral("16.12.2026 07:00:00 Backup erfolgreich beendet: %1")
                                   .arg(QDir::toNativeSeparators(service.office.backups + "daten_07_00.mdb")));
    if (vonAfterSeven.isEmpty()) {
        // Two lines at the start and one for each of the two backups, four in all; the ticks
        // without a backup print nothing.
        QCOMPARE(service.printed.size(), 2 + hourFiles.size());
    } else {
        // Also four, but made up differently: two at the start, the 07:00 backup, and the settings
        // read again.
        QCOMPARE(service.printed.size(), 4);
        QCOMPARE(service.printed.value(3), QStringLiteral("16.12.2026 07:59:59 Einstellungen neu gelesen: ") +
                                       settingsLine.arg(vonAfterSeven));
    }
}

void TestService::serviceWaitsForItsSettings()
{
    Office office;
    // The fixture has just written the settings, and this test starts without them.
    QVERIFY(QFile::remove(office.dir.filePath(QStringLiteral("BCK_Settings.ini"))));
    FixedClock clock(wallClock(kToday, QTime(6, 59, 58)));
    ScriptedConnections connections;
    FakeFileCheck check;
    FakePasswordSource passwords{QString()};
    QStringList printed;
    HeadlessProgram program({clock, connections, passwords, office.dir.path(),
                             [&printed](const QString& line) { printed.append(line); }, [](int) {}, &check},
                            BackupCaller::Service);

    // Without settings the schedule says what is missing and goes on, so a service started too
    // early does not have to be restarted.
    program.startSchedule();
    QCOMPARE(printed.value(0), QStringLiteral("16.12.2026 06:59:58 Es gibt keine Einstellungen (%1). Bitte "
                                              "richten Sie das Programm zuerst im Fenster ein.")
                                   .arg(QDir::toNativeSeparators(office.dir.filePath(QStringLiteral("BCK_Settings.ini")))));
    // Saved in the tray program's window a moment later: the next full hour is backed up.
    office.writeSettings(QStringLiteral("07:00"));
    // Two ticks are enough: the first finds the new settings, the second is the full hour itself.
    for (const QTime& time : {QTime(6, 59, 59), QTime(7, 0)}) {
        clock.current = wallClock(kToday, time);
        program.tick();
    }
    QVERIFY2(printed.contains(QStringLiteral("16.12.2026 06:59:59 Einstellungen neu gelesen: %1 nach %2, "
                                             "von 07:00 bis 18:00.")
                                  .arg(QDir::toNativeSeparators(office.database),
                                       QDir::toNativeSeparators(office.backups))),
             qPrintable(printed.join(QLatin1Char('\n'))));
    QCOMPARE(office.hourFiles(), QStringList{QStringLiteral("daten_07_00.mdb")});
    // Only the backup is logged. The time without settings leaves no line.
    QCOMPARE(office.logLines().size(), 1);
}

void TestService::stopDuringABackupGivesOneLine_data()
{
    QTest::addColumn<bool>("afterTheJobsLine");
    QTest::addColumn<QString>("logged");
    QTest::newRow("while the copy is checked")
        << false << QStringLiteral("Dienst;07:00;Fehler;;;") + HeadlessProgram::kAbandonedText;
    QTest::newRow("after the job wrote its line")
        << true << QStringLiteral("Dienst;07:00;OK;%1daten_07_00.mdb;8192;");
}

// The request to end comes from another thread at any moment of the job: the hour gets one line,
// the job's own or the one that says it was abandoned, never both.
void TestService::stopDuringABackupGivesOneLine()
{
    QFETCH(bool, afterTheJobsLine);
    QFETCH(QString, logged);

    Service service(kSeven);
    // Fulfilled once stop() has run, which lets the thread of the job wait for exactly that
    // moment.
    std::promise<void> stopped;
    const auto stopFromAnotherThread = [&] {
        // Called from the job while the copy is being checked. The call is queued to the thread of
        // the program, which has to handle events while the job runs; made on that same thread,
        // the wait below would never end.
        QMetaObject::invokeMethod(&service.program, [&] { service.program.stop(); stopped.set_value(); },
                                  Qt::QueuedConnection);
        // get_future() may be called only once for a promise, so this hook serves a single copy
        // check.
        stopped.get_future().wait();
    };
    // A follow-up runs when the job has already written its line. Stopping there must not add a
    // second one.
    if (afterTheJobsLine)
        service.program.backups().addFollowUp([&](const BackupOutcome&) { service.program.stop(); });
    else
        service.check.whileCheckingCopy = stopFromAnotherThread;

    service.program.startSchedule();
    // The clock already stands at 07:00, so this tick starts the backup, and it returns only after
    // the stop has been dealt with.
    service.program.tick();

    // Ended once and with status 0 in both rows: a requested stop is no error, even if it abandons
    // a backup.
    QCOMPARE(service.ended, QList<int>{0});
    // The row with the abandoned backup has no place for the folder. arg() then returns the text
    // unchanged, apart from a warning in the test's output.
    QCOMPARE(service.loggedLines(), QStringList{logged.arg(service.office.backups)});
    QCOMPARE(service.printed.filter(HeadlessProgram::kAbandonedText).size(), afterTheJobsLine ? 0 : 1);
}

void TestService::backupNow_data()
{
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QStringList>("hourFiles");

    QTest::newRow("good database")
        << QStringList() << true << 0 << "Backup erfolgreich beendet: %1daten_10_17.mdb"
        << QStringList{"daten_10_17.mdb"};
    // The script fails both the first open and the second try, so the command gives up with status
    // 1 and leaves no hour file.
    QTest::newRow("database does not open")
        << QStringList{"create", "open!kaputt", "close", "release", "create", "open!kaputt"} << true << 1
        << "Fehler: kaputt in Zeile 110" << QStringList();
    QTest::newRow("no database set") << QStringList() << false << 1
                                     << "Es sind nicht alle benötigten Felder ausgefüllt." << QStringList();
}

void TestService::backupNow()
{
    QFETCH(QStringList, script);
    QFETCH(bool, complete);
    QFETCH(int, status);
    QFETCH(QString, printed);
    QFETCH(QStringList, hourFiles);

    Office office;
    // Replaces the complete settings from the fixture with a file that has only an empty database
    // path.
    if (!complete)
        writeBytes(office.dir.filePath(QStringLiteral("BCK_Settings.ini")), "Filename=\r\n");
    // Not a full hour, on purpose: a backup on command takes the minute of the call, here 10:17,
    // for its file name and its log line, and drops the seconds.
    FixedClock clock(wallClock(kToday, QTime(10, 17, 42)));
    ScriptedConnections connections(script);
    FakeFileCheck check;
    FakePasswordSource passwords{QString()};
    QStringList lines;
    HeadlessProgram program({clock, connections, passwords, office.dir.path(),
                             [&lines](const QString& line) { lines.append(line); }, [](int) {}, &check},
                            BackupCaller::Command);
    // The result comes back as the return value, so the callback for the end is left empty here.
    QCOMPARE(program.backupNow(), status);
    // Comparing the whole list also proves that nothing else was printed. The line has no time in
    // front, unlike those of the schedule.
    QCOMPARE(lines, QStringList{printed.replace(QStringLiteral("%1"), QDir::toNativeSeparators(office.backups))});
    QCOMPARE(office.hourFiles(), hourFiles);
    const QStringList log = office.logLines();
    // Incomplete settings are reported on the output only. This check also guards the access to
    // log[0] below, as a wrong size ends the test here.
    QCOMPARE(log.size(), complete ? 1 : 0);
    if (complete)
        QVERIFY2(log[0].startsWith(QStringLiteral("16.12.2026 10:17:42;Befehl;10:17;") +
                                   (status == 0 ? "OK;" : "Fehler;")),
                 qPrintable(log[0]));
    // A backup on command makes the day's generation just as a scheduled one does.
    if (status == 0)
        QVERIFY(QFileInfo::exists(office.backups + "Archiv/daten_2026-12-16.mdb"));
}

QTEST_GUILESS_MAIN(TestService)
#include "TestService.moc"
