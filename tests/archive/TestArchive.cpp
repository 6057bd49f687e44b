#include "archive/ArchiveCommandLine.h"
#include "archive/BackupFileCheck.h"
#include "archive/BackupList.h"
#include "archive/BackupNames.h"
#include "archive/Generations.h"
#include "archive/HardLink.h"
#include "archive/HistoryGrid.h"
#include "archive/Restore.h"
#include "backup/BackupFakes.h"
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
#include <unistd.h>
#endif

namespace {

class FakeClock final : public Clock {
public:
    QDateTime current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 5));
    QDateTime now() const override { return current; }
};

// A program folder with its log, a database and a backup folder, all in a temporary folder.
struct Office {
    QTemporaryDir dir;
    Settings settings;
    FakeClock clock;
    FakeFileCheck check;
    BackupLog log{dir.filePath(QStringLiteral("Programm"))};
    Generations generations{settings, check, clock, &log};

    Office()
    {
        QDir(dir.path()).mkpath(QStringLiteral("Programm"));
        QDir(dir.path()).mkpath(QStringLiteral("Daten"));
        QDir(dir.path()).mkpath(QStringLiteral("Backup"));
        settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Daten/kestrel.mdb")));
        settings.TargetDir =
            QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
    }
    QString backupFolder() const { return dir.filePath(QStringLiteral("Backup")); }
    QString archive() const { return dir.filePath(QStringLiteral("Backup/Archiv")); }
    QString hourFile(int hour) const
    {
        return dir.filePath(QStringLiteral("Backup/kestrel_%1_00.mdb").arg(hour, 2, 10, QLatin1Char('0')));
    }
    QString generation(const QDate& day) const
    {
        return archive() + QStringLiteral("/kestrel_") + day.toString(Qt::ISODate) +
               QStringLiteral(".mdb");
    }
    // A backup as the job makes it: a new file that takes the hour file's name.
    void backUp(int hour, const QByteArray& content)
    {
        const QString source = dir.filePath(QStringLiteral("Backup/neu"));
        QVERIFY(writeBytes(source, content));
        QVERIFY(!renameReplacing(source, hourFile(hour)));
    }
    QByteArray logText() const { return readBytes(log.path()); }
};

QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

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
        m_handle = CreateFileW(QDir::toNativeSeparators(path).toStdWString().c_str(),
                               GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
#else
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_SH);
#endif
    }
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

Failure noLinks()
{
    return windowsFailure(1); // what FAT answers: "Unzulässige Funktion"
}

} // namespace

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
    void copyTo_data();
    void copyTo();
    void commandLine_data();
    void commandLine();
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

void TestArchive::generationKeepsItsDayWhenTheHourFileIsReplaced()
{
    QFETCH(bool, linksWork);
    Office office;
    int linked = 0;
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
    office.backUp(11, "Montag 11 Uhr");
    QVERIFY(!office.generations.recordBackup(office.hourFile(11), monday));
    QCOMPARE(readBytes(office.generation(monday)), QByteArray("Montag 11 Uhr"));

    // The next day's backups replace the hour files that Monday's generation was made from.
    office.backUp(10, "Dienstag 10 Uhr");
    QVERIFY(!office.generations.recordBackup(office.hourFile(10), tuesday));
    office.backUp(11, "Dienstag 11 Uhr");
    QCOMPARE(readBytes(office.generation(monday)), QByteArray("Montag 11 Uhr"));
    QCOMPARE(readBytes(office.generation(tuesday)), QByteArray("Dienstag 10 Uhr"));
    QCOMPARE(readBytes(office.hourFile(11)), QByteArray("Dienstag 11 Uhr"));
    QCOMPARE(linked, linksWork ? 3 : 0);
    // The fallback copy is proven like a backup.
    QCOMPARE(office.check.checkedCopies, linksWork ? 0 : 3);
    QCOMPARE(namesIn(office.archive()),
             QStringList({"kestrel_2026-12-14.mdb", "kestrel_2026-12-15.mdb"}));
}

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

void TestArchive::retention_data()
{
    QTest::addColumn<QList<QDate>>("backupDays");
    QTest::addColumn<QList<QDate>>("kept");

    QTest::newRow("twenty days in a row")
        << daysFrom({2026, 12, 1}, {2026, 12, 20}) << daysFrom({2026, 12, 7}, {2026, 12, 20});

    QList<QDate> yearKept = daysFrom({2026, 12, 3}, {2026, 12, 16});
    for (int month = 1; month <= 11; ++month)
        yearKept.append(QDate(2026, month, 1).addMonths(1).addDays(-1));
    QTest::newRow("every day for more than a year: 14 days and the month ends of 12 months")
        << daysFrom({2025, 11, 1}, {2026, 12, 16}) << yearKept;

    const QList<QDate> weekdays = daysFrom({2026, 11, 2}, {2026, 12, 16}, true);
    QTest::newRow("days without a backup do not count") << weekdays << weekdays.mid(weekdays.size() - 14);

    const QList<QDate> scattered = {{2026, 2, 3}, {2026, 5, 20}, {2026, 5, 28}, {2026, 12, 1}};
    QTest::newRow("fewer than 14 days") << scattered << scattered;

    QList<QDate> afterGap = daysFrom({2026, 10, 1}, {2026, 10, 20});
    afterGap.append({2026, 12, 16});
    QList<QDate> afterGapKept = daysFrom({2026, 10, 8}, {2026, 10, 20});
    afterGapKept.append({2026, 12, 16});
    QTest::newRow("a month without backups") << afterGap << afterGapKept;

    // A clock set back a year: the day of the wrong date stays, the month ends after it too.
    QList<QDate> clockBack = daysFrom({2026, 1, 1}, {2026, 12, 16});
    clockBack.append({2025, 12, 16});
    QList<QDate> clockBackKept = yearKept;
    clockBackKept.append({2025, 12, 16});
    QTest::newRow("clock set back") << clockBack << clockBackKept;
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
    QVERIFY(QDir().mkpath(office.archive() + QStringLiteral("/kestrel_2020-01-02.mdb")));
    for (const QString& name : strangers.mid(0, 4))
        QVERIFY(writeBytes(office.archive() + QLatin1Char('/') + name, "fremd"));

    for (const QDate& day : std::as_const(backupDays)) {
        office.backUp(9, day.toString(Qt::ISODate).toLatin1());
        QVERIFY(!office.generations.recordBackup(office.hourFile(9), day));
    }

    QStringList expected = strangers;
    for (const QDate& day : std::as_const(kept)) {
        expected.append(QStringLiteral("kestrel_") + day.toString(Qt::ISODate) + QStringLiteral(".mdb"));
        QCOMPARE(readBytes(office.generation(day)), day.toString(Qt::ISODate).toLatin1());
    }
    expected.sort();
    QCOMPARE(namesIn(office.archive()), expected);
    QCOMPARE(namesIn(office.backupFolder()), QStringList({"Archiv", "kestrel_09_00.mdb"}));
}

void TestArchive::lowSpaceRemovesOldestGenerations_data()
{
    QTest::addColumn<int>("removalsNeeded");
    QTest::addColumn<int>("linkedDay"); // 0: none; else the day of December linked to an hour file
    QTest::addColumn<QList<int>>("removedDays");

    QTest::newRow("enough space") << 0 << 0 << QList<int>{};
    QTest::newRow("one generation is enough") << 1 << 0 << QList<int>{1};
    QTest::newRow("three generations") << 3 << 0 << QList<int>{1, 2, 3};
    QTest::newRow("never enough: the newest three stay") << 99 << 0 << QList<int>{1, 2, 3, 4, 5};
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
    office.generations.setFreeSpace([&](const QString& folder) -> qint64 {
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
    const QList<File> files = {
        {office.hourFile(7), QDateTime(QDate(2026, 12, 16), QTime(7, 0, 3)), "sieben"},
        {office.generation(QDate(2026, 12, 15)), QDateTime(QDate(2026, 12, 15), QTime(18, 0, 2)), "gestern"},
        {kept, QDateTime(QDate(2026, 12, 16), QTime(9, 30, 0)), "vorher"},
        {office.hourFile(8), QDateTime(QDate(2026, 12, 15), QTime(8, 0, 4)), "acht!"},
    };
    for (const File& file : files) {
        QVERIFY(writeBytes(file.path, file.content));
        QFile handle(file.path);
        QVERIFY(handle.open(QIODevice::ReadWrite));
        QVERIFY(handle.setFileTime(file.written, QFileDevice::FileModificationTime));
    }
    for (const char* other : {"kestrel_25_00.mdb", "kestrel_07_00.mdb.txt", "anders_07_00.mdb",
                                 "Archiv/kestrel_07_00.mdb"})
        QVERIFY(writeBytes(office.backupFolder() + QLatin1Char('/') + other, "fremd"));

    const QList<BackupFile> list = listBackups(office.settings);
    QStringList shown;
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
    QSignalSpy checked(&checks, &BackupChecks::checked);
    QSignalSpy finished(&checks, &BackupChecks::finished);
    checks.start(paths);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(checked.count(), 3);
    QCOMPARE(checked[1].at(0).toInt(), 1);
    QCOMPARE(checked[1].at(1).toString(), QStringLiteral("fehlerhaft: Die Seite 7 fehlt."));
    QCOMPARE(checked[1].at(2).toBool(), false);
    QCOMPARE(checked[2].at(1).toString(), QStringLiteral("in Ordnung"));
}

void TestArchive::realFileCheckVerdicts()
{
    const QString fixture = QStringLiteral(KMB_FIXTURES_DIR "/nwind-jet3.mdb");
    if (!QFile::exists(fixture))
        QSKIP("The real Access database nwind-jet3.mdb is not in the fixtures folder.");
    QTemporaryDir dir;
    const QString cut = dir.filePath(QStringLiteral("abgeschnitten.mdb"));
    QVERIFY(writeBytes(cut, readBytes(fixture).left(2048 * 3)));
    BackupFileCheck check;
    QCOMPARE(verdictText(check.checkFile(fixture)), QStringLiteral("in Ordnung"));
    QVERIFY(verdictText(check.checkFile(cut)).startsWith(QStringLiteral("fehlerhaft: ")));
}

void TestArchive::replaceDatabase_data()
{
    QTest::addColumn<QString>("lockFile");
    QTest::addColumn<bool>("heldOpen");
    QTest::addColumn<bool>("backupRejected");
    QTest::addColumn<bool>("backupRunning");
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
    if (lockFile == QLatin1String("-")) {
        lockFile.clear();
        restore.setLinkMaker([](const QString&, const QString&) { return noLinks(); });
    }
    if (!lockFile.isEmpty())
        QVERIFY(writeBytes(office.dir.filePath(QStringLiteral("Daten/") + lockFile), ""));
    if (backupRejected)
        office.check.fileFailure = Failure{-2147467259, QStringLiteral("beschädigt")};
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
        QVERIFY(office.logText().contains("16.12.2026 10:00:05;Wiederherstellung;;OK;"));
        return;
    }
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(why), qPrintable(failure->description));
    if (!lockFile.isEmpty())
        QVERIFY(failure->description.contains(lockFile));
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("heute kaputt"));
    QVERIFY(keptAs.isEmpty());
    // Nothing changed, so nothing is kept.
    QVERIFY(!QFile::exists(keptPath));
    QVERIFY(office.logText().contains(";Wiederherstellung;;Fehler;"));
}

void TestArchive::secondRestoreInTheSameMinuteKeepsTheFirst()
{
    Office office;
    QVERIFY(writeBytes(office.settings.Filename, "original"));
    office.backUp(8, "acht");
    office.backUp(9, "neun");
    Restore restore(office.settings, office.check, office.clock, &office.log, office.generations);
    QVERIFY(!restore.replaceDatabase(office.hourFile(8)));
    office.clock.current = office.clock.current.addSecs(30);
    QString keptAs;
    QVERIFY(!restore.replaceDatabase(office.hourFile(9), &keptAs));
    const QString first = office.backupFolder() + QStringLiteral("/kestrel_vor_Wiederherstellung_2026-12-16_10_00.mdb");
    QCOMPARE(readBytes(first), QByteArray("original"));
    QCOMPARE(QFileInfo(keptAs).fileName(), QStringLiteral("kestrel_vor_Wiederherstellung_2026-12-16_10_00_2.mdb"));
    QCOMPARE(readBytes(keptAs), QByteArray("acht"));
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("neun"));
}

void TestArchive::copyTo_data()
{
    QTest::addColumn<QString>("destination"); // relative to the temporary folder
    QTest::addColumn<bool>("copied");
    QTest::newRow("a new file") << QStringLiteral("Ansicht/kestrel-alt.mdb") << true;
    QTest::newRow("the database itself") << QStringLiteral("Daten/kestrel.mdb") << false;
    QTest::newRow("the backup itself") << QStringLiteral("Backup/kestrel_08_00.mdb") << false;
}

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
    if (copied) {
        QCOMPARE(readBytes(target), QByteArray("backup"));
        QCOMPARE(office.check.checkedFiles, QStringList{office.hourFile(8)});
    }
}

void TestArchive::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");   // a part of the normal output
    QTest::addColumn<QString>("error");    // a part of the error output
    QTest::addColumn<QByteArray>("database"); // its content afterwards
    QTest::addColumn<bool>("withSettings");

    const QByteArray live = "live";
    QTest::newRow("list") << QStringList{"--list-backups"} << 0
                          << QStringLiteral("kestrel_08_00.mdb\t15.12.2026 08:00\t6\tin Ordnung\tSicherungsordner\n")
                          << QString() << live << true;
    QTest::newRow("restore by name") << QStringList{"--restore", "kestrel_08_00.mdb"} << 0
                                     << QStringLiteral("wurde durch das Backup") << QString()
                                     << QByteArray("backup") << true;
    QTest::newRow("restore to a folder") << QStringList{"--restore", "kestrel_08_00.mdb", "--to", "Ansicht"}
                                         << 0 << QStringLiteral("kopiert") << QString() << live << true;
    QTest::newRow("to a file that is there") << QStringList{"--restore", "kestrel_08_00.mdb", "--to", "Daten/kestrel.mdb"}
                                             << 1 << QString() << QStringLiteral("gibt es schon") << live << true;
    QTest::newRow("no such backup") << QStringList{"--restore", "kestrel_09_00.mdb"} << 1 << QString()
                                    << QStringLiteral("gibt es nicht") << live << true;
    QTest::newRow("database open") << QStringList{"--restore", "kestrel_08_00.mdb", "lock"} << 1
                                   << QString() << QStringLiteral("Sperrdatei") << live << true;
    QTest::newRow("no settings") << QStringList{"--list-backups"} << 1 << QString()
                                 << QStringLiteral("keine Einstellungen") << live << false;
    QTest::newRow("restore without a file") << QStringList{"--restore"} << 2 << QString()
                                            << QStringLiteral("Ungültiger Aufruf") << live << true;
    QTest::newRow("to without a path") << QStringList{"--restore", "kestrel_08_00.mdb", "--to"} << 2
                                       << QString() << QStringLiteral("Ungültiger Aufruf") << live << true;
    QTest::newRow("list with more") << QStringList{"--list-backups", "x"} << 2 << QString()
                                    << QStringLiteral("Ungültiger Aufruf") << live << true;
}

void TestArchive::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, error);
    QFETCH(QByteArray, database);
    QFETCH(bool, withSettings);
    Office office;
    QVERIFY(QDir(office.dir.path()).mkpath(QStringLiteral("Ansicht")));
    QVERIFY(writeBytes(office.settings.Filename, "live"));
    office.backUp(8, "backup");
    QFile hourFile(office.hourFile(8));
    QVERIFY(hourFile.open(QIODevice::ReadWrite));
    QVERIFY(hourFile.setFileTime(QDateTime(QDate(2026, 12, 15), QTime(8, 0)), QFileDevice::FileModificationTime));
    hourFile.close();
    const QString program = office.dir.filePath(QStringLiteral("Programm"));
    if (withSettings)
        QVERIFY(writeBytes(program + QStringLiteral("/BCK_Settings.ini"), *settingsFileContent(office.settings)));
    if (arguments.last() == QLatin1String("lock")) {
        arguments.removeLast();
        QVERIFY(writeBytes(office.dir.filePath(QStringLiteral("Daten/kestrel.ldb")), ""));
    }
    // Paths of the call relative to the temporary folder, as an administrator would be in it.
    const QString previous = QDir::currentPath();
    QDir::setCurrent(office.dir.path());
    QString out;
    QString err;
    const int result = runArchiveCommand(arguments, program, office.clock, office.check,
                                         {[&](const QString& text) { out += text; },
                                          [&](const QString& text) { err += text; }});
    QDir::setCurrent(previous);

    QCOMPARE(result, status);
    QVERIFY2(out.contains(output), qPrintable(out));
    QVERIFY2(error.isEmpty() ? err.isEmpty() : err.contains(error), qPrintable(err));
    QCOMPARE(readBytes(office.settings.Filename), database);
    if (arguments.contains(QStringLiteral("Ansicht")))
        QCOMPARE(readBytes(office.dir.filePath(QStringLiteral("Ansicht/kestrel_08_00.mdb"))), QByteArray("backup"));
}

void TestArchive::historyGrid()
{
    Office office;
    const auto job = [](const QDate& day, QTime started, std::optional<QTime> slot, QString error) {
        BackupLogEntry entry;
        entry.started = wallClock(day, started);
        entry.slot = slot;
        entry.error = std::move(error);
        return entry;
    };
    const QDate today(2026, 12, 16);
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
    BackupLogEntry restore = job(today, QTime(13, 5, 0), std::nullopt, QString());
    restore.kind = QStringLiteral("Wiederherstellung");
    QVERIFY(!office.log.append(restore));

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
                                  "15.12. 14 grün", "03.12. 7 grün"}));
    QVERIFY(grid.toolTips[0][4].contains(QStringLiteral("Fehler: Zugriff verweigert in Zeile 330")));
    QVERIFY(grid.toolTips[0][5].contains(QStringLiteral("Fehler: voll in Zeile 330")));

    const HistoryGrid later = buildHistoryGrid(office.log, today, QStringLiteral("07:30"), QStringLiteral("11:59"));
    QCOMPARE(later.hours, QList<int>({8, 9, 10, 11}));
}

void TestArchive::historyGridOfAnUnusableLog_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no log at all
    QTest::addColumn<QString>("note");
    QTest::addColumn<bool>("shown");

    QTest::newRow("no log yet") << QByteArray() << QStringLiteral("noch kein Backup-Protokoll") << false;
    QTest::newRow("not a log") << QByteArray("\x00\x01 M\xFCll\r\n", 9)
                               << QStringLiteral("beschädigt") << false;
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
    if (!content.isEmpty())
        QVERIFY(writeBytes(office.log.path(), content));
    const HistoryGrid grid = buildHistoryGrid(office.log, QDate(2026, 12, 16), QStringLiteral("07:00"),
                                              QStringLiteral("18:00"));
    QVERIFY2(grid.note.contains(note), qPrintable(grid.note));
    QCOMPARE(grid.days.size(), 14);
    QCOMPARE(grid.cells[0][4] == HistoryGrid::Cell::Succeeded, shown);
}

QTEST_GUILESS_MAIN(TestArchive)
#include "TestArchive.moc"
