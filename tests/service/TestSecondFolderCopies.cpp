/*
 * Drives real backups through BackupService and checks what SecondFolderCopies then puts into a
 * second folder. The copy pass runs beside the backups, so a test waits for it to go idle before
 * it reads the second folder, the notice or the log. The Office fixture joins the two by attaching
 * the copies to the service, and a fake clock decides which day a backup belongs to. A hang is
 * made either by a gate that the copy check has to pass or by a volume that is frozen while
 * mounted.
 */
#include "archive/SecondFolder.h"
#include "backup/BackupFakes.h"
#include "core/Clock.h"
#include "core/Windows1252.h"
#include "service/BackupService.h"
#include "service/SecondFolderCopies.h"
#include "support/Gate.h"
#include "support/TestFiles.h"
#include "support/TestVolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A check that holds every copy it is to judge until the gate lets it through: a second folder
// that takes its time, as seen from the pass. It takes every file for a whole database.
class GateCheck final : public DatabaseFileCheck {
public:
    explicit GateCheck(std::shared_ptr<Gate> gate) : m_gate(std::move(gate)) {}
    MaybeFailure checkFile(const QString&) override { return std::nullopt; }
    MaybeFailure checkOpenFile(qintptr) override
    {
        // Blocks the thread of the pass for as long as the gate is closed. The copy then stays
        // unfinished, which is what the hang limit has to notice.
        m_gate->pass();
        return std::nullopt;
    }

private:
    // Shared with the Office, so that opening or closing the gate there reaches each check made by
    // the factory, and a check still in use keeps the gate alive.
    std::shared_ptr<Gate> m_gate;
};

// The program folder with its two settings files, a database, a backup folder and, beside them,
// the second folder; a BackupService that backs up into it, and the copies that follow it.
struct Office {
    Office()
    {
        QDir(dir.path()).mkpath(QStringLiteral("Programm"));
        QDir(dir.path()).mkpath(QStringLiteral("Backup"));
        // Only the path is set here; the database file comes into being with the first backUp().
        settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("kestrel.mdb")));
        settings.TargetDir = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
        connections.onOpen = [](const QString&) -> MaybeFailure { return std::nullopt; };
        // Short enough for the hang notice to appear within the default five seconds of
        // QTRY_VERIFY2.
        copies.setHangLimit(std::chrono::milliseconds(300));
        // Must come before the first backup, because it is what makes a good backup set off a
        // pass.
        copies.attachTo(service);
    }
    ~Office()
    {
        // The gate opens first: a test that failed while it was closed would otherwise wait the
        // full 30 seconds for a pass that cannot end. The members, the temporary folder among
        // them, are still alive here.
        gate->open();
        copies.waitUntilIdle(std::chrono::seconds(30));
    }
    QString program() const { return dir.filePath(QStringLiteral("Programm")); }
    void setSecondFolder(const QString& folder)
    {
        // QVERIFY returns from this helper only. A failed write marks the test as failed, but the
        // calling test goes on.
        QVERIFY(writeBytes(program() + QStringLiteral("/BCK_Erweitert.ini"),
                           "MailServer=smtp.example.org\r\nZweitziel=" + QDir::toNativeSeparators(folder).toLocal8Bit() +
                               "\r\n"));
    }
    // A good backup of `content` at the full hour of `when`.
    BackupOutcome backUp(const QDateTime& when, const QByteArray& content)
    {
        // The clock is set before the backup because the day's generation takes its date from it,
        // and the tests look for their copies by that date.
        clock.current = when;
        writeBytes(settings.Filename, content);
        return service.runBackup(when.time());
    }
    QString copyIn(const QString& second, const QDate& day) const
    {
        // For 14 December 2026 this gives <second>/kestrel/Archiv/kestrel_2026-12-14.mdb: below
        // the second folder comes one named after the database, then the archive.
        return second + QStringLiteral("/kestrel/Archiv/kestrel_") + day.toString(Qt::ISODate) +
               QStringLiteral(".mdb");
    }
    QString logText() const
    {
        // The log is decoded as Windows-1252, so that umlauts and the low opening quotation mark
        // compare as text.
        return decodeWindows1252(readBytes(program() + QStringLiteral("/BCK_Backup.log")));
    }

    // Declared first and so destroyed last: the members below work with paths inside this folder.
    QTemporaryDir dir;
    Settings settings;
    FixedClock clock{wallClock(QDate(2026, 12, 14), QTime(10, 0, 0))};
    ScriptedConnections connections;
    // The backup job has a check of its own. Closing the gate therefore holds up the copies, but
    // not the backup itself.
    FakeFileCheck jobCheck;
    FakePasswordSource passwords{QString()};
    RecordingLastBackupField lastBackupField;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    BackupService service{{settings, connections, passwords, lastBackupField, clock, program(), &jobCheck}};
    // Declared after the service it is attached to, so it is destroyed before it. The lambda keeps
    // its own share of the gate.
    SecondFolderCopies copies{{settings, program(), clock, [gate = gate] {
                                   return std::unique_ptr<DatabaseFileCheck>(new GateCheck(gate));
                               }}};
};

} // namespace

class TestSecondFolderCopies : public QObject {
    Q_OBJECT

private slots:
    void copiesFollowEachGoodBackup();
    void noSecondFolderNoCopy();
    void unreachableFolderNeverFailsTheBackup();
    void stoppedFolderHoldsNoBackup_data();
    void stoppedFolderHoldsNoBackup();
    void weeklyReadOncePerWeek();
};

void TestSecondFolderCopies::copiesFollowEachGoodBackup()
{
    Office office;
    const QString second = office.dir.filePath(QStringLiteral("NAS"));
    QVERIFY(QDir().mkpath(second));
    office.setSecondFolder(second);
    const QDate monday(2026, 12, 14);
    QVERIFY(office.backUp(wallClock(monday, QTime(10, 0)), "zehn").succeeded());
    // Without this wait the comparison below could read the folder before the copy is there.
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    QCOMPARE(readBytes(office.copyIn(second, monday)), QByteArray("zehn"));
    QVERIFY(office.backUp(wallClock(monday, QTime(11, 0)), "elf").succeeded());
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    // Both backups belong to one day and so to one file name; the copy made at 11:00 replaces that
    // of 10:00.
    QCOMPARE(readBytes(office.copyIn(second, monday)), QByteArray("elf"));
    QCOMPARE(office.copies.notice(), QString());
    // A failed backup makes no generation and sets off no copy.
    QVERIFY(QFile::remove(office.settings.Filename));
    // Clock and service are used directly here, since backUp() would write the database again and
    // the backup would succeed.
    office.clock.current = wallClock(monday, QTime(12, 0));
    QVERIFY(!office.service.runBackup(QTime(12, 0)).succeeded());
    QVERIFY(!office.copies.running());
}

void TestSecondFolderCopies::noSecondFolderNoCopy()
{
    Office office;
    // The key is there but has no value, which counts as no second folder and not as one that
    // cannot be reached.
    QVERIFY(writeBytes(office.program() + QStringLiteral("/BCK_Erweitert.ini"), "Zweitziel=\r\n"));
    QVERIFY(office.backUp(wallClock(QDate(2026, 12, 14), QTime(10, 0)), "zehn").succeeded());
    QVERIFY(!office.copies.running());
    QCOMPARE(office.copies.notice(), QString());
    QVERIFY(!office.logText().contains(QStringLiteral("Zweitziel")));
}

void TestSecondFolderCopies::unreachableFolderNeverFailsTheBackup()
{
    Office office;
    const QString second = office.dir.filePath(QStringLiteral("USB"));
    // The folder is named in the settings but not created, like a drive that is not plugged in.
    office.setSecondFolder(second);
    QSignalSpy notices(&office.copies, &SecondFolderCopies::noticeChanged);
    const QDate monday(2026, 12, 14);
    const BackupOutcome outcome = office.backUp(wallClock(monday, QTime(10, 0)), "zehn");
    QVERIFY(outcome.succeeded());
    // The missing second folder counts neither against the backup nor against the generation in
    // the backup folder.
    QVERIFY(!outcome.generationFailure);
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    QVERIFY2(office.copies.notice().startsWith(QStringLiteral("Der Zweitziel-Ordner „")) &&
                 office.copies.notice().contains(QStringLiteral("nicht erreichbar")),
             qPrintable(office.copies.notice()));
    QCOMPARE(notices.size(), 1);
    // The pass must not create the missing folder itself, or the copies would land on the local
    // disk in place of the drive.
    QVERIFY(!QFileInfo::exists(second));
    // The hour between the two semicolons is empty, since the line belongs to the second folder
    // and not to a backup hour.
    QCOMPARE(office.logText().count(QStringLiteral(";Zweitziel;;Fehler;")), 1);
    QVERIFY(office.logText().contains(QStringLiteral(";Fehler: Der Zweitziel-Ordner")));

    // Plugged in on Wednesday: Monday's and Tuesday's days follow with Wednesday's.
    QVERIFY(office.backUp(wallClock(monday.addDays(1), QTime(10, 0)), "Dienstag").succeeded());
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    QVERIFY(QDir().mkpath(second));
    {
        const BackupOutcome wednesday = office.backUp(wallClock(monday.addDays(2), QTime(10, 0)), "Mittwoch");
        QVERIFY2(wednesday.succeeded(), qPrintable(wednesday.error));
    }
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    // A pass that gets through takes the earlier notice back.
    QCOMPARE(office.copies.notice(), QString());
    // Each day was backed up with its own content, so a day copied under the wrong date would show
    // here.
    QCOMPARE(readBytes(office.copyIn(second, monday)), QByteArray("zehn"));
    QCOMPARE(readBytes(office.copyIn(second, monday.addDays(1))), QByteArray("Dienstag"));
    QCOMPARE(readBytes(office.copyIn(second, monday.addDays(2))), QByteArray("Mittwoch"));
}

void TestSecondFolderCopies::stoppedFolderHoldsNoBackup_data()
{
    QTest::addColumn<bool>("share");
    QTest::newRow("a folder that takes its time") << false;
    QTest::newRow("a network share that stops answering (FAT32 through fusefat)") << true;
}

void TestSecondFolderCopies::stoppedFolderHoldsNoBackup()
{
    QFETCH(bool, share);
    Office office;
    std::unique_ptr<TestVolume> volume;
    QString second = office.dir.filePath(QStringLiteral("NAS"));
    if (share) {
        // 64 << 20 is 67,108,864 bytes, or 64 MiB.
        volume = std::make_unique<TestVolume>(TestVolume::Kind::Fat32, second, qint64(64) << 20);
        // Where such a volume cannot be set up, only this row is skipped; the row with the gate
        // still runs.
        if (!volume->skipReason().isEmpty())
            QSKIP(qPrintable(volume->skipReason()));
    } else {
        QVERIFY(QDir().mkpath(second));
    }
    office.setSecondFolder(second);
    const QDate monday(2026, 12, 14);
    // One pass goes through while the folder still answers, so the notice that comes later can
    // only stem from the hang.
    QVERIFY(office.backUp(wallClock(monday, QTime(10, 0)), "Montag").succeeded());
    QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
    QCOMPARE(office.copies.notice(), QString());

    // The share stops answering (every look into it hangs in the system), or the copy waits.
    if (share)
        QVERIFY(volume->freeze());
    else
        office.gate->close();
    QVERIFY(office.backUp(wallClock(monday.addDays(1), QTime(10, 0)), "Dienstag").succeeded());
    // The macro keeps handling events while it waits, and the notice is due once the limit of 300
    // ms has passed.
    QTRY_VERIFY2(office.copies.notice().contains(QStringLiteral("antwortet seit")),
                 qPrintable(office.copies.notice()));
    QVERIFY(office.copies.notice().contains(QDir::toNativeSeparators(second)));
    // False means that the time ran out with the pass still at work.
    QVERIFY(!office.copies.waitUntilIdle(std::chrono::milliseconds(100)));
    // The next backups run while the pass hangs, and ask for one more pass after it.
    {
        const BackupOutcome wednesday = office.backUp(wallClock(monday.addDays(2), QTime(10, 0)), "Mittwoch");
        QVERIFY2(wednesday.succeeded(), qPrintable(wednesday.error));
    }
    QVERIFY(office.copies.running());
    // One waiting check means one pass: Wednesday's backup has not started a second one beside the
    // hung one.
    if (!share)
        QCOMPARE(office.gate->waiting(), 1);
    // The hang is logged once, although another backup has run since.
    QCOMPARE(office.logText().count(QStringLiteral("antwortet seit")), 1);

    // Back: the hung pass ends, and the days it missed follow.
    if (share)
        volume->resume();
    else
        office.gate->open();
    // Running has to cover the extra pass Wednesday asked for, because its copy is read right
    // after this.
    QTRY_VERIFY_WITH_TIMEOUT(!office.copies.running(), 30000);
    QCOMPARE(office.copies.notice(), QString());
    QCOMPARE(readBytes(office.copyIn(second, monday.addDays(1))), QByteArray("Dienstag"));
    QCOMPARE(readBytes(office.copyIn(second, monday.addDays(2))), QByteArray("Mittwoch"));
}

void TestSecondFolderCopies::weeklyReadOncePerWeek()
{
    Office office;
    const QString second = office.dir.filePath(QStringLiteral("NAS"));
    QVERIFY(QDir().mkpath(second));
    office.setSecondFolder(second);
    const QDate monday(2026, 12, 14);
    QList<int> checksAfter;
    for (int day = 0; day < 9; ++day) {
        QVERIFY(office.backUp(wallClock(monday.addDays(day), QTime(10, 0)), "Tag").succeeded());
        QVERIFY(office.copies.waitUntilIdle(std::chrono::seconds(30)));
        checksAfter.append(office.logText().count(QStringLiteral(";Zweitziel geprüft;;OK;")));
    }
    // The count is taken after each of nine daily backups. Monday the 14th makes the first check,
    // the six days after it add none, Monday the 21st makes the second, and Tuesday the 22nd adds
    // none.
    QCOMPARE(checksAfter, QList<int>({1, 1, 1, 1, 1, 1, 1, 2, 2}));
}

QTEST_GUILESS_MAIN(TestSecondFolderCopies)
#include "TestSecondFolderCopies.moc"
