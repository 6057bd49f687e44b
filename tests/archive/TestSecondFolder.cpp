/*
 * Runs the second folder, the listing, the restore and the command line against real files in a
 * temporary directory. Each test builds an Office, writes dated generations into its
 * Backup/Archiv, lets SecondFolder::update copy them to a SecondPlace, then compares file
 * contents, directory names, the returned Outcome and the log text. The second place is a plain
 * folder or a mounted test volume, so a test looks at its skipReason before touching the folder.
 * Dates and file times are fixed, and code that needs the current time gets the Office's
 * FixedClock, so expected names and log counts do not depend on the day of the run.
 */
#include "archive/BackupFileCheck.h"
#include "archive/BackupList.h"
#include "archive/Generations.h"
#include "archive/Restore.h"
#include "archive/SecondFolder.h"
#include "backup/BackupFakes.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/Clock.h"
#include "core/DetachedThread.h"
#include "core/Windows1252.h"
#include "credentials/DatabasePasswordStore.h"
#include "history/BackupLog.h"
#include "settings/SettingsFile.h"
#include "support/Gate.h"
#include "support/TestFiles.h"
#include "support/TestVolume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <future>
#include <memory>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// What a command printed; it asks for nothing.
class CollectingConsole final : public ConsolePort {
public:
    // Holds references to the caller's strings, so both must outlive the console. Text is
    // appended, which means clearing between two commands is up to the caller.
    CollectingConsole(QString& out, QString& err) : m_out(out), m_err(err) {}
    std::optional<QString> readSecretLine(const QString&) override { return std::nullopt; }
    void writeOut(const QString& text) override { m_out += text; }
    void writeError(const QString& text) override { m_err += text; }

private:
    QString& m_out;
    QString& m_err;
};

// The listing and the restore never touch a password.
class UnusedStore final : public DatabasePasswordStore {
public:
    // An empty MaybeFailure means success, so a caller goes on as if the password had been stored.
    MaybeFailure storePassword(const QString&) override { return std::nullopt; }
    MaybeFailure clearPassword() override { return std::nullopt; }
};

// One PC: its program folder with the log, the database and the backup folder with Archiv.
struct Office {
    // The log member is built before this body runs, so at that moment the Programm folder need
    // not exist yet.
    explicit Office(const QString& root) : root(root)
    {
        QDir(root).mkpath(QStringLiteral("Programm"));
        QDir(root).mkpath(QStringLiteral("Daten"));
        QDir(root).mkpath(QStringLiteral("Backup/Archiv"));
        // The base name of this file sets the names used throughout: kestrel.mdb gives generations
        // called kestrel_<date>.mdb and a folder called kestrel in the second place.
        settings.Filename = QDir::toNativeSeparators(root + QStringLiteral("/Daten/kestrel.mdb"));
        settings.TargetDir = QDir::toNativeSeparators(root + QStringLiteral("/Backup")) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
    }
    // Path of one day's generation, for example root/Backup/Archiv/kestrel_2026-12-16.mdb. It uses
    // forward slashes, so comparisons with paths from the program or its log convert it with
    // toNativeSeparators first.
    QString generation(const QDate& day) const
    {
        return root + QStringLiteral("/Backup/Archiv/kestrel_") + day.toString(Qt::ISODate) +
               QStringLiteral(".mdb");
    }
    // The day's generation as a backup at `time` leaves it.
    void makeGeneration(const QDate& day, const QByteArray& content, const QTime& time = QTime(10, 0, 3))
    {
        // A failing QVERIFY in a helper marks the test as failed but returns from the helper only;
        // the calling test runs on.
        QVERIFY(writeBytes(generation(day), content));
        setWritten(generation(day), QDateTime(day, time));
    }
    // Static, so tests can also date files outside the Office, such as copies in the second
    // folder. The file must be open for setFileTime to work, and ReadWrite opens it without
    // cutting its content.
    static void setWritten(const QString& path, const QDateTime& when)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(when, QFileDevice::FileModificationTime));
    }
    // Hands over the Office's own check, clock and log, the log by address, so the Office has to
    // stay alive and in place while the returned object is used. Several objects made from one
    // Office write to the same log.
    SecondFolder secondFolder(const QString& folder) { return {settings, folder, check, clock, &log}; }
    // The log is stored as Windows-1252. Without the decoding, searches for words with umlauts
    // such as "geprüft" would find nothing.
    QString logText() const { return decodeWindows1252(readBytes(log.path())); }

    // Must stay the first member: the initializer of log reads root, and members are initialized
    // in the order they are declared.
    QString root;
    Settings settings;
    // Two seconds after the default time of makeGeneration, 10:00:03, so the day's backup already
    // lies in the past. Tests that need time to pass assign to clock.current.
    FixedClock clock{wallClock(QDate(2026, 12, 16), QTime(10, 0, 5))};
    // Counts the copies it is asked to check, which lets a test prove that the check took place.
    // The short texts used as database content would be no use to a real check.
    FakeFileCheck check;
    BackupLog log{root + QStringLiteral("/Programm")};
};

// Where the copy of a day's generation is expected: below the second folder comes a folder named
// after the database, then Archiv, then the same file name as in the backup folder.
QString copyIn(const QString& second, const QDate& day)
{
    return second + QStringLiteral("/kestrel/Archiv/kestrel_") + day.toString(Qt::ISODate) +
           QStringLiteral(".mdb");
}

// Hidden and system entries are included on purpose, so that a leftover temporary file shows up in
// a comparison even if it is hidden. Sorted by name, to match generationNames.
QStringList namesIn(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                  QDir::Name);
}

// Builds the expected result for namesIn. Dates in ISO form sort by name in the same order as by
// day, so callers may pass the days in any order.
QStringList generationNames(const QList<QDate>& days)
{
    QStringList names;
    for (const QDate& day : days)
        names.append(QStringLiteral("kestrel_") + day.toString(Qt::ISODate) + QStringLiteral(".mdb"));
    names.sort();
    return names;
}

// Content of one repeated character: block('n', 256) is 262144 bytes of 'n'. Different fill
// characters tell files of equal size apart.
QByteArray block(char fill, qint64 kib)
{
    return QByteArray(int(kib * 1024), fill);
}

// The second folder of a test: a plain folder beside the rest, or a volume of its own.
enum class Place { Folder = -1, Tmpfs = int(TestVolume::Kind::Tmpfs), Ext4 = int(TestVolume::Kind::Ext4),
                   // The values are those of TestVolume::Kind, so SecondPlace can turn a Place
                   // into a Kind with a plain cast. Folder has no counterpart there and takes -1;
                   // a new kind of volume needs an entry here with the matching value.
                   Fat32 = int(TestVolume::Kind::Fat32) };

// Makes the second folder and keeps its volume for as long as the object lives. The default size
// is 64 << 20 bytes, 64 MiB. If skipReason is not empty, folder must not be used. Tests declare it
// after their QTemporaryDir, so it is destroyed before the directory that holds its path.
struct SecondPlace {
    SecondPlace(Place place, const QString& path, qint64 bytes = qint64(64) << 20)
    {
        if (place == Place::Folder) {
            folder = path;
            QDir().mkpath(folder);
            return;
        }
        // The cast holds because Folder, the one value that is no Kind, has already returned
        // above.
        volume = std::make_unique<TestVolume>(TestVolume::Kind(int(place)), path, bytes);
        skipReason = volume->skipReason();
        // A folder on the volume, as on a NAS share or a USB disk with its own lost+found.
        folder = volume->path() + QStringLiteral("/Sicherung");
        if (skipReason.isEmpty() && !QDir().mkpath(folder))
            skipReason = QStringLiteral("cannot make a folder on the test volume");
    }
    // Has no trailing separator, so tests can append "/kestrel/Archiv" directly.
    QString folder;
    QString skipReason;
    // Stays null for Place::Folder; unmounting, remounting and freezing are possible only with a
    // real volume.
    std::unique_ptr<TestVolume> volume;
};

// Root passes folder permissions, so a folder set to mode 0 would still be writable and the test
// without rights would prove nothing.
bool isRoot()
{
#ifdef _WIN32
    return false;
#else
    return ::geteuid() == 0;
#endif
}

} // namespace

// Lets Place travel through QTest's data columns. The macro has to stand at global scope, outside
// the unnamed namespace, and before the first use of Place in addColumn or QFETCH.
Q_DECLARE_METATYPE(Place)

class TestSecondFolder : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs each private slot as a test. A slot ending in _data is not a test itself: it
    // supplies the rows for the slot of the same name, which then runs once per row.
    void copiesFollowOnEveryKindOfVolume_data();
    void copiesFollowOnEveryKindOfVolume();
    void secondFolderOnAnotherDriveLetter();
    void unplugged_data();
    void unplugged();
    void fullDisk_data();
    void fullDisk();
    void weeklyRead_data();
    void weeklyRead();
    void restoreFromTheSecondFolder();
    void listingWaitsNoLongerThanItsLimit();
    void checksOfAHungCopyDoNotHoldTheWindow();
    void commandLineListsAndRestoresFromBothPlaces();
    void twoPcsWriteTheSameSecondFolder_data();
    void twoPcsWriteTheSameSecondFolder();
};

void TestSecondFolder::copiesFollowOnEveryKindOfVolume_data()
{
    // The column name is matched as text by QFETCH, which also demands the same type; a mismatch
    // shows at run time, not when compiling.
    QTest::addColumn<Place>("place");
    QTest::newRow("a folder on the same disk") << Place::Folder;
    QTest::newRow("tmpfs") << Place::Tmpfs;
    QTest::newRow("ext4 on a loop device") << Place::Ext4;
    QTest::newRow("FAT32 through fusefat, without hard links") << Place::Fat32;
}

void TestSecondFolder::copiesFollowOnEveryKindOfVolume()
{
    QFETCH(Place, place);
    QTemporaryDir dir;
    Office office(dir.path());
    SecondPlace second(place, dir.filePath(QStringLiteral("NAS")));
    if (!second.skipReason.isEmpty())
        QSKIP(qPrintable(second.skipReason));
    const QDate today(2026, 12, 16);
    // Three days without any copy in the second folder, so the first update has two days to catch
    // up on besides today's.
    office.makeGeneration(today.addDays(-2), "vorgestern", QTime(18, 0, 4));
    office.makeGeneration(today.addDays(-1), "gestern", QTime(17, 0, 2));
    office.makeGeneration(today, "heute um zehn", QTime(10, 0, 3));
    QVERIFY(writeBytes(office.root + QStringLiteral("/Backup/kestrel_10_00.mdb"), "heute um zehn"));

    SecondFolder folder = office.secondFolder(second.folder);
    SecondFolder::Outcome outcome = folder.update(today);
    // The message is read only when there is a failure, because the description may be evaluated
    // even if the check passes, and an empty optional has no message.
    QVERIFY2(!outcome.failure, qPrintable(outcome.failure ? outcome.failure->message() : QString()));
    // The order matters as well: missing days are copied oldest first.
    QCOMPARE(outcome.copied, QList<QDate>({today.addDays(-2), today.addDays(-1), today}));
    // Only the generations, under the database's name, and nothing half-made beside them.
    QCOMPARE(namesIn(second.folder), QStringList{"kestrel"});
    QCOMPARE(namesIn(second.folder + QStringLiteral("/kestrel")), QStringList{"Archiv"});
    QCOMPARE(namesIn(second.folder + QStringLiteral("/kestrel/Archiv")),
             generationNames({today.addDays(-2), today.addDays(-1), today}));
    for (int back = 0; back <= 2; ++back) {
        const QDate day = today.addDays(-back);
        QCOMPARE(readBytes(copyIn(second.folder, day)), readBytes(office.generation(day)));
        // Each copy says when its backup was made, to the two seconds FAT keeps.
        const qint64 apart = QFileInfo(office.generation(day)).lastModified().msecsTo(
            QFileInfo(copyIn(second.folder, day)).lastModified());
        // FAT stores modification times in steps of two seconds, so 10:00:03 cannot come back
        // exactly. Up to 2000 ms either way is accepted for all volumes.
        QVERIFY2(qAbs(apart) <= 2000, qPrintable(QString::number(apart)));
    }
    // Each copy was proven by the check before it took its name.
    QCOMPARE(office.check.checkedCopies, 3);

    // Nothing new, nothing to copy.
    QCOMPARE(folder.update(today).copied, QList<QDate>());
    // The day's next backup replaces the day's copy there.
    office.makeGeneration(today, "heute um elf", QTime(11, 0, 2));
    // The file name stays the same for the whole day, so update has to notice that the generation
    // behind it has changed since 10:00:03.
    QCOMPARE(folder.update(today).copied, QList<QDate>{today});
    QCOMPARE(readBytes(copyIn(second.folder, today)), QByteArray("heute um elf"));
    // Still three files: the new copy took the place of the old one and left nothing beside it.
    QCOMPARE(namesIn(second.folder + QStringLiteral("/kestrel/Archiv")).size(), 3);

    // The copies made after their day are in the log, the day's own are not.
    const QString log = office.logText();
    // Four copies were made in all, but the two of today, at ten and at eleven, are not logged as
    // lines of their own. That leaves December 14th and 15th.
    QCOMPARE(log.count(";Zweitziel;;OK;"), 2);
    QVERIFY(log.contains(QDir::toNativeSeparators(copyIn(second.folder, today.addDays(-2)))));
    QVERIFY(!log.contains(";Fehler;"));
}

void TestSecondFolder::secondFolderOnAnotherDriveLetter()
{
    // scripts/test-windows gives the Windows tests a drive letter of their own under Wine.
    const QString drive = qEnvironmentVariable("KMB_SECOND_DRIVE");
#ifdef _WIN32
    if (drive.isEmpty())
        QSKIP("KMB_SECOND_DRIVE names no drive letter for a second folder (scripts/test-windows sets it).");
#else
    if (drive.isEmpty())
        QSKIP("A drive letter of its own is a Windows matter; scripts/test-windows tests it under Wine.");
#endif
    QTemporaryDir dir;
    Office office(dir.path());
    // QTemporaryDir replaces the XXXXXX with random characters and removes the folder at the end,
    // so repeated runs on the same drive do not meet.
    QTemporaryDir onDrive(drive + QStringLiteral("/zweitziel-XXXXXX"));
    QVERIFY2(onDrive.isValid(), qPrintable(onDrive.errorString()));
    // Native separators and a trailing one, unlike the plain paths of the other tests, so this
    // form of the setting is covered too.
    const QString second = QDir::toNativeSeparators(onDrive.path()) + QDir::separator();
    // The first two characters are the letter and its colon. This makes sure the folder really
    // landed on the other drive before anything is concluded from the copies.
    QVERIFY(second.startsWith(drive.left(2), Qt::CaseInsensitive));
    const QDate today(2026, 12, 16);
    office.makeGeneration(today.addDays(-1), "gestern", QTime(17, 0, 2));
    office.makeGeneration(today, "heute", QTime(10, 0, 3));

    SecondFolder folder = office.secondFolder(second);
    const SecondFolder::Outcome outcome = folder.update(today);
    QVERIFY2(!outcome.failure, qPrintable(outcome.failure ? outcome.failure->message() : QString()));
    QCOMPARE(outcome.copied, QList<QDate>({today.addDays(-1), today}));
    QCOMPARE(readBytes(copyIn(onDrive.path(), today)), QByteArray("heute"));
    const QList<BackupFile> listed = listBackups(office.settings, second, std::chrono::seconds(10), nullptr);
    // Both days are listed from the second folder; the two files in the backup folder are in the
    // same list but have another place.
    QCOMPARE(std::count_if(listed.begin(), listed.end(),
                           [](const BackupFile& b) { return b.place == BackupPlace::SecondFolder; }),
             2);
    // The newest day exists in both places, so its copy on the other drive has to be among the
    // first two entries. The test accepts either position.
    QVERIFY(listed.first().path.startsWith(drive.left(2), Qt::CaseInsensitive) ||
            listed.at(1).path.startsWith(drive.left(2), Qt::CaseInsensitive));
}

void TestSecondFolder::unplugged_data()
{
    QTest::addColumn<Place>("place");
    QTest::addColumn<QString>("how"); // "remove", "unmount", "rights", "read-only"
    QTest::addColumn<QString>("reason");

    // Windows names a missing last folder of a path as a file not found, Linux cannot tell.
#ifdef _WIN32
    const QString gone = QStringLiteral("nicht erreichbar: Das System kann die angegebene Datei nicht finden.");
#else
    const QString gone = QStringLiteral("nicht erreichbar: Das System kann den angegebenen Pfad nicht finden.");
#endif
    QTest::newRow("folder renamed away") << Place::Folder << QStringLiteral("remove") << gone;
    QTest::newRow("USB disk (ext4) pulled out") << Place::Ext4 << QStringLiteral("unmount")
                                                << QStringLiteral("nicht erreichbar: Das System kann den angegebenen Pfad nicht finden.");
    QTest::newRow("FAT32 stick pulled out") << Place::Fat32 << QStringLiteral("unmount")
                                            << QStringLiteral("nicht erreichbar: Das System kann den angegebenen Pfad nicht finden.");
    QTest::newRow("share without rights") << Place::Folder << QStringLiteral("rights")
                                          << QStringLiteral("Zugriff verweigert");
    QTest::newRow("medium write-protected") << Place::Tmpfs << QStringLiteral("read-only")
                                            << QStringLiteral("Das Medium ist schreibgeschützt.");
}

// Copies Monday, takes the second folder away for Tuesday and Wednesday, and gives it back on
// Thursday. Both failures must be reported and logged, and the missing days must follow without
// help.
void TestSecondFolder::unplugged()
{
    QFETCH(Place, place);
    QFETCH(QString, how);
    QFETCH(QString, reason);
    if (how == QLatin1String("rights") && isRoot())
        QSKIP("Root opens every folder; scripts/test runs this as an ordinary user.");
#ifdef _WIN32
    if (how != QLatin1String("remove"))
        QSKIP("Folder rights and mounts are tested on Linux.");
#endif
    QTemporaryDir dir;
    Office office(dir.path());
    SecondPlace second(place, dir.filePath(QStringLiteral("NAS")));
    if (!second.skipReason.isEmpty())
        QSKIP(qPrintable(second.skipReason));
    // Renaming to a sibling keeps the content, so the same folder with Monday's copy in it can
    // come back later.
    const QString away = dir.filePath(QStringLiteral("NAS-weg"));
    const QDate monday(2026, 12, 14);
    office.makeGeneration(monday, "Montag");
    SecondFolder folder = office.secondFolder(second.folder);
    QVERIFY(!folder.update(monday).failure);

    // Each way of losing the folder has its counterpart in plugIn. Whatever is not "remove",
    // "unmount" or "rights" ends in the write protection, so a new value in the how column needs a
    // branch in both.
    const auto unplug = [&] {
        if (how == QLatin1String("remove"))
            return QDir().rename(second.folder, away);
        if (how == QLatin1String("unmount"))
            return second.volume->unmount();
#ifndef _WIN32
        if (how == QLatin1String("rights"))
            return ::chmod(QFile::encodeName(second.folder).constData(), 0) == 0;
#endif
        return second.volume->remountReadOnly();
    };
    const auto plugIn = [&] {
        if (how == QLatin1String("remove"))
            return QDir().rename(away, second.folder);
        if (how == QLatin1String("unmount"))
            return second.volume->mountAgain();
#ifndef _WIN32
        // Gives the owner full access again; without it Thursday's update and the reads below
        // would fail on the folder.
        if (how == QLatin1String("rights"))
            return ::chmod(QFile::encodeName(second.folder).constData(), 0755) == 0;
#endif
        return second.volume->remountReadWrite();
    };
    QVERIFY(unplug());
    // The same SecondFolder object is used throughout, so it also has to recover from its own
    // earlier failures.
    for (const QDate& day : {monday.addDays(1), monday.addDays(2)}) {
        // The content is the day's date as text, so a copy stored under the wrong day would be
        // noticed.
        office.makeGeneration(day, day.toString(Qt::ISODate).toLatin1());
        const SecondFolder::Outcome outcome = folder.update(day);
        QVERIFY(outcome.failure);
        QVERIFY2(outcome.failure->description.contains(reason), qPrintable(outcome.failure->description));
        QVERIFY(outcome.copied.isEmpty());
    }
    // Nothing stands in for the unplugged disk on this one.
    if (how == QLatin1String("remove") || how == QLatin1String("unmount"))
        QVERIFY(!QFileInfo::exists(second.folder));
    const QString log = office.logText();
    // One line for each failed day, and each names the reason: a run that fails again is logged
    // again.
    QCOMPARE(log.count(QStringLiteral(";Zweitziel;;Fehler;")), 2);
    QCOMPARE(log.count(reason), 2);

    // Back again: the missing days follow, oldest first, with the day's own.
    QVERIFY(plugIn());
    const QDate thursday = monday.addDays(3);
    office.makeGeneration(thursday, "Donnerstag");
    const SecondFolder::Outcome outcome = folder.update(thursday);
    QVERIFY2(!outcome.failure, qPrintable(outcome.failure ? outcome.failure->message() : QString()));
    // Monday is not in the list, because its copy survived the absence and is still up to date.
    QCOMPARE(outcome.copied, QList<QDate>({monday.addDays(1), monday.addDays(2), thursday}));
    QCOMPARE(namesIn(second.folder + QStringLiteral("/kestrel/Archiv")),
             generationNames({monday, monday.addDays(1), monday.addDays(2), thursday}));
    QCOMPARE(readBytes(copyIn(second.folder, monday.addDays(1))), QByteArray("2026-12-15"));
}

void TestSecondFolder::fullDisk_data()
{
    QTest::addColumn<int>("oldCopies");    // in the second folder before, from December 1st on
    QTest::addColumn<int>("fillerKib");    // another program's file there
    QTest::addColumn<QList<int>>("removed"); // days of December removed to make room
    QTest::addColumn<bool>("copied");

    // The volume holds 2048 KiB. Three old copies and today's take 4 × 256 = 1024, the filler 800,
    // which leaves 224, too little for another 256. Removing the copy of December 1st raises that
    // to 480, and the new one fits.
    QTest::newRow("room made by removing the oldest copy") << 3 << 800 << QList<int>{1} << true;
    // Here 3 × 256 + 1200 = 1968 KiB are taken and 80 are left. The row expects the copy to be
    // refused and both old copies to stay.
    QTest::newRow("not enough room even then") << 2 << 1200 << QList<int>{} << false;
}

// Fills a small tmpfs to a known level and lets the day's newer backup replace its morning copy.
// Whether or not that works, the previous copy must not be lost to a half-written one.
void TestSecondFolder::fullDisk()
{
    QFETCH(int, oldCopies);
    QFETCH(int, fillerKib);
    QFETCH(QList<int>, removed);
    QFETCH(bool, copied);
    QTemporaryDir dir;
    Office office(dir.path());
    SecondPlace second(Place::Tmpfs, dir.filePath(QStringLiteral("NAS")), qint64(2) << 20);
    if (!second.skipReason.isEmpty())
        QSKIP(qPrintable(second.skipReason));
    const QString archive = second.folder + QStringLiteral("/kestrel/Archiv");
    QVERIFY(QDir().mkpath(archive));
    const QDate today(2026, 12, 16);
    // Copies of earlier days and of this morning's backup, 256 KiB each.
    QList<QDate> before;
    // With oldCopies = 3 this gives December 1st, 2nd and 3rd, followed by today, the 16th.
    for (int day = 1; day <= oldCopies; ++day)
        before.append(QDate(2026, 12, day));
    before.append(today);
    for (const QDate& day : before) {
        // The fill character follows from the day: the 1st gets 'b', the 16th 'a' + 16 = 'q'.
        // Modulo 20 keeps it between 'a' and 't'.
        QVERIFY(writeBytes(copyIn(second.folder, day), block('a' + char(day.day() % 20), 256)));
        // Eight o'clock is earlier than the backup of 11:00:03 made below, so today's copy counts
        // as out of date.
        Office::setWritten(copyIn(second.folder, day), QDateTime(day, QTime(8, 0, 2)));
    }
    QVERIFY(writeBytes(second.folder + QStringLiteral("/Urlaubsfotos.zip"), block('f', fillerKib)));
    office.makeGeneration(today, block('n', 256), QTime(11, 0, 3));

    SecondFolder folder = office.secondFolder(second.folder);
    const SecondFolder::Outcome outcome = folder.update(today);

    QCOMPARE(!outcome.failure, copied);
    // On success the new content stands, otherwise the complete morning copy. The 'a' + 16 has to
    // match the fill formula used above for the 16th.
    QCOMPARE(readBytes(copyIn(second.folder, today)), copied ? block('n', 256) : block('a' + 16, 256));
    // mid(0, oldCopies) leaves out today, whose copy has just been compared.
    for (const QDate& day : before.mid(0, oldCopies))
        QCOMPARE(QFile::exists(copyIn(second.folder, day)), !removed.contains(day.day()));
    const QString log = office.logText();
    // Each removal is logged once, and a run that removes nothing must not claim one.
    QCOMPARE(log.count(QStringLiteral("Generation entfernt (wenig Speicherplatz)")), removed.size());
    if (!copied) {
        QVERIFY2(outcome.failure->description.contains(
                     QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden.")),
                 qPrintable(outcome.failure->description));
        QCOMPARE(log.count(QStringLiteral(";Zweitziel;;Fehler;")), 1);
    }
    // No half copy takes up the space.
    QStringList expected = generationNames(before);
    for (int day : removed)
        expected.removeAll(generationNames({QDate(2026, 12, day)}).first());
    QCOMPARE(namesIn(archive), expected);
    // Making room concerns the second folder; the generation in the backup folder has to stay
    // untouched.
    QCOMPARE(readBytes(office.generation(today)), block('n', 256));
}

void TestSecondFolder::weeklyRead_data()
{
    QTest::addColumn<QString>("change"); // what became of the copy of December 14th
    QTest::addColumn<bool>("originalThere");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("repaired");

    // An empty logged text stands for a run without failure; the test branches on it.
    QTest::newRow("all as copied") << QString() << true << QString() << false;
    QTest::newRow("a byte changed, time kept") << QStringLiteral("byte") << true
                                               << QStringLiteral("weicht vom Backup") << true;
    QTest::newRow("replaced by a damaged file") << QStringLiteral("cut") << true
                                                << QStringLiteral("besteht die Prüfung nicht mehr") << true;
    // With the generation gone there is nothing to copy from, so the damaged copy stays as it is
    // and the failure has to say why.
    QTest::newRow("damaged and its backup gone") << QStringLiteral("cut") << false
                                                 << QStringLiteral("nicht mehr vorhanden") << false;
}

// Makes three good copies, damages the oldest as the row demands, and lets verify read them back.
// It uses the real BackupFileCheck, so the generations hold a real Access database and the test is
// skipped without one.
void TestSecondFolder::weeklyRead()
{
    QFETCH(QString, change);
    QFETCH(bool, originalThere);
    QFETCH(QString, logged);
    QFETCH(bool, repaired);
    const QString fixture = QStringLiteral(KMB_FIXTURES_DIR "/nwind-jet3.mdb");
    if (!QFile::exists(fixture))
        QSKIP("fixture missing: the real Access database nwind-jet3.mdb is not in the fixtures folder.");
    const QByteArray database = readBytes(fixture);
    QTemporaryDir dir;
    Office office(dir.path());
    const QString second = dir.filePath(QStringLiteral("NAS"));
    QVERIFY(QDir().mkpath(second));
    const QDate today(2026, 12, 16);
    for (const QDate& day : {today.addDays(-2), today.addDays(-1), today})
        office.makeGeneration(day, database);
    // Used in place of office.check, which is why the SecondFolder is built by hand here and not
    // through office.secondFolder.
    BackupFileCheck check;
    SecondFolder folder(office.settings, second, check, office.clock, &office.log);
    QVERIFY(!folder.update(today).failure);
    // Copying does not count as the weekly read: right after the update it is still due.
    QVERIFY(folder.verifyDue(office.clock.now(), std::nullopt));

    const QString copy = copyIn(second, today.addDays(-2));
    const QDateTime written = QFileInfo(copy).lastModified();
    if (change == QLatin1String("byte")) {
        QByteArray bytes = readBytes(copy);
        // Flips a single bit 100 bytes before the end. The size stays the same and the time is put
        // back below, so only a comparison of the content can find the change.
        bytes[bytes.size() - 100] = char(bytes[bytes.size() - 100] ^ 0x20);
        QVERIFY(writeBytes(copy, bytes));
        Office::setWritten(copy, written);
    } else if (change == QLatin1String("cut")) {
        // What a sync client's conflict copy may leave: the start of the database only.
        QVERIFY(writeBytes(copy, database.left(3 * 2048)));
    }
    if (!originalThere)
        QVERIFY(QFile::remove(office.generation(today.addDays(-2))));
    // Taken after the damage, so it is the state an unrepaired copy must still have.
    const QByteArray before = readBytes(copy);

    // Moves the clock on an hour; the dates below are counted from this later time, at which
    // verify reads.
    office.clock.current = office.clock.current.addSecs(3600);
    const SecondFolder::Outcome outcome = folder.verify();
    QVERIFY(outcome.verified);
    QCOMPARE(outcome.damaged, change.isEmpty() ? 0 : 1);
    // A copy that could be repaired equals the original again, byte for byte; otherwise verify
    // must leave the file as it found it.
    QCOMPARE(readBytes(copy), repaired ? database : before);
    QCOMPARE(outcome.copied, repaired ? QList<QDate>{today.addDays(-2)} : QList<QDate>());
    const QString log = office.logText();
    if (logged.isEmpty()) {
        QVERIFY(!outcome.failure);
        QVERIFY2(log.contains(QStringLiteral(";Zweitziel geprüft;;OK;")), qPrintable(log));
    } else {
        // A damaged copy is reported as a failure even when it was replaced at once, so the user
        // hears of it either way.
        QVERIFY(outcome.failure);
        QVERIFY2(outcome.failure->description.contains(logged), qPrintable(outcome.failure->description));
        QCOMPARE(log.count(QStringLiteral(";Zweitziel;;Fehler;")), 1);
        QVERIFY(log.contains(QStringLiteral(";Zweitziel geprüft;;Fehler;")));
        // The description also tells how it ended: copied anew from the generation, or left
        // because the generation is gone.
        QVERIFY(outcome.failure->description.contains(repaired ? QStringLiteral("neu kopiert")
                                                               : QStringLiteral("nicht mehr vorhanden")));
    }
    // Read this week; due again a week on.
    QVERIFY(!folder.verifyDue(office.clock.now().addDays(6), std::nullopt));
    // The limit includes the seventh day: exactly seven days after the read it is due, after six
    // it is not.
    QVERIFY(folder.verifyDue(office.clock.now().addDays(7), std::nullopt));
}

void TestSecondFolder::restoreFromTheSecondFolder()
{
    QTemporaryDir dir;
    Office office(dir.path());
    const QString second = dir.filePath(QStringLiteral("NAS"));
    QVERIFY(QDir().mkpath(second));
    const QDate today(2026, 12, 16);
    office.makeGeneration(today.addDays(-1), "gestern gut", QTime(17, 0, 2));
    office.makeGeneration(today, "heute", QTime(10, 0, 3));
    // A live database that differs from both backups, so the test can tell a replaced file from
    // one left alone.
    QVERIFY(writeBytes(office.settings.Filename, "kaputt"));
    SecondFolder folder = office.secondFolder(second);
    QVERIFY(!folder.update(today).failure);

    // The backup folder's disk is lost; the second folder is all there is.
    QVERIFY(QDir(office.root + QStringLiteral("/Backup")).removeRecursively());
    // Only the empty Backup folder comes back, without Archiv, so whatever the listing shows has
    // to come from the second folder.
    QVERIFY(QDir(office.root).mkpath(QStringLiteral("Backup")));
    MaybeFailure listingFailure;
    const QList<BackupFile> listed =
        listBackups(office.settings, second, std::chrono::seconds(10), &listingFailure);
    QVERIFY(!listingFailure);
    QStringList shown;
    for (const BackupFile& backup : listed)
        shown.append(QFileInfo(backup.path).fileName() + QLatin1Char(' ') + kindText(backup.kind) +
                     QLatin1Char(' ') + placeText(backup.place));
    // Newest first, each with its kind and its place.
    QCOMPARE(shown, QStringList({"kestrel_2026-12-16.mdb Tag Zweitziel", "kestrel_2026-12-15.mdb Tag Zweitziel"}));

    Generations generations(office.settings, office.check, office.clock, &office.log);
    Restore restore(office.settings, office.check, office.clock, &office.log, generations);
    const QString yesterday = QDir::toNativeSeparators(copyIn(second, today.addDays(-1)));
    // The path is compared in native form and passed to the restore just as the listing would hand
    // it over.
    QCOMPARE(listed.at(1).path, yesterday);
    QString kept;
    // Replaces the live database and reports through kept where the previous one was put, so even
    // a broken database is not thrown away.
    const MaybeFailure failure = restore.replaceDatabase(yesterday, &kept);
    QVERIFY2(!failure, qPrintable(failure ? failure->message() : QString()));
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("gestern gut"));
    QCOMPARE(readBytes(kept), QByteArray("kaputt"));
    // The replaced database is kept below the Backup folder, not in the second folder it was
    // restored from.
    QVERIFY(QFileInfo(kept).absolutePath().startsWith(office.root + QStringLiteral("/Backup")));
    const QString copy = dir.filePath(QStringLiteral("ansehen.mdb"));
    // copyTo writes to a path chosen by the user and leaves the live database alone; it gets its
    // own line in the log.
    QVERIFY(!restore.copyTo(yesterday, copy));
    QCOMPARE(readBytes(copy), QByteArray("gestern gut"));
    QCOMPARE(office.logText().count(QStringLiteral(";Wiederherstellung: Datenbank ersetzen;;OK;")), 1);
    QCOMPARE(office.logText().count(QStringLiteral(";Wiederherstellung: Kopie speichern;;OK;")), 1);
    // The copy in the second folder stays as it was.
    QCOMPARE(readBytes(yesterday), QByteArray("gestern gut"));

    // A second folder that is not there lists nothing, says why, and leaves the rest listed.
    QVERIFY(writeBytes(office.root + QStringLiteral("/Backup/kestrel_09_00.mdb"), "neun"));
    const QList<BackupFile> without = listBackups(office.settings, dir.filePath(QStringLiteral("fehlt")),
                                                  std::chrono::seconds(10), &listingFailure);
    // A missing second folder must not shorten the list: it has as many entries as a listing
    // without one.
    QCOMPARE(without.size(), listBackups(office.settings).size());
    QVERIFY(std::all_of(without.begin(), without.end(),
                        [](const BackupFile& b) { return b.place == BackupPlace::BackupFolder; }));
    QVERIFY(listingFailure);
    QVERIFY2(listingFailure->description.contains(QStringLiteral("nicht erreichbar")),
             qPrintable(listingFailure->description));
}

// Freezes a mounted volume so that access to it hangs instead of failing, then measures the
// listing by its result: it must give up on the second folder and still return the backup folder's
// files.
void TestSecondFolder::listingWaitsNoLongerThanItsLimit()
{
    QTemporaryDir dir;
    Office office(dir.path());
    SecondPlace second(Place::Fat32, dir.filePath(QStringLiteral("NAS")));
    if (!second.skipReason.isEmpty())
        QSKIP(qPrintable(second.skipReason));
    office.makeGeneration(QDate(2026, 12, 16), "heute");
    SecondFolder folder = office.secondFolder(second.folder);
    QVERIFY(!folder.update(QDate(2026, 12, 16)).failure);

    // A share that has gone away answers nothing at all; the list comes without it.
    QVERIFY(second.volume->freeze());
    MaybeFailure failure;
    // Half a second is enough here, since the frozen volume will not answer however long the wait.
    const QList<BackupFile> listed =
        listBackups(office.settings, second.folder, std::chrono::milliseconds(500), &failure);
    // The one entry is the generation in the backup folder. The copy of the same day on the frozen
    // volume is left out.
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().place, BackupPlace::BackupFolder);
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("antwortet nicht")), qPrintable(failure->description));
    second.volume->resume();
    // The listing is repeated until it shows both files, since the volume may need a moment after
    // resuming.
    QTRY_COMPARE(listBackups(office.settings, second.folder, std::chrono::seconds(10), nullptr).size(), 2);
}

void TestSecondFolder::checksOfAHungCopyDoNotHoldTheWindow()
{
    // Shared with the check function, because a hanging check may still be using the gate after
    // the BackupChecks object is gone.
    const auto gate = std::make_shared<Gate>();
    gate->close();
    {
        // The function blocks in pass while the gate is closed, which stands for a read that does
        // not return. The test itself runs on, so the check has to be on another thread.
        BackupChecks checks([gate](const QString&) -> MaybeFailure {
            gate->pass();
            return std::nullopt;
        });
        QSignalSpy checked(&checks, &BackupChecks::checked);
        checks.start({QStringLiteral("NAS/a.mdb"), QStringLiteral("NAS/b.mdb")});
        // One check waits although two paths were given: the files are checked one after the
        // other, and the second has not begun. Leaving the block now destroys checks, which must
        // not wait for the hanging one.
        QTRY_COMPARE(gate->waiting(), 1);
        // The restore window closes while the check of a copy on a dead share hangs.
    }
    gate->open();
    QTRY_COMPARE(gate->passed(), 1);
    // Nothing more is checked, and nothing is told to the object that is gone.
    QTest::qWait(50);
    // A count of 2 would mean that the check of b.mdb had begun although nobody wants its result
    // any more.
    QCOMPARE(gate->passed(), 1);
}

void TestSecondFolder::commandLineListsAndRestoresFromBothPlaces()
{
    QTemporaryDir dir;
    Office office(dir.path());
    const QString second = QDir::toNativeSeparators(dir.filePath(QStringLiteral("NAS")));
    QVERIFY(QDir().mkpath(second));
    const QDate today(2026, 12, 16);
    office.makeGeneration(today.addDays(-1), "gestern", QTime(17, 0, 2));
    office.makeGeneration(today, "heute", QTime(10, 0, 3));
    SecondFolder folder = office.secondFolder(second);
    QVERIFY(!folder.update(today).failure);
    // Yesterday's copy is left only in the second folder.
    QVERIFY(QFile::remove(office.generation(today.addDays(-1))));
    QVERIFY(writeBytes(office.settings.Filename, "live"));
    const QString program = office.root + QStringLiteral("/Programm");
    // Written in the program's own format, so the command line reads the same settings the Office
    // uses.
    QVERIFY(writeBytes(program + QStringLiteral("/BCK_Settings.ini"), *settingsFileContent(office.settings)));
    // The path goes in as local 8-bit text with Windows line ends. The leading remark shows that
    // the entry is found below lines of the user's own.
    QVERIFY(writeBytes(program + QStringLiteral("/BCK_Erweitert.ini"),
                       "; eigene Notiz\r\nZweitziel=" + second.toLocal8Bit() + "\r\n"));

    // Runs one command as the program would and returns its exit code. Both strings are emptied
    // first, so the checks after a call see that call's output alone. The one password store
    // serves for both stores the ports ask for.
    const auto run = [&](const QStringList& arguments, QString& out, QString& err) {
        out.clear();
        err.clear();
        CollectingConsole console(out, err);
        UnusedStore passwords;
        CommandPorts ports{console, program, office.clock, office.check, passwords, passwords};
        return runCommandLine(arguments, ports);
    };
    QString out;
    QString err;
    QCOMPARE(run({"--list-backups"}, out, err), 0);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const QStringList lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Today's backup is in both places and gives two lines; yesterday's is left only in the second
    // folder and gives one.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[0].startsWith(QDir::toNativeSeparators(office.generation(today)) + QLatin1Char('\t')) &&
                 lines[0].endsWith(QStringLiteral("\tin Ordnung\tSicherungsordner")),
             qPrintable(lines[0]));
    QVERIFY2(lines[1].startsWith(QDir::toNativeSeparators(copyIn(second, today)) + QLatin1Char('\t')) &&
                 lines[1].endsWith(QStringLiteral("\tZweitziel")),
             qPrintable(lines[1]));
    // The columns are path, time, size, state and place. The 7 is the length of "gestern" in
    // bytes, and the time 17:00:02 is shown without its seconds.
    QVERIFY(lines[2].contains(QStringLiteral("kestrel_2026-12-15.mdb\t15.12.2026 17:00\t7\tin Ordnung\tZweitziel")));

    // By name: the backup folder's where both hold it, the second folder's where only it does.
    QCOMPARE(run({"--restore", "kestrel_2026-12-16.mdb", "--to", dir.filePath("heute.mdb")}, out, err), 0);
    QVERIFY2(out.contains(QDir::toNativeSeparators(office.generation(today))), qPrintable(out));
    // Without --to the live database itself is replaced, as the next comparison shows.
    QCOMPARE(run({"--restore", "kestrel_2026-12-15.mdb"}, out, err), 0);
    QCOMPARE(readBytes(office.settings.Filename), QByteArray("gestern"));
    QVERIFY2(office.logText().contains(QDir::toNativeSeparators(copyIn(second, today.addDays(-1)))),
             qPrintable(office.logText()));

    // The second folder gone: the list says so on the error output and lists the rest.
    QVERIFY(QDir().rename(second, second + QStringLiteral("-weg")));
    // Still exit code 0: a second folder that cannot be reached is a message on the error output,
    // not a failed command.
    QCOMPARE(run({"--list-backups"}, out, err), 0);
    QVERIFY2(err.contains(QStringLiteral("Zweitziel-Ordner")) && err.contains(QStringLiteral("nicht erreichbar")),
             qPrintable(err));
    QVERIFY(out.contains(QStringLiteral("Sicherungsordner")));
    QVERIFY(!out.contains(QStringLiteral("\tZweitziel")));
}

void TestSecondFolder::twoPcsWriteTheSameSecondFolder_data()
{
    QTest::addColumn<Place>("place");
    QTest::newRow("a folder") << Place::Folder;
    QTest::newRow("FAT32 through fusefat") << Place::Fat32;
}

// Lets two Offices update one second folder from two threads at the same moment, six days in a
// row. During the race either PC's copy may win, but it must be whole; afterwards the later backup
// has to stand.
void TestSecondFolder::twoPcsWriteTheSameSecondFolder()
{
    QFETCH(Place, place);
    QTemporaryDir dir;
    SecondPlace second(place, dir.filePath(QStringLiteral("NAS")));
    if (!second.skipReason.isEmpty())
        QSKIP(qPrintable(second.skipReason));
    // Two PCs back up the same database, each into a backup folder of its own, at times a
    // little apart; both copy into one second folder at once.
    Office first(dir.filePath(QStringLiteral("PC1")));
    Office other(dir.filePath(QStringLiteral("PC2")));
    const QDate monday(2026, 12, 7);
    // For PC 1 on December 7th this is "PC1 2026-12-07" followed by 200 KiB of '1'. Both PCs'
    // files are 204814 bytes long, so the size does not tell them apart, and a file mixed from
    // both would match neither.
    const auto contentOf = [](int pc, const QDate& day) {
        return QByteArray("PC") + QByteArray::number(pc) + ' ' + day.toString(Qt::ISODate).toLatin1() +
               QByteArray(200 * 1024, char('0' + pc));
    };
    for (int round = 0; round < 6; ++round) {
        const QDate day = monday.addDays(round);
        first.makeGeneration(day, contentOf(1, day), QTime(10, 0, 3));
        // 37 seconds after the first PC, far more than the two seconds to which FAT rounds, so it
        // is clear on each volume which backup is the later one.
        other.makeGeneration(day, contentOf(2, day), QTime(10, 0, 40));
        // Both clocks stand shortly after the two backups, so neither lies in the future.
        first.clock.current = other.clock.current = wallClock(day, QTime(10, 1, 0));
        MaybeFailure firstFailure;
        MaybeFailure otherFailure;
        // On the program's kept threads: MinGW's threads that end together after Qt's regular
        // expressions crash or hang on Windows.
        std::promise<MaybeFailure> firstDone;
        std::promise<MaybeFailure> otherDone;
        // The thread works on this round's local variables by reference, so the round may not end
        // before both results are in.
        startDetachedThread([&] { firstDone.set_value(first.secondFolder(second.folder).update(day).failure); });
        startDetachedThread([&] { otherDone.set_value(other.secondFolder(second.folder).update(day).failure); });
        // Both results are fetched before either is checked. A failing check returns from the test
        // at once, and the other thread would then be left with references to variables that no
        // longer exist.
        firstFailure = firstDone.get_future().get();
        otherFailure = otherDone.get_future().get();
        QVERIFY2(!firstFailure, qPrintable(firstFailure->message()));
        QVERIFY2(!otherFailure, qPrintable(otherFailure->message()));
        // Whichever came last, the day's copy is one PC's whole backup.
        const QByteArray copy = readBytes(copyIn(second.folder, day));
        QVERIFY(copy == contentOf(1, day) || copy == contentOf(2, day));
    }
    // Once both have looked again, the later backup of each day stands, and it stays.
    const QDate last = monday.addDays(5);
    // In the last race the earlier backup may have won, so each PC gets one more turn in which the
    // later one can prevail.
    QVERIFY(!first.secondFolder(second.folder).update(last).failure);
    QVERIFY(!other.secondFolder(second.folder).update(last).failure);
    // A second look by both must copy nothing. Otherwise the two PCs would go on replacing each
    // other's copy with every backup.
    QVERIFY(first.secondFolder(second.folder).update(last).copied.isEmpty());
    QVERIFY(other.secondFolder(second.folder).update(last).copied.isEmpty());
    QList<QDate> days;
    for (int round = 0; round < 6; ++round) {
        days.append(monday.addDays(round));
        // PC 2 made the later backup on each day, so its content is expected everywhere, no matter
        // who finished first in the race.
        QCOMPARE(readBytes(copyIn(second.folder, days.last())), contentOf(2, days.last()));
    }
    // Exactly six files: neither PC left a temporary file behind in the shared folder.
    QCOMPARE(namesIn(second.folder + QStringLiteral("/kestrel/Archiv")), generationNames(days));
}

// Makes a main with a QCoreApplication, so no display is needed. The .moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSecondFolder)
#include "TestSecondFolder.moc"
