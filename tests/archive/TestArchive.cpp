/*
 * Tests for the daily generations, the restore, the list and check of backups, and the history
 * grid, run on real files in a temporary folder. Most tests build an Office, put backups into its
 * hour files, call one operation and then compare file contents, folder listings and the log.
 * Faults are brought in through replaceable parts: a link maker that fails, a free-space function
 * that makes up its answer, a check told to reject, and a clock that stands still. Comparing whole
 * folder listings also catches temporary files left behind and strangers' files that were removed.
 */
#include "archive/BackupFileCheck.h"
#include "archive/BackupList.h"
#include "archive/BackupNames.h"
#include "archive/Generations.h"
#include "archive/HardLink.h"
#include "archive/HistoryGrid.h"
#include "archive/RealPath.h"
#include "archive/Restore.h"
#include "backup/BackupFakes.h"
#include "backup/BackupJob.h"
#include "core/Clock.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"
#include "settings/SettingsFile.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Time stands still unless a test changes `current`. Expected names and log lines are built on the
// start value: 10:00:05 on 16 December 2026 gives "2026-12-16_10_00" in a kept database's name and
// "16.12.2026 10:00:05" in the log.
class FakeClock final : public Clock {
public:
    QDateTime current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 5));
    QDateTime now() const override { return current; }
};

// A program folder with its log, a database and a backup folder, all in a temporary folder.
struct Office {
    // Must stay the first member: the log's path is taken from it while the members are being
    // built, and since members are destroyed in reverse order the folder outlives all that uses
    // it.
    QTemporaryDir dir;
    Settings settings;
    FakeClock clock;
    FakeFileCheck check;
    // Only the path is fixed here. The folder "Programm" is made afterwards, in the constructor
    // body, before a test can write to the log.
    BackupLog log{dir.filePath(QStringLiteral("Programm"))};
    // Declared after settings, check, clock and log because it is built from them. Tests change
    // `check` later on and expect the generations to notice.
    Generations generations{settings, check, clock, &log};

    Office()
    {
        QDir(dir.path()).mkpath(QStringLiteral("Programm"));
        QDir(dir.path()).mkpath(QStringLiteral("Daten"));
        QDir(dir.path()).mkpath(QStringLiteral("Backup"));
        settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Daten/kestrel.mdb")));
        // The target folder ends with a separator, unlike backupFolder(), so comparing the two as
        // plain text would fail.
        settings.TargetDir =
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
    }
    QString backupFolder() const { return dir.filePath(QStringLiteral("Backup")); }
    QString archive() const { return dir.filePath(QStringLiteral("Backup/Archiv")); }
    // The hour is padded to two digits: 8 gives "kestrel_08_00.mdb".
    QString hourFile(int hour) const
    {
        return dir.filePath(QStringLiteral("Backup/kestrel_%1_00.mdb").arg(hour, 2, 10, QLatin1Char('0')));
    }
    // The day is written in ISO form, so 14 December 2026 gives "Archiv/kestrel_2026-12-14.mdb"
    // and sorting by name is sorting by date.
    QString generation(const QDate& day) const
    {
        return archive() + QStringLiteral("/kestrel_") + day.toString(Qt::ISODate) +
               QStringLiteral(".mdb");
    }
    // A backup as the job makes it: a new file that takes the hour file's name.
    void backUp(int hour, const QByteArray& content)
    {
        // Writing to a name of its own and then renaming gives the hour file a new identity each
        // time. A generation hard linked to the former hour file keeps the former contents;
        // writing into the hour file in place would change the generation along with it.
        const QString source = dir.filePath(QStringLiteral("Backup/neu"));
        // A failing QVERIFY leaves only this helper. The calling test is marked as failed but goes
        // on to its next line.
        QVERIFY(writeBytes(source, content));
        QVERIFY(!renameReplacing(source, hourFile(hour)));
    }
    QByteArray logText() const { return readBytes(log.path()); }
};

// Folders are listed as well as files, sorted by name, so a test can compare the result with a
// complete expected list. A folder that does not exist gives an empty list.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

// Both ends are included: 1 to 20 December gives twenty days. With weekdaysOnly, days 6 and 7 of
// Qt's week, Saturday and Sunday, are left out.
QList<QDate> daysFrom(const QDate& first, const QDate& last, bool weekdaysOnly = false)
{
    QList<QDate> days;
    for (QDate day = first; day <= last; day = day.addDays(1)) {
        if (!weekdaysOnly || day.dayOfWeek() <= 5)
            days.append(day);
    }
    return days;
}

// Holds the database open as Access would, so that nobody may replace it.
class HeldOpen {
public:
    explicit HeldOpen(const QString& path)
    {
#ifdef _WIN32
        // Others may read and write, but FILE_SHARE_DELETE is left out, so Windows refuses to
        // rename, delete or replace the file while this handle is open.
        m_handle = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(),
                               GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        // POSIX lets an open file be replaced, so opening it is not enough here. The shared lock
        // is advisory: it stops only a program that asks for an exclusive lock on the same file.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_SH);
#endif
    }
    // Closing the file also gives up its lock. Where opening failed there is nothing to close,
    // which the start values of the members show.
    ~HeldOpen()
    {
#ifdef _WIN32
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
#else
        if (m_fd >= 0)
            ::close(m_fd);
#endif
    }

private:
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
    int m_fd = -1;
#endif
};

// A symbolic link `link` that leads to `target`, a file or a folder; false where the system
// does not let this user make one (Windows without developer mode or the right).
bool makeSymbolicLink(const QString& target, const QString& link)
{
#ifdef _WIN32
    // Windows keeps links to files and links to folders apart, so the kind is read from the
    // target, which must therefore exist before the link is made.
    const DWORD flags = (QFileInfo(target).isDir() ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    return CreateSymbolicLinkW(QDir::toNativeSeparators(link).toStdWString().c_str(),
                               QDir::toNativeSeparators(target).toStdWString().c_str(), flags) != 0;
#else
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()) == 0;
#endif
}

// Wine makes a symbolic link for a Windows program but never shows it to one as a link: no
// reparse point, and the final path of a handle is the path through the link. What the link
// tests look at is not there to see under Wine; only real Windows can show it.
bool linksHiddenByWine()
{
#ifdef _WIN32
    // Wine's ntdll exports this function and the one of Windows does not. The library is loaded in
    // every Windows process, so asking for its handle is enough.
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Sets the time of the last write, as when a file was left alone that long.
bool setWritten(const QString& path, const QDateTime& when)
{
    // Opened for reading and writing because the file must be open to have its time set, and
    // opening it for writing alone would empty it.
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

// Given to a link maker's caller in place of a real link, this makes the code under test take the
// way it has for file systems without hard links.
Failure noLinks()
{
    return windowsFailure(1); // what FAT answers: "Unzulässige Funktion"
}

} // namespace

// Qt Test runs the private slots one after another. A slot whose name ends in _data fills a table,
// and the test of the same name then runs once for each row. The class has no fields, so no test
// depends on what another one left behind.
class TestArchive : public QObject {
    Q_OBJECT

private slots:
    void generationKeepsItsDayWhenTheHourFileIsReplaced_data();
    void generationKeepsItsDayWhenTheHourFileIsReplaced();
    void failedGenerationLeavesTheOldOne();
    void retention_data();
    void retention();
    void lowSpaceRemovesOldestGenerations_data();
    void lowSpaceRemovesOldestGenerations();
    void backupListNewestFirst();
    void checksReportEachVerdict();
    void realFileCheckVerdicts();
    void replaceDatabase_data();
    void replaceDatabase();
    void secondRestoreInTheSameMinuteKeepsTheFirst();
    void linkedDatabase_data();
    void linkedDatabase();
    void leftoversOfAStoppedRestore_data();
    void leftoversOfAStoppedRestore();
    void restoredDatabaseKeepsOwnerGroupAndMode();
    void linkedArchiveIsRefused();
    void copyTo_data();
    void copyTo();
    void historyGrid();
    void historyGridOfAnUnusableLog_data();
    void historyGridOfAnUnusableLog();
};

void TestArchive::generationKeepsItsDayWhenTheHourFileIsReplaced_data()
{
    QTest::addColumn<bool>("linksWork");
    QTest::newRow("hard links") << true;
    QTest::newRow("file system without hard links") << false;
}

// Runs the same backups with hard links and with the fallback copy; the contents must come out
// alike, and only the counts of links and of checked copies tell the two ways apart.
void TestArchive::generationKeepsItsDayWhenTheHourFileIsReplaced()
{
    QFETCH(bool, linksWork);
    Office office;
    int linked = 0;
    // Passes the call on to the real makeHardLink and counts the links that were made, so the test
    // can tell that links were really used and not silently replaced by copies.
    office.generations.setLinkMaker([&](const QString& existing, const QString& link) -> MaybeFailure {
        if (!linksWork)
            return noLinks();
        MaybeFailure failure = makeHardLink(existing, link);
        if (!failure)
            ++linked;
        return failure;
    });
    const QDate monday(2026, 12, 14);
    const QDate tuesday = monday.addDays(1);

    office.backUp(10, "Montag 10 Uhr");
    QVERIFY(!office.generations.recordBackup(office.hourFile(10), monday));
    // A second backup on the same day takes the place of the first, so Monday's generation ends up
    // with the contents of 11 o'clock.
    office.backUp(11, "Montag 11 Uhr");
    QVERIFY(!office.generations.recordBackup(office.hourFile(11), monday));
    QCOMPARE(readBytes(office.generation(monday)), QByteArray("Montag 11 Uhr"));

    // The next day's backups replace the hour files that Monday's generation was made from.
    office.backUp(10, "Dienstag 10 Uhr");
    QVERIFY(!office.generations.recordBackup(office.hourFile(10), tuesday));
    // This backup is not recorded on purpose. It replaces the hour file Monday's generation was
    // made from, while Tuesday's generation must stay at the contents of 10 o'clock.
    office.backUp(11, "Dienstag 11 Uhr");
    QCOMPARE(readBytes(office.generation(monday)), QByteArray("Montag 11 Uhr"));
    QCOMPARE(readBytes(office.generation(tuesday)), QByteArray("Dienstag 10 Uhr"));
    QCOMPARE(readBytes(office.hourFile(11)), QByteArray("Dienstag 11 Uhr"));
    // recordBackup ran three times, twice for Monday and once for Tuesday, and each run makes one
    // link or, without links, one copy.
    QCOMPARE(linked, linksWork ? 3 : 0);
    // The fallback copy is proven like a backup.
    QCOMPARE(office.check.checkedCopies, linksWork ? 0 : 3);
    QCOMPARE(namesIn(office.archive()),
             QStringList({"kestrel_2026-12-14.mdb", "kestrel_2026-12-15.mdb"}));
}

// The first backup of the day is recorded normally. The second has to be copied, because links
// fail, and the copy is rejected by the check. The good generation must survive and the rejected
// copy must not stay in the archive.
void TestArchive::failedGenerationLeavesTheOldOne()
{
    Office office;
    const QDate day(2026, 12, 16);
    office.backUp(10, "gut");
    QVERIFY(!office.generations.recordBackup(office.hourFile(10), day));
    office.backUp(11, "verworfen");
    office.generations.setLinkMaker([](const QString&, const QString&) { return noLinks(); });
    office.check.copyFailure = Failure{-2147467259, QStringLiteral("beschädigt")};
    QVERIFY(office.generations.recordBackup(office.hourFile(11), day));
    QCOMPARE(readBytes(office.generation(day)), QByteArray("gut"));
    QCOMPARE(namesIn(office.archive()), QStringList{"kestrel_2026-12-16.mdb"});
}

// The rows describe one rule: the newest 14 days that have a backup stay, and so does the last
// backup day of each of the newest 12 months that have one. A day may count for both, so the two
// groups overlap.
void TestArchive::retention_data()
{
    QTest::addColumn<QList<QDate>>("backupDays");
    QTest::addColumn<QList<QDate>>("kept");

    // Of twenty days the first six go. The month adds nothing, since its last day, the 20th, is
    // already among the 14.
    QTest::newRow("twenty days in a row")
        << daysFrom({2026, 12, 1}, {2026, 12, 20}) << daysFrom({2026, 12, 7}, {2026, 12, 20});

    // The 14 days from 3 to 16 December also cover December as the first of the twelve months. The
    // loop adds the ends of January to November; November and December 2025 would be months 13 and
    // 14 and go.
    QList<QDate> yearKept = daysFrom({2026, 12, 3}, {2026, 12, 16});
    // The last day of a month is the day before the first of the next one: 1 February becomes 1
    // March, then 28 February.
    for (int month = 1; month <= 11; ++month)
        yearKept.append(QDate(2026, month, 1).addMonths(1).addDays(-1));
    QTest::newRow("every day for more than a year: 14 days and the month ends of 12 months")
        << daysFrom({2025, 11, 1}, {2026, 12, 16}) << yearKept;

    // Counted back over weekdays, the 14 newest begin on Friday 27 November. November's last
    // backup day, the 30th, is among them, so no further day is kept for that month.
    const QList<QDate> weekdays = daysFrom({2026, 11, 2}, {2026, 12, 16}, true);
    QTest::newRow("days without a backup do not count") << weekdays << weekdays.mid(weekdays.size() - 14);

    const QList<QDate> scattered = {{2026, 2, 3}, {2026, 5, 20}, {2026, 5, 28}, {2026, 12, 1}};
    QTest::newRow("fewer than 14 days") << scattered << scattered;

    QList<QDate> afterGap = daysFrom({2026, 10, 1}, {2026, 10, 20});
    afterGap.append({2026, 12, 16});
    // 16 December and the thirteen days from 8 to 20 October make 14. November has no backup and
    // takes no place among the months.
    QList<QDate> afterGapKept = daysFrom({2026, 10, 8}, {2026, 10, 20});
    afterGapKept.append({2026, 12, 16});
    QTest::newRow("a month without backups") << afterGap << afterGapKept;

    // A clock set back a year: the day of the wrong date stays, the month ends after it too.
    QList<QDate> clockBack = daysFrom({2026, 1, 1}, {2026, 12, 16});
    clockBack.append({2025, 12, 16});
    QList<QDate> clockBackKept = yearKept;
    // December 2025 is the thirteenth month counted from December 2026 and would normally go. It
    // stays because it is the day that was recorded last.
    clockBackKept.append({2025, 12, 16});
    QTest::newRow("clock set back") << clockBack << clockBackKept;

    // Corrected the next day: the wrong day goes as the oldest month, every real one stays.
    QList<QDate> clockBackCorrected = clockBack;
    clockBackCorrected.append({2026, 12, 17});
    QList<QDate> clockBackCorrectedKept = daysFrom({2026, 12, 4}, {2026, 12, 17});
    for (int month = 1; month <= 11; ++month)
        clockBackCorrectedKept.append(QDate(2026, month, 1).addMonths(1).addDays(-1));
    QTest::newRow("clock set back, then corrected") << clockBackCorrected << clockBackCorrectedKept;

    // One backup under a clock a year ahead, then the clock is right again: the wrong day takes
    // one place among the days and one among the months, so the oldest month goes, not eleven.
    QList<QDate> clockAhead = daysFrom({2025, 11, 1}, {2026, 12, 16});
    clockAhead.append({2027, 12, 16});
    clockAhead.append({2026, 12, 17});
    // The 14 days are 16 December 2027 and the thirteen from 5 to 17 December 2026. The 12 months
    // are December 2027, December 2026 and February to November 2026, which is why the loop starts
    // at 2 and the end of January is gone.
    QList<QDate> clockAheadKept = daysFrom({2026, 12, 5}, {2026, 12, 17});
    clockAheadKept.append({2027, 12, 16});
    for (int month = 2; month <= 11; ++month)
        clockAheadKept.append(QDate(2026, month, 1).addMonths(1).addDays(-1));
    QTest::newRow("clock a year ahead, then corrected") << clockAhead << clockAheadKept;
}

void TestArchive::retention()
{
    QFETCH(QList<QDate>, backupDays);
    QFETCH(QList<QDate>, kept);
    Office office;
    // What is not a generation of this database stays, whatever its name looks like.
    const QStringList strangers = {"kestrel_2020-01-01.mdb.bak", "notizen.txt",
                                   "anders_2020-01-01.mdb", "kestrel_2020-13-45.mdb",
                                   "kestrel_2020-01-02.mdb"};
    // A folder named exactly like a generation. Making it also makes the archive folder, which the
    // files written next need.
    QVERIFY(QDir().mkpath(office.archive() + QStringLiteral("/kestrel_2020-01-02.mdb")));
    // Only the first four names become files; the fifth is the folder made above.
    for (const QString& name : strangers.mid(0, 4))
        QVERIFY(writeBytes(office.archive() + QLatin1Char('/') + name, "fremd"));

    for (const QDate& day : std::as_const(backupDays)) {
        // The same hour file is replaced for each day and holds that day's date as its contents. A
        // generation that did not survive the replacement would later show a wrong date.
        office.backUp(9, day.toString(Qt::ISODate).toLatin1());
        QVERIFY(!office.generations.recordBackup(office.hourFile(9), day));
    }

    QStringList expected = strangers;
    for (const QDate& day : std::as_const(kept)) {
        expected.append(QStringLiteral("kestrel_") + day.toString(Qt::ISODate) + QStringLiteral(".mdb"));
        QCOMPARE(readBytes(office.generation(day)), day.toString(Qt::ISODate).toLatin1());
    }
    expected.sort();
    // Comparing the whole listing proves both directions: nothing that should stay was removed,
    // and nothing that should go was left.
    QCOMPARE(namesIn(office.archive()), expected);
    QCOMPARE(namesIn(office.backupFolder()), QStringList({"Archiv", "kestrel_09_00.mdb"}));
}

void TestArchive::lowSpaceRemovesOldestGenerations_data()
{
    QTest::addColumn<int>("removalsNeeded");
    QTest::addColumn<int>("linkedDay"); // 0: none; else the day of December linked to an hour file
    QTest::addColumn<QList<int>>("removedDays");

    // Each row starts with generations for 1 to 8 December. The removed days are listed oldest
    // first.
    QTest::newRow("enough space") << 0 << 0 << QList<int>{};
    QTest::newRow("one generation is enough") << 1 << 0 << QList<int>{1};
    QTest::newRow("three generations") << 3 << 0 << QList<int>{1, 2, 3};
    // With eight generations, 6, 7 and 8 December are the newest three, so the first five go even
    // though the space still falls short.
    QTest::newRow("never enough: the newest three stay") << 99 << 0 << QList<int>{1, 2, 3, 4, 5};
    // Day 2 shares its data with an hour file, so removing its name would free no space. It is
    // passed over, and the days after it still go.
    QTest::newRow("one that frees nothing stays") << 99 << 2 << QList<int>{1, 3, 4, 5};
}

void TestArchive::lowSpaceRemovesOldestGenerations()
{
    QFETCH(int, removalsNeeded);
    QFETCH(int, linkedDay);
    QFETCH(QList<int>, removedDays);
    Office office;
    QVERIFY(QDir().mkpath(office.archive()));
    QStringList all;
    for (int day = 1; day <= 8; ++day) {
        const QString path = office.generation(QDate(2026, 12, day));
        if (day == linkedDay) {
            office.backUp(7, "verknüpft");
            QVERIFY(!makeHardLink(office.hourFile(7), path));
        } else {
            QVERIFY(writeBytes(path, "Generation"));
        }
        all.append(path);
    }
    const qint64 bytes = 4096;
    // Pretends that space comes free as generations vanish. With one removal needed, the answer is
    // one byte short of 4096 plus the margin while all eight files exist, and exactly enough once
    // one is gone. This also tests the limit itself: exactly enough must count as enough.
    office.generations.setFreeSpace([&](const QString& folder) -> qint64 {
        // Only the backup folder gets a usable answer. Comparing as QDir takes no notice of a
        // separator at the end of the path.
        if (QDir(folder) != QDir(office.backupFolder()))
            return -1;
        const qsizetype removed =
            std::count_if(all.begin(), all.end(), [](const QString& p) { return !QFile::exists(p); });
        return bytes + Generations::kSpaceMargin - (removed >= removalsNeeded ? 0 : 1);
    });

    office.generations.makeRoom(bytes);

    for (int day = 1; day <= 8; ++day)
        QCOMPARE(QFile::exists(all[day - 1]), !removedDays.contains(day));
    const QByteArray log = office.logText();
    // One log line for each generation removed, and none for those that stayed.
    QCOMPARE(log.count("Generation entfernt (wenig Speicherplatz)"), removedDays.size());
    for (int day : removedDays)
        QVERIFY(log.contains(QStringLiteral("kestrel_2026-12-%1.mdb").arg(day, 2, 10, QLatin1Char('0')).toLatin1()));
}

void TestArchive::backupListNewestFirst()
{
    Office office;
    QVERIFY(QDir().mkpath(office.archive()));
    const QString kept = office.backupFolder() + QStringLiteral("/kestrel_vor_Wiederherstellung_2026-12-16_09_30.mdb");
    struct File {
        QString path;
        QDateTime written;
        QByteArray content;
    };
    // The times are set against the order of names and kinds: hour 8 was last written the day
    // before and has to come last, behind the day's generation written at 18:00. Sizes differ
    // between most files so that a mix-up shows.
    const QList<File> files = {
        {office.hourFile(7), QDateTime(QDate(2026, 12, 16), QTime(7, 0, 3)), "sieben"},
        {office.generation(QDate(2026, 12, 15)), QDateTime(QDate(2026, 12, 15), QTime(18, 0, 2)), "gestern"},
        {kept, QDateTime(QDate(2026, 12, 16), QTime(9, 30, 0)), "vorher"},
        {office.hourFile(8), QDateTime(QDate(2026, 12, 15), QTime(8, 0, 4)), "acht!"},
    };
    // The time is set after the contents are written, since writing would set it to the present
    // moment again.
    for (const File& file : files) {
        QVERIFY(writeBytes(file.path, file.content));
        QFile handle(file.path);
        QVERIFY(handle.open(QIODevice::ReadWrite));
        QVERIFY(handle.setFileTime(file.written, QFileDevice::FileModificationTime));
    }
    // None of these may be listed: an hour that does not exist, a further ending, another
    // database's name, and an hour file's name inside the archive.
    for (const char* other : {"kestrel_25_00.mdb", "kestrel_07_00.mdb.txt", "anders_07_00.mdb",
                                 "Archiv/kestrel_07_00.mdb"})
        QVERIFY(writeBytes(office.backupFolder() + QLatin1Char('/') + other, "fremd"));

    const QList<BackupFile> list = listBackups(office.settings);
    QStringList shown;
    // The three texts are filled in by one call, so a percent sign in a file name could not be
    // taken for a place to fill.
    for (const BackupFile& backup : list)
        shown.append(QStringLiteral("%1 %2 %3 %4")
                         .arg(QFileInfo(backup.path).fileName(), kindText(backup.kind),
                              backup.written.toString(QStringLiteral("dd.MM. HH:mm")))
                         .arg(backup.size));
    QCOMPARE(shown, QStringList({"kestrel_vor_Wiederherstellung_2026-12-16_09_30.mdb vor Wiederherstellung 16.12. 09:30 6",
                                 "kestrel_07_00.mdb Stunde 16.12. 07:00 6",
                                 "kestrel_2026-12-15.mdb Tag 15.12. 18:00 7",
                                 "kestrel_08_00.mdb Stunde 15.12. 08:00 5"}));
}

void TestArchive::checksReportEachVerdict()
{
    const QStringList paths = {"a", "b", "c"};
    BackupChecks checks([](const QString& path) -> MaybeFailure {
        if (path == QLatin1String("b"))
            return Failure{-2147467259, QStringLiteral("Die Seite 7 fehlt.")};
        return std::nullopt;
    });
    // The spies are connected before the start, so that no signal can be missed.
    QSignalSpy checked(&checks, &BackupChecks::checked);
    QSignalSpy finished(&checks, &BackupChecks::finished);
    checks.start(paths);
    // The result does not have to be there when start() returns. QTRY_COMPARE lets the event loop
    // run until the signal arrives or its time limit is over.
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(checked.count(), 3);
    // The signal carries the index of the path, the text of the verdict and whether the file is
    // good. The failure of "b" must not keep "c" from being checked.
    QCOMPARE(checked[1].at(0).toInt(), 1);
    QCOMPARE(checked[1].at(1).toString(), QStringLiteral("fehlerhaft: Die Seite 7 fehlt."));
    QCOMPARE(checked[1].at(2).toBool(), false);
    QCOMPARE(checked[2].at(1).toString(), QStringLiteral("in Ordnung"));
}

// Uses the real check instead of the fake one, on a real database and on a cut-off copy of it.
// KMB_FIXTURES_DIR has to be a string literal set by the build, because it is joined with the
// literal after it.
void TestArchive::realFileCheckVerdicts()
{
    const QString fixture = QStringLiteral(KMB_FIXTURES_DIR "/nwind-jet3.mdb");
    if (!QFile::exists(fixture))
        QSKIP("The real Access database nwind-jet3.mdb is not in the fixtures folder.");
    QTemporaryDir dir;
    const QString cut = dir.filePath(QStringLiteral("abgeschnitten.mdb"));
    // The first 6144 bytes are kept, so the file begins like the real database and then breaks
    // off.
    QVERIFY(writeBytes(cut, readBytes(fixture).left(2048 * 3)));
    BackupFileCheck check;
    QCOMPARE(verdictText(check.checkFile(fixture)), QStringLiteral("in Ordnung"));
    QVERIFY(verdictText(check.checkFile(cut)).startsWith(QStringLiteral("fehlerhaft: ")));
}

void TestArchive::replaceDatabase_data()
{
    // Empty stands for no lock file. A "-" is not a file name but tells the test to run without
    // hard links.
    QTest::addColumn<QString>("lockFile");
    QTest::addColumn<bool>("heldOpen");
    QTest::addColumn<bool>("backupRejected");
    QTest::addColumn<bool>("backupRunning");
    // A part of the expected message; empty where the restore must succeed.
    QTest::addColumn<QString>("why");

    QTest::newRow("no one has it open") << QString() << false << false << false << QString();
    QTest::newRow("no one has it open, no hard links")
        << QStringLiteral("-") << false << false << false << QString();
    QTest::newRow("Access lock file .ldb")
        << QStringLiteral("kestrel.ldb") << false << false << false << QStringLiteral("Sperrdatei");
    QTest::newRow("Access lock file .laccdb")
        << QStringLiteral("kestrel.laccdb") << false << false << false << QStringLiteral("Sperrdatei");
    QTest::newRow("another program holds it")
        << QString() << true << false << false << QStringLiteral("Die Datenbank ist geöffnet");
    QTest::newRow("the backup fails its check")
        << QString() << false << true << false << QStringLiteral("Das Backup ist fehlerhaft");
    QTest::newRow("a backup of the database is running")
        << QString() << false << false << true << QStringLiteral("Es läuft gerade ein Backup");
}

// Sets up one obstacle at most, tries the restore and then takes one of two ways: on success the
// database, the kept copy and the log are compared, on refusal the test makes sure that nothing
// was changed.
void TestArchive::replaceDatabase()
{
    QFETCH(QString, lockFile);
    QFETCH(bool, heldOpen);
    QFETCH(bool, backupRejected);
    QFETCH(bool, backupRunning);
    QFETCH(QString, why);
    Office office;
    QVERIFY(writeBytes(office.settings.Filename, "heute kaputt"));
    office.backUp(8, "gestern gut");
    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    restore.setBackupRunning([backupRunning] { return backupRunning; });
    // The mark is turned into a failing link maker and cleared, so that no file with that name is
    // written further down.
    if (lockFile == QLatin1String("-")) {
        lockFile.clear();
        restore.setLinkMaker([](const QString&, const QString&) { return noLinks(); });
    }
    // The lock file is empty: its being there beside the database has to be enough for a refusal.
    if (!lockFile.isEmpty())
        QVERIFY(writeBytes(office.dir.filePath(QStringLiteral("Daten/") + lockFile), ""));
    if (backupRejected)
        office.check.fileFailure = Failure{-2147467259, QStringLiteral("beschädigt")};
    // Held in an optional so that only some rows open the database and it can be let go right
    // after the attempt, before the files are read back.
    std::optional<HeldOpen> holder;
    if (heldOpen)
        holder.emplace(office.settings.Filename);

    const QString keptPath = office.backupFolder() + QStringLiteral("/kestrel_vor_Wiederherstellung_2026-12-16_10_00.mdb");
    QString keptAs;
    const MaybeFailure failure = restore.replaceDatabase(office.hourFile(8), &keptAs);
    holder.reset();

    if (why.isEmpty()) {
        QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
        QCOMPARE(readBytes(office.settings.Filename), QByteArray("gestern gut"));
        QCOMPARE(QDir::fromNativeSeparators(keptAs), keptPath);
        QCOMPARE(readBytes(keptPath), QByteArray("heute kaputt"));
        const QString log = QString::fromLatin1(office.logText());
        QVERIFY2(log.contains(QStringLiteral("16.12.2026 10:00:05;Wiederherstellung: Datenbank ersetzen;;OK;")),
                 qPrintable(log));
        // The destination and where the old database went.
        QVERIFY2(log.contains(QStringLiteral("Ziel: ") + office.settings.Filename +
                              QStringLiteral(", die vorige Datenbank liegt unter ") + keptAs),
                 qPrintable(log));
        return;
    }
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(why), qPrintable(failure->description));
    // The user must learn which lock file stands in the way, so its name has to be in the message.
    if (!lockFile.isEmpty())
        QVERIFY(failure->description.contains(lockFile));
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("heute kaputt"));
    QVERIFY(keptAs.isEmpty());
    // Nothing changed, so nothing is kept.
    QVERIFY(!QFile::exists(keptPath));
    // A refused restore is logged as well, as a failure.
    QVERIFY(office.logText().contains(";Wiederherstellung: Datenbank ersetzen;;Fehler;"));
}

void TestArchive::secondRestoreInTheSameMinuteKeepsTheFirst()
{
    Office office;
    QVERIFY(writeBytes(office.settings.Filename, "original"));
    office.backUp(8, "acht");
    office.backUp(9, "neun");
    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    QVERIFY(!restore.replaceDatabase(office.hourFile(8)));
    // From 10:00:05 to 10:00:35 is still the same minute, so both restores would give the kept
    // database the same name. The second one must get "_2" added, or it would overwrite the only
    // copy of the original.
    office.clock.current = office.clock.current.addSecs(30);
    QString keptAs;
    QVERIFY(!restore.replaceDatabase(office.hourFile(9), &keptAs));
    const QString first = office.backupFolder() + QStringLiteral("/kestrel_vor_Wiederherstellung_2026-12-16_10_00.mdb");
    QCOMPARE(readBytes(first), QByteArray("original"));
    QCOMPARE(QFileInfo(keptAs).fileName(), QStringLiteral("kestrel_vor_Wiederherstellung_2026-12-16_10_00_2.mdb"));
    // The second kept file holds what the first restore had put in place.
    QCOMPARE(readBytes(keptAs), QByteArray("acht"));
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("neun"));
}

void TestArchive::linkedDatabase_data()
{
    QTest::addColumn<bool>("folderLink"); // the database's folder is the link, not the file
    QTest::addColumn<bool>("openInAccess");
    QTest::newRow("link to the file") << false << false;
    QTest::newRow("link to the file, open in Access") << false << true;
    QTest::newRow("link to its folder") << true << false;
    QTest::newRow("link to its folder, open in Access") << true << true;
}

// The settings name a path that goes through a symbolic link, either the file itself or its
// folder. The restore must replace the real file behind it, leave the link a link, and look for
// the lock file where the real file lies.
void TestArchive::linkedDatabase()
{
    if (linksHiddenByWine())
        QSKIP("Wine does not show a symbolic link to a Windows program as one.");
    QFETCH(bool, folderLink);
    QFETCH(bool, openInAccess);
    Office office;
    // Where the users open the database and where Access puts its lock file.
    const QString realFolder = office.dir.filePath(QStringLiteral("Echt"));
    QVERIFY(QDir().mkpath(realFolder));
    const QString realFile = realFolder + QStringLiteral("/kestrel.mdb");
    QVERIFY(writeBytes(realFile, "echte Datenbank"));
    const QString configured = QDir::fromNativeSeparators(office.settings.Filename);
    const QString link = folderLink ? office.dir.filePath(QStringLiteral("Daten")) : configured;
    // The link is to take the folder's name, so the empty folder has to go first.
    if (folderLink)
        QVERIFY(QDir(office.dir.path()).rmdir(QStringLiteral("Daten")));
    if (!makeSymbolicLink(folderLink ? realFolder : realFile, link))
        QSKIP("This system does not let the test make a symbolic link.");
    // The expected path is resolved too, because the temporary folder may itself lie behind a
    // link.
    const QString canonical = QFileInfo(realFile).canonicalFilePath();
    QCOMPARE(QDir::fromNativeSeparators(realPath(configured)), canonical);

    // The backup job reads the database through the link, as the users open it.
    ScriptedConnections connections;
    FakePasswordSource passwords{QString()};
    RecordingLastBackupField lastBackup;
    BackupJob job(office.settings, connections, office.check, passwords, lastBackup, office.clock);
    // An empty text is the result of a backup that worked.
    QCOMPARE(job.RunBackup(QTime(9, 0)), QString());
    QCOMPARE(readBytes(office.hourFile(9)), QByteArray("echte Datenbank"));

    office.backUp(8, "Backup von gestern");
    // Access puts its lock file beside the real database. With a link to the file, the folder
    // "Daten" shows no lock file at all, so looking there would miss it.
    if (openInAccess)
        QVERIFY(writeBytes(realFolder + QStringLiteral("/kestrel.ldb"), ""));
    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    QString keptAs;
    const MaybeFailure failure = restore.replaceDatabase(office.hourFile(8), &keptAs);

    QVERIFY(isLink(link));
    if (openInAccess) {
        QVERIFY(failure);
        QVERIFY2(failure->description.contains(QStringLiteral("kestrel.ldb")), qPrintable(failure->description));
        QCOMPARE(readBytes(realFile), QByteArray("echte Datenbank"));
        QVERIFY(keptAs.isEmpty());
        // Only the two hour files are there: a refused restore must not leave a kept database
        // behind.
        QCOMPARE(namesIn(office.backupFolder()), QStringList({"kestrel_08_00.mdb", "kestrel_09_00.mdb"}));
        return;
    }
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    QCOMPARE(readBytes(realFile), QByteArray("Backup von gestern"));
    QCOMPARE(readBytes(configured), QByteArray("Backup von gestern"));
    // The old contents are kept, not one more way to the live file.
    QVERIFY(!isLink(keptAs));
    // A hard link to the live file would not be a symbolic link either, so this is asked
    // separately. Such a name would change along with the database instead of keeping its old
    // contents.
    QVERIFY(!isSameFile(keptAs, realFile));
    QCOMPARE(readBytes(keptAs), QByteArray("echte Datenbank"));
    // The new file was brought in without leaving a temporary one beside the database.
    QCOMPARE(namesIn(realFolder), QStringList{"kestrel.mdb"});
    const QString log = QString::fromLatin1(office.logText());
    QVERIFY2(log.contains(QStringLiteral("führt zu ") + QDir::toNativeSeparators(canonical)),
             qPrintable(log));
}

void TestArchive::leftoversOfAStoppedRestore_data()
{
    QTest::addColumn<QString>("leftover");
    QTest::addColumn<int>("minutesAgo");
    QTest::addColumn<bool>("removed");

    // The rows lie on either side of half an hour, with 31 and 5 minutes. Age alone is not enough
    // for removal: a kept copy with contents of its own stays even after two hours.
    QTest::newRow("temporary file beside the database, left half an hour ago")
        << QStringLiteral("temporary") << 31 << true;
    QTest::newRow("temporary file beside the database, still being written")
        << QStringLiteral("temporary") << 5 << false;
    QTest::newRow("kept name still the live database, half an hour old")
        << QStringLiteral("second name") << 31 << true;
    QTest::newRow("kept name still the live database, of a restore still at work")
        << QStringLiteral("second name") << 5 << false;
    QTest::newRow("database kept by a restore that was done")
        << QStringLiteral("kept copy") << 120 << false;
}

// Plants what an interrupted restore may leave, then runs a complete one, which has to clear away
// old leftovers and spare those that may still be in use.
void TestArchive::leftoversOfAStoppedRestore()
{
    QFETCH(QString, leftover);
    QFETCH(int, minutesAgo);
    QFETCH(bool, removed);
    Office office;
    QVERIFY(writeBytes(office.settings.Filename, "live"));
    office.backUp(8, "backup");
    QString path;
    if (leftover == QLatin1String("temporary")) {
        // What a restore killed inside its final rename leaves.
        path = office.settings.Filename + QStringLiteral(".kmb-tmp-0123abcd");
        QVERIFY(writeBytes(path, "halb ersetzt"));
        // The age of this file is its write time, set against the real clock. The names made in
        // the other branch carry their age themselves, counted from the FakeClock.
        QVERIFY(setWritten(path, QDateTime::currentDateTime().addSecs(-60 * minutesAgo)));
    } else {
        // 31 minutes before 10:00:05 gives "2026-12-16_09_29" in the name, 5 minutes gives
        // "2026-12-16_09_55".
        path = office.backupFolder() + QStringLiteral("/kestrel_vor_Wiederherstellung_") +
               office.clock.current.addSecs(-60 * minutesAgo).toString(QStringLiteral("yyyy-MM-dd_HH_mm")) +
               QStringLiteral(".mdb");
        // As a hard link the name shares its data with the live database, so removing it loses
        // nothing. The kept copy in the other case is a file of its own and the only place where
        // its contents are.
        if (leftover == QLatin1String("second name"))
            QVERIFY(!makeHardLink(office.settings.Filename, path)); // killed before the swap
        else
            QVERIFY(writeBytes(path, "vorher"));
    }

    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    QString keptAs;
    QVERIFY(!restore.replaceDatabase(office.hourFile(8), &keptAs));

    QCOMPARE(readBytes(office.settings.Filename), QByteArray("backup"));
    QCOMPARE(readBytes(keptAs), QByteArray("live"));
    // The leftover must be gone or still there exactly as the row says, while the restore itself
    // succeeds in every row.
    QCOMPARE(!QFile::exists(path), removed);
    // A younger second name was the database until now: it holds what was replaced.
    if (!removed)
        QVERIFY(readBytes(path) != QByteArray("backup"));
}

void TestArchive::restoredDatabaseKeepsOwnerGroupAndMode()
{
#ifdef _WIN32
    QSKIP("Owner, group and mode belong to POSIX file systems; on Windows a new file takes the "
          "permissions its folder passes on.");
#else
    Office office;
    const QByteArray database = QFile::encodeName(office.settings.Filename);
    QVERIFY(writeBytes(office.settings.Filename, "alt"));
    office.backUp(8, "neu");
    // As a service run as root: the database belongs to its users.
    const bool root = ::geteuid() == 0;
    // As root the test picks ids that differ from root's own, so a new file that simply belonged
    // to its maker would fail. Any other user can only use his own ids.
    const uid_t owner = root ? 65534 : ::geteuid();
    const gid_t group = root ? 4321 : ::getegid();
    if (root)
        QCOMPARE(::chown(database.constData(), owner, group), 0);
    // With the common umask 022 a new file gets 0644, so 0640 shows that the mode was carried over
    // from the old database.
    QCOMPARE(::chmod(database.constData(), 0640), 0);

    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    QVERIFY(!restore.replaceDatabase(office.hourFile(8)));

    QCOMPARE(readBytes(office.settings.Filename), QByteArray("neu"));
    struct stat restored {};
    QCOMPARE(::stat(database.constData(), &restored), 0);
    QCOMPARE(restored.st_uid, owner);
    QCOMPARE(restored.st_gid, group);
    // The mask takes away the file type, which st_mode holds in its upper bits.
    QCOMPARE(restored.st_mode & 07777, mode_t(0640));
    // The comparisons above have been made by now. Skipping here only shows in the report that a
    // change of owner was not tested.
    if (!root)
        QSKIP("Only root can give a file to another user: owner and group were checked for this "
              "user only.");
#endif
}

void TestArchive::linkedArchiveIsRefused()
{
    if (linksHiddenByWine())
        QSKIP("Wine does not show a symbolic link to a Windows program as one.");
    Office office;
    // Another folder with files named like generations of this database.
    const QString elsewhere = office.dir.filePath(QStringLiteral("Anderswo"));
    QVERIFY(QDir().mkpath(elsewhere));
    QStringList strangers;
    // Five names, already in sorted order. Since the newest three would stay anyway, it takes more
    // than three for a wrong removal to show: days 1 and 2 would be the ones lost.
    for (int day = 1; day <= 5; ++day) {
        strangers.append(QStringLiteral("kestrel_2020-01-0%1.mdb").arg(day));
        QVERIFY(writeBytes(elsewhere + QLatin1Char('/') + strangers.last(), "fremd"));
    }
    // The link can take the name "Archiv" because Office makes no such folder beforehand.
    if (!makeSymbolicLink(elsewhere, office.archive()))
        QSKIP("This system does not let the test make a symbolic link.");

    office.backUp(9, "neu");
    const MaybeFailure failure =
        office.generations.recordBackup(office.hourFile(9), QDate(2026, 12, 16));
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("ist eine Verknüpfung")),
             qPrintable(failure->description));
    // No free space at all puts the strongest pressure on makeRoom, which must still not remove
    // anything through the link.
    office.generations.setFreeSpace([](const QString&) { return qint64(0); });
    office.generations.makeRoom(4096);

    QCOMPARE(namesIn(elsewhere), strangers);
    // Recording the generation failed, but the hour file, the backup itself, is untouched.
    QCOMPARE(readBytes(office.hourFile(9)), QByteArray("neu"));
}

void TestArchive::copyTo_data()
{
    QTest::addColumn<QString>("destination"); // relative to the temporary folder
    QTest::addColumn<bool>("copied");
    QTest::newRow("a new file") << QStringLiteral("Ansicht/kestrel-alt.mdb") << true;
    QTest::newRow("the database itself") << QStringLiteral("Daten/kestrel.mdb") << false;
    QTest::newRow("the backup itself") << QStringLiteral("Backup/kestrel_08_00.mdb") << false;
}

// Saving a copy elsewhere must change neither the live database nor the backup, whether it works
// or is refused, so both are compared in each row.
void TestArchive::copyTo()
{
    QFETCH(QString, destination);
    QFETCH(bool, copied);
    Office office;
    QVERIFY(QDir(office.dir.path()).mkpath(QStringLiteral("Ansicht")));
    QVERIFY(writeBytes(office.settings.Filename, "live"));
    office.backUp(8, "backup");
    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    const QString target = office.dir.filePath(destination);
    const MaybeFailure failure = restore.copyTo(office.hourFile(8), target);
    QCOMPARE(!failure, copied);
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("live"));
    QCOMPARE(readBytes(office.hourFile(8)), QByteArray("backup"));
    const QString log = QString::fromLatin1(office.logText());
    QVERIFY2(log.contains(QStringLiteral(";Wiederherstellung: Kopie speichern;;") +
                          (copied ? QStringLiteral("OK;") : QStringLiteral("Fehler;"))),
             qPrintable(log));
    QVERIFY2(log.contains(QDir::toNativeSeparators(target)), qPrintable(log));
    if (copied) {
        QCOMPARE(readBytes(target), QByteArray("backup"));
        // The backup was checked exactly once, and no other file was.
        QCOMPARE(office.check.checkedFiles, QStringList{office.hourFile(8)});
        QVERIFY(log.contains(QStringLiteral("Ziel: ") + QDir::toNativeSeparators(target)));
    }
}

// Fills a log with runs of different kinds and compares the marked cells as text, row by row from
// today backwards and by hour within a row.
void TestArchive::historyGrid()
{
    Office office;
    // A run without a slot was not tied to a planned hour. It is shown under the hour it started
    // in: 14:37 marks 14.
    const auto job = [](const QDate& day, QTime started, std::optional<QTime> slot, QString error) {
        BackupLogEntry entry;
        entry.started = wallClock(day, started);
        entry.slot = slot;
        entry.error = std::move(error);
        return entry;
    };
    const QDate today(2026, 12, 16);
    // The grid covers today and the 13 days before it, so 3 December is the last day shown and the
    // entry of 2 December must not appear.
    const QList<BackupLogEntry> entries = {
        job(today.addDays(-14), QTime(10, 0, 1), QTime(10, 0), QString()), // too old to show
        job(today.addDays(-13), QTime(7, 0, 1), QTime(7, 0), QString()),
        job(today.addDays(-1), QTime(14, 37, 0), std::nullopt, QString()),
        job(today, QTime(10, 0, 1), QTime(10, 0), QString()),
        job(today, QTime(11, 0, 2), QTime(11, 0), QStringLiteral("Fehler: Zugriff verweigert in Zeile 330")),
        job(today, QTime(12, 0, 1), QTime(12, 0), QStringLiteral("Fehler: voll in Zeile 330")),
        job(today, QTime(12, 20, 0), std::nullopt, QString()), // the hour made good by hand
    };
    for (const BackupLogEntry& entry : entries)
        QVERIFY(!office.log.append(entry));
    // A restore is in the log too but is no backup, so hour 13 must stay unmarked.
    BackupLogEntry restore = job(today, QTime(13, 5, 0), std::nullopt, QString());
    restore.kind = QStringLiteral("Wiederherstellung");
    QVERIFY(!office.log.append(restore));
    // The service's hour, one a scheduler's command made, and one the tray program found done.
    BackupLogEntry service = job(today, QTime(15, 0, 1), QTime(15, 0), QStringLiteral("Fehler: weg in Zeile 120"));
    service.kind = QStringLiteral("Dienst");
    QVERIFY(!office.log.append(service));
    BackupLogEntry command = job(today, QTime(16, 0, 3), QTime(16, 0), QString());
    command.kind = QStringLiteral("Befehl");
    QVERIFY(!office.log.append(command));
    BackupLogEntry elsewhere = job(today, QTime(17, 0, 0), QTime(17, 0), QString());
    elsewhere.backedUpBy = QStringLiteral("bereits von SERVER gesichert (Dienst)");
    QVERIFY(!office.log.append(elsewhere));
    // Hour 15 stays red although this entry has no error. It is added last, but its start,
    // 15:00:00, lies a second before that of the failed run.
    BackupLogEntry elsewhereButFailed = job(today, QTime(15, 0, 0), QTime(15, 0), QString());
    elsewhereButFailed.backedUpBy = QStringLiteral("bereits von SERVER gesichert (Dienst)");
    QVERIFY(!office.log.append(elsewhereButFailed));

    const HistoryGrid grid = buildHistoryGrid(office.log, today, QStringLiteral("07:00"), QStringLiteral("18:00"));
    QCOMPARE(grid.note, QString());
    QCOMPARE(grid.days.size(), 14);
    QCOMPARE(grid.days.first(), today);
    QCOMPARE(grid.days.last(), today.addDays(-13));
    QCOMPARE(grid.hours.first(), 7);
    QCOMPARE(grid.hours.last(), 18);

    QStringList marked;
    for (int row = 0; row < grid.days.size(); ++row) {
        for (int column = 0; column < grid.hours.size(); ++column) {
            if (grid.cells[row][column] == HistoryGrid::Cell::None)
                continue;
            marked.append(QStringLiteral("%1 %2 %3")
                              .arg(grid.days[row].toString(QStringLiteral("dd.MM.")))
                              .arg(grid.hours[column])
                              .arg(grid.cells[row][column] == HistoryGrid::Cell::Failed ? "rot" : "grün"));
        }
    }
    QCOMPARE(marked, QStringList({"16.12. 10 grün", "16.12. 11 rot", "16.12. 12 grün",
                                  "16.12. 15 rot", "16.12. 16 grün", "16.12. 17 grün",
                                  "15.12. 14 grün", "03.12. 7 grün"}));
    // The columns begin at 7, so column 10 is hour 17, and columns 4 and 5 are the hours 11 and
    // 12. Hour 12 is green after the run by hand, yet its tool tip still tells of the failure.
    QVERIFY(grid.toolTips[0][10].contains(QStringLiteral("geplant: bereits von SERVER gesichert (Dienst)")));
    QVERIFY(grid.toolTips[0][4].contains(QStringLiteral("Fehler: Zugriff verweigert in Zeile 330")));
    QVERIFY(grid.toolTips[0][5].contains(QStringLiteral("Fehler: voll in Zeile 330")));

    // Only full hours inside the window get a column: 07:00 lies before 07:30 and drops out, and
    // 11:00 is the last one up to 11:59.
    const HistoryGrid later = buildHistoryGrid(office.log, today, QStringLiteral("07:30"), QStringLiteral("11:59"));
    QCOMPARE(later.hours, QList<int>({8, 9, 10, 11}));
}

void TestArchive::historyGridOfAnUnusableLog_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no log at all
    QTest::addColumn<QString>("note");
    QTest::addColumn<bool>("shown");

    QTest::newRow("no log yet") << QByteArray() << QStringLiteral("noch kein Backup-Protokoll") << false;
    // The length is given because the contents begin with a zero byte, at which a plain C string
    // would end.
    QTest::newRow("not a log") << QByteArray("\x00\x01 M\xFCll\r\n", 9)
                               << QStringLiteral("beschädigt") << false;
    // The first entry breaks off within its second field, the next one is whole. The broken line
    // is counted in the note and must not keep the whole one from being shown.
    QByteArray torn = BackupLog::headerLine() + "16.12.2026 10:00:01;gepl\r\n"
                      + "16.12.2026 11:00:01;geplant;11:00;OK;x.mdb;1;0,3;\r\n";
    QTest::newRow("a line cut off") << torn << QStringLiteral("1 Zeile(n)") << true;
}

void TestArchive::historyGridOfAnUnusableLog()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, note);
    QFETCH(bool, shown);
    Office office;
    // Without contents no file is written, so that the log is really absent and not just empty.
    if (!content.isEmpty())
        QVERIFY(writeBytes(office.log.path(), content));
    const HistoryGrid grid = buildHistoryGrid(office.log, QDate(2026, 12, 16), QStringLiteral("07:00"),
                                              QStringLiteral("18:00"));
    QVERIFY2(grid.note.contains(note), qPrintable(grid.note));
    // Even without a usable log the grid has its full size, so the caller can show it together
    // with the note.
    QCOMPARE(grid.days.size(), 14);
    // Column 4 is hour 11, the hour of the one whole line. In the other rows the cell must not be
    // marked as a success.
    QCOMPARE(grid.cells[0][4] == HistoryGrid::Cell::Succeeded, shown);
}

// Makes a main function with an application object but no GUI. The event loop it brings is needed
// by the test that waits for signals. The .moc file has to be included here because the Q_OBJECT
// class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestArchive)
#include "TestArchive.moc"
