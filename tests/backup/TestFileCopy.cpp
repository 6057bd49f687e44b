/*
 * Tests copyFileReplacing, which copies a database into a backup slot that may already hold an
 * earlier backup. CopyCase lays out a source, a backup folder and a filled slot in a temporary
 * folder; a test disturbs one of them, the disk or the running copy, and then checks the result,
 * the bytes in the slot and what is left in the folder. The hooks in CopyOptions let a test act
 * between the steps of a copy and put a fake clock in place of the real one. Child processes serve
 * where a second program must copy, hold a file or be killed. Windows and Linux share most cases
 * and have some of their own.
 */
#include "support/TestFiles.h"
#include "backup/FileCopy.h"
#include "core/FileIo.h"
#include "core/SystemError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif

namespace {

const QString sep = QDir::separator();



// The same seed gives the same sequence of 32-bit words, so a failing comparison can be repeated
// with the same data.
QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// Finds temporary files by their name pattern, hidden ones included. A file that is open but has
// no name in the folder does not show here.
QStringList leftovers(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.kmb-tmp-*")}, QDir::Files | QDir::Hidden);
}

// Evaluates the outcome once, so a copy passed as the argument runs only once. QVERIFY2 returns
// from the enclosing function when it fails, which therefore must return void. The do-while makes
// the macro a single statement, usable in an if with an else.
#define VERIFY_SUCCEEDS(outcome)                                                                   \
    do {                                                                                           \
        const MaybeFailure failure_ = (outcome);                                                   \
        QVERIFY2(!failure_, failure_ ? qPrintable(failure_->message()) : "");                      \
    } while (false)

// The second processes of the tests, built beside the test program.
QString copyChild()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(KMB_COPY_CHILD));
}

#ifdef _WIN32
QString holdOpen()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(KMB_HOLD_OPEN));
}
#endif

#ifdef _WIN32
std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// A program under Wine cannot mount a file system; scripts/test-windows hands over a small one.
QString handedOverFolder(const char* variable)
{
    // Gives an empty string when the variable is not set; the caller then skips its test.
    return QString::fromLocal8Bit(qgetenv(variable));
}

QByteArray notHandedOver(const char* variable)
{
    return QByteArray(variable) + " names no folder; scripts/test-windows sets it where it may mount";
}
#else
// Root passes over permission bits, so tests that take permissions away must skip when this is
// true.
bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// A small file system of its own, for a full or read-only disk; unmounted again on every way out.
class ScratchMount {
public:
    ScratchMount(const QString& where, const char* options, unsigned long flags)
        : m_where(QFile::encodeName(where))
    {
        m_mounted = ::mount("tmpfs", m_where.constData(), "tmpfs", flags, options) == 0;
        // Taken right after the mount, before another call can change errno. It has a meaning only
        // when the mount failed, and reason() is asked only then.
        m_error = errno;
    }
    ~ScratchMount()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if a file in it is still open,
        // so a test that returns early leaves no mount behind. Without a mount there is nothing to
        // undo.
        if (m_mounted)
            ::umount2(m_where.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QByteArray reason() const
    {
        return "cannot mount a tmpfs here (" + QByteArray(std::strerror(m_error))
               + "); needs mount privileges";
    }

private:
    QByteArray m_where;
    bool m_mounted = false;
    int m_error = 0;
};
#endif

// A source, a backup folder and an earlier backup in its slot.
struct CopyCase {
    // Must stay the first member: the paths below are built from it in the order of declaration.
    // The folder goes with the object, so each CopyCase starts from fresh files.
    QTemporaryDir dir;
    QString source = dir.filePath(QStringLiteral("kestrelmontagen.mdb"));
    QString backupDir = dir.filePath(QStringLiteral("Sicherung"));
    QString slot = backupDir + sep + QStringLiteral("kestrelmontagen_07_00.mdb");
    // 22 characters a hundred times, so 2200 bytes: far from the size and content of the source,
    // and small enough for the little file systems of the disk tests.
    QByteArray previous = QByteArray("Sicherung von gestern ").repeated(100);
    // 3145745 bytes: more than the 2 MiB disk in fullDisk can take, and no multiple of a page, so
    // the last piece of the copy is a short one.
    QByteArray content = randomBytes(3 * 1024 * 1024 + 17, 7);

    // Source and slot both exist when a test begins. A test that needs another source writes it
    // again and sets `content` to match, because the later comparisons use that member.
    CopyCase()
    {
        QDir().mkpath(backupDir);
        QVERIFY(writeBytes(source, content));
        QVERIFY(writeBytes(slot, previous));
    }
};

} // namespace

class TestFileCopy : public QObject {
    Q_OBJECT

private slots:
    void copiesAndReplaces_data();
    void copiesAndReplaces();
    void changedDuringTheCopyIsCopiedAgain();
    void touchedAndRestoredIsCopiedAgain_data();
    void touchedAndRestoredIsCopiedAgain();
    void busyDatabaseWaitsForAQuietMoment_data();
    void busyDatabaseWaitsForAQuietMoment();
    void checkJudgesTheCopy();
    void badInput_data();
    void badInput();
    // Declared once for both systems but defined twice below: Windows is handed a small disk,
    // Linux mounts its own.
    void fullDisk();
    void killedMidCopyKeepsThePreviousBackup();
    void twoInstancesIntoOneFolder();
    void replacesABackupThatIsBeingRead();
#ifdef _WIN32
    void copiesWhileAnotherProcessHoldsTheSourceForWriting();
#else
    void readOnlyFileSystem();
    void pipeIsNoDatabase();
    void staleTemporaryFiles();
    void unreadableSource();
    void readOnlyBackupFolder();
#endif
};

void TestFileCopy::copiesAndReplaces_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<bool>("slotExists");
    // An empty source counts as a valid one here: the copy must succeed and replace the old backup
    // with an empty file.
    QTest::newRow("empty source") << qsizetype(0) << true;
    QTest::newRow("small, new slot") << qsizetype(1000) << false;
    // 9437187 bytes, three more than a whole number of MiB, so a copy made in blocks ends with a
    // partial one.
    QTest::newRow("several MiB over an older backup") << qsizetype(9 * 1024 * 1024 + 3) << true;
}

void TestFileCopy::copiesAndReplaces()
{
    QFETCH(qsizetype, size);
    QFETCH(bool, slotExists);

    CopyCase c;
    c.content = randomBytes(size, 11);
    QVERIFY(writeBytes(c.source, c.content));
    // CopyCase has already filled the slot, so a new slot is made by removing it.
    if (!slotExists)
        QVERIFY(QFile::remove(c.slot));

    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot));
    QCOMPARE(readBytes(c.slot), c.content);
    // The source is read again as well, because a copy must never alter the database.
    QCOMPARE(readBytes(c.source), c.content);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

// A write to the database while it is copied: the first copy holds the old first page and the
// old last page, the database now the new ones. The copy is made again and is whole.
void TestFileCopy::changedDuringTheCopyIsCopiedAgain()
{
    CopyCase c;
    QByteArray changed = c.content;
    // Both replacements put 4096 bytes in the place of 4096, so the size stays the same and cannot
    // be what gives the change away.
    changed.replace(0, 4096, QByteArray(4096, 'A'));
    changed.replace(changed.size() - 4096, 4096, QByteArray(4096, 'Z'));
    int passes = 0;
    CopyOptions options;
    options.pause = std::chrono::milliseconds(0);
    options.afterPass = [&] {
        // Writes only after the first pass, so the second one meets a quiet file. The count of 2
        // below then shows that the copy was repeated, and repeated just once. A QVERIFY that
        // fails in here leaves the lambda only, but still marks the test as failed.
        if (++passes == 1)
            QVERIFY(writeBytes(c.source, changed));
    };

    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot, options));
    QCOMPARE(passes, 2);
    QCOMPARE(readBytes(c.slot), changed);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

// A write undone between the copy and the comparison leaves both reads alike, but possibly torn
// alike: the file's stamps show it was touched, and the copy is made again.
void TestFileCopy::touchedAndRestoredIsCopiedAgain_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("pages written and written back") << false;
    QTest::newRow("replaced by a file with the same bytes") << true;
}

void TestFileCopy::touchedAndRestoredIsCopiedAgain()
{
    // The bytes are the same before and after in both rows, so comparing contents cannot tell
    // whether the copy was repeated; the number of passes is what proves it.
    QFETCH(bool, replaced);
#ifdef _WIN32
    if (replaced)
        QSKIP("Windows refuses to replace a file that is open, as the copy holds the database");
#endif
    CopyCase c;
    {
        // Last written an hour ago, so any write now moves its time.
        QFile database(c.source);
        // setFileTime works only on an open file. The block closes it again before the copy
        // starts.
        QVERIFY(database.open(QIODevice::ReadWrite));
        QVERIFY(database.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                     QFileDevice::FileModificationTime));
    }
    const QString twin = c.dir.filePath(QStringLiteral("zwilling.mdb"));
    int passes = 0;
    CopyOptions options;
    options.pause = std::chrono::milliseconds(0);
    options.afterPass = [&] {
        if (++passes != 1)
            return;
        if (replaced) {
            // The twin has the same bytes and size but is another file, which takes over the name
            // of the source while the copy still has the old one open.
            QVERIFY(writeBytes(twin, c.content));
            std::error_code error;
            // QFile::rename refuses a target that exists; this rename replaces it in one step. The
            // error_code overload reports a failure instead of throwing.
            std::filesystem::rename(twin.toStdU16String(), c.source.toStdU16String(), error);
            QVERIFY2(!error, error.message().c_str());
        } else {
            QByteArray changed = c.content;
            // Inverting the byte makes sure that it differs, whatever value was there. The second
            // write brings the old content back, so only the file's stamps still tell of the two
            // writes.
            changed[4096] = char(~changed[4096]);
            QVERIFY(writeBytes(c.source, changed));
            QVERIFY(writeBytes(c.source, c.content));
        }
    };

    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot, options));
    QCOMPARE(passes, 2);
    QCOMPARE(readBytes(c.slot), c.content);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

// A database in use: the writer's timetable says, for each tenth of a second of a fake clock,
// whether it writes then. Whatever it writes while the copy waits or makes a pass appends one
// byte.
void TestFileCopy::busyDatabaseWaitsForAQuietMoment_data()
{
    // Times are tenths of a second: with the limit of three minutes set below, a row has 1800 of
    // them. passTenths is how long one pass takes on the fake clock.
    QTest::addColumn<std::function<bool(int)>>("writesAt");
    QTest::addColumn<int>("passTenths");
    QTest::addColumn<bool>("succeeds");

    // Writes until tenth 1200, two minutes, which leaves a minute of quiet before the limit; a
    // pass needs three seconds of it.
    QTest::newRow("still after two minutes")
        << std::function<bool(int)>([](int t) { return t < 1200; }) << 30 << true;
    // The writes stop at tenth 2000, which is 200 seconds and thus 20 after the limit.
    QTest::newRow("still only after the limit")
        << std::function<bool(int)>([](int t) { return t < 2000; }) << 30 << false;
    // In each 30 seconds the writer is busy for 20 and still for 10, long enough for a pass of
    // three seconds.
    QTest::newRow("lulls of ten seconds in between")
        << std::function<bool(int)>([](int t) { return t % 300 < 200; }) << 30 << true;
    // After two busy seconds there is one write a second, at tenths 20, 30, 40 and so on. A pass
    // of two tenths fits in between, so the copy must not insist on a long quiet time.
    QTest::newRow("a quick copy between the writes of a steady writer")
        << std::function<bool(int)>([](int t) { return t < 20 || t % 10 == 0; }) << 2 << true;
    // Four seconds of writing, then two of quiet: a pass of three seconds always runs into the
    // next writes, so no copy can be proven before the limit.
    QTest::newRow("lulls of two seconds only")
        << std::function<bool(int)>([](int t) { return t % 60 < 40; }) << 30 << false;
    QTest::newRow("never still")
        << std::function<bool(int)>([](int) { return true; }) << 2 << false;
}

void TestFileCopy::busyDatabaseWaitsForAQuietMoment()
{
    QFETCH(std::function<bool(int)>, writesAt);
    QFETCH(int, passTenths);
    QFETCH(bool, succeeds);

    CopyCase c;
    using namespace std::chrono;
    using tenths = duration<qint64, std::deci>;
    // The clock starts at the zero point of steady_clock and moves only through `elapsed`, so
    // minutes of waiting cost no real time.
    const steady_clock::time_point start;
    milliseconds elapsed{0};
    // Moves the clock on and plays the writer for the tenths just passed. From 0, a step of 3000
    // ms looks at tenths 1 to 30. The time is added before the loop, so the early return loses
    // none of it.
    const auto advance = [&](milliseconds duration) {
        const auto from = duration_cast<tenths>(elapsed).count();
        elapsed += duration;
        for (auto tenth = from + 1; tenth <= duration_cast<tenths>(elapsed).count(); ++tenth) {
            if (writesAt(int(tenth))) {
                QFile database(c.source);
                QVERIFY(database.open(QIODevice::Append));
                QCOMPARE(database.write("x", 1), qint64(1));
                // One byte for each step is enough: the file has changed, however many more tenths
                // the writer would have used.
                return;
            }
        }
    };
    int waitingNotes = 0;
    CopyOptions options;
    options.now = [&] { return start + elapsed; };
    // The option gets a copy of the lambda, but that copy still refers to the same `elapsed`, so
    // sleeping and passing move one common clock.
    options.sleep = advance;
    // Charges the time of a pass when its reading is done, so the writes of that span fall between
    // the copy and the comparison that follows.
    options.afterPass = [&] { advance(duration_cast<milliseconds>(tenths(passTenths))); };
    options.waitingForQuiet = [&] { ++waitingNotes; };
    // Shorter than the program's, so that the rows run quickly also where looking at a file is
    // slow.
    options.waitLimit = minutes(3);

    const MaybeFailure failure = copyFileReplacing(c.source, c.slot, options);

    // Each row writes at tenth 1, so each has to wait, and the note must come once per copy, not
    // once per round of waiting.
    QCOMPARE(waitingNotes, 1);
    QCOMPARE(leftovers(c.backupDir), QStringList());
    if (succeeds) {
        VERIFY_SUCCEEDS(failure);
        // Compared with the source as it is now: the writer has added bytes, so `content` no
        // longer matches.
        QCOMPARE(readBytes(c.slot), readBytes(c.source));
        QVERIFY(elapsed < options.waitLimit);
    } else {
        QVERIFY(failure);
        QCOMPARE(failure->description, QStringLiteral("Die Datenbank wurde während des Kopierens "
                                                      "geändert; das vorige Backup bleibt erhalten."));
        QCOMPARE(readBytes(c.slot), c.previous);
        // Giving up early would be wrong too: the copy has to use its whole time before it reports
        // the failure.
        QVERIFY(elapsed >= options.waitLimit);
    }
}

// The check sees the finished copy through its handle, and a copy it rejects is not kept.
// Before it, the comparison has handed it every byte of the copy in order.
void TestFileCopy::checkJudgesTheCopy()
{
    for (const bool accept : {true, false}) {
        CopyCase c;
        QByteArray seen;
        QByteArray compared;
        QByteArray comparedBeforeCheck;
        CopyOptions options;
        // Collects the copy piece by piece. Offset 0 begins a new comparison and drops what an
        // earlier pass gave. A piece that does not join on to the end is ignored, so a gap or a
        // wrong order leaves `compared` too short and fails the check below.
        options.compared = [&](qint64 offset, const char* data, qint64 length) {
            if (offset == 0)
                compared.clear();
            if (offset == compared.size())
                compared.append(data, length);
        };
        options.checkCopy = [&](qintptr handle) -> MaybeFailure {
            // Snapshot at the moment of the check; `compared` alone could not show that the bytes
            // had arrived before it.
            comparedBeforeCheck = compared;
            // One byte more than the source, 3145746, so that a copy that is too long fills it and
            // fails the comparison; the resize after the read cuts it to what was really there.
            seen.resize(c.content.size() + 1);
            qint64 got = 0;
            if (readAt(handle, 0, seen.data(), seen.size(), got))
                return Failure{-8, QStringLiteral("nicht lesbar")};
            seen.resize(got);
            if (accept)
                return std::nullopt;
            // The number must reach the caller unchanged, while the text is put behind a sentence
            // saying that the copy was thrown away. The number -8 above differs from it, so a read
            // error cannot pass for a rejection.
            return Failure{-7, QStringLiteral("Seite 3 fehlt.")};
        };

        const MaybeFailure failure = copyFileReplacing(c.source, c.slot, options);

        QCOMPARE(seen, c.content);
        QCOMPARE(comparedBeforeCheck, c.content);
        QCOMPARE(leftovers(c.backupDir), QStringList());
        if (accept) {
            VERIFY_SUCCEEDS(failure);
            QCOMPARE(readBytes(c.slot), c.content);
        } else {
            QVERIFY(failure);
            // The rejected copy must leave the slot as it was, so the check has to come before the
            // replacement.
            QCOMPARE(failure->number, -7);
            QCOMPARE(failure->description, QStringLiteral("Die Kopie wurde verworfen, das vorige "
                                                          "Backup bleibt erhalten: Seite 3 fehlt."));
            QCOMPARE(readBytes(c.slot), c.previous);
        }
    }
}

// The copy is complete but not yet proven when the child is killed: its file goes with the
// process, and the previous backup stays.
void TestFileCopy::killedMidCopyKeepsThePreviousBackup()
{
    CopyCase c;
    QProcess child;
    child.start(copyChild(), {QDir::toNativeSeparators(c.source), QDir::toNativeSeparators(c.slot),
                            QStringLiteral("--hold")});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    // The output may arrive in pieces, so it is gathered until the word is complete. The loop also
    // ends when nothing comes for 20 seconds or the child is gone, and the check after it then
    // shows what was said.
    QByteArray said;
    while (!said.contains("copied") && child.waitForReadyRead(20000))
        said += child.readAllStandardOutput();
    QVERIFY2(said.contains("copied"), said.constData());

#ifndef _WIN32
    // The copy is there, open in the child, and has no name in the folder.
    const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(child.processId());
    // Stays -1 if no open file of the child lies in the backup folder, and the size comparison
    // then fails.
    qint64 copySize = -1;
    for (const QFileInfo& fd : QDir(fdFolder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // The links in /proc name the folder even for a file without a name in it, and following
        // such a link reaches the open file, so its size can be read.
        if (fd.symLinkTarget().startsWith(c.backupDir))
            copySize = QFileInfo(fd.filePath()).size();
    }
    QCOMPARE(copySize, qint64(c.content.size()));
    QCOMPARE(QDir(c.backupDir).entryList(QDir::Files | QDir::Hidden), QStringList{"kestrelmontagen_07_00.mdb"});
#endif

    // Ends the process at once, without a chance to clean up: what happens to the temporary file
    // is left to the system.
    child.kill();
    QVERIFY(child.waitForFinished());

    // Proves that the child was still holding the copy when it was killed and had not ended by
    // itself, which would make the checks below say nothing.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    QCOMPARE(readBytes(c.slot), c.previous);
    // Windows removes the file marked for deletion once the dead process's handles are closed.
    QTRY_COMPARE(QDir(c.backupDir).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"kestrelmontagen_07_00.mdb"});
}

// Yesterday's file of the hour is still read when today's copy is done: a copy to the second
// folder of the day's generation (the same file under another name), the restore window's check.
// Readers that allow the file to be deleted must not keep today's backup out.
void TestFileCopy::replacesABackupThatIsBeingRead()
{
    CopyCase c;
#ifdef _WIN32
    // Shares reading, writing and deleting. Without FILE_SHARE_DELETE Windows would refuse to
    // replace or remove the file while this handle is open.
    const HANDLE reader = CreateFileW(QDir::toNativeSeparators(c.slot).toStdWString().c_str(),
                                      GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    QVERIFY(reader != INVALID_HANDLE_VALUE);
    // Closes the handle if a check returns early. It is dismissed before the handle is closed by
    // hand below, since closing a handle twice is an error.
    auto closeReader = qScopeGuard([reader] { CloseHandle(reader); });
    const auto readOn = [reader] {
        // 64 KiB hold the 2200 bytes of the earlier backup with room to spare, so one read gets
        // the whole file.
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        DWORD got = 0;
        SetFilePointer(reader, 0, nullptr, FILE_BEGIN);
        ReadFile(reader, bytes.data(), DWORD(bytes.size()), &got, nullptr);
        return bytes.left(got);
    };
#else
    QFile reader(c.slot);
    QVERIFY(reader.open(QIODevice::ReadOnly));
    const auto readOn = [&reader] {
        // Reads through the handle opened before the copy, not by name: the name leads to the new
        // backup by then.
        reader.seek(0);
        return reader.readAll();
    };
    auto closeReader = qScopeGuard([&reader] { reader.close(); });
#endif
    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot));
    // Opened anew by name, so this is already today's file, though the reader is still open.
    QCOMPARE(readBytes(c.slot), c.content);
    // The reader reads on in yesterday's file, whole.
    QCOMPARE(readOn(), c.previous);
    // Once it is done, nothing of yesterday's file is left beside today's.
    closeReader.dismiss();
#ifdef _WIN32
    CloseHandle(reader);
#else
    reader.close();
#endif
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

// Two PCs back up into one shared folder: each replaces the slot and clears up temporary files
// while the other copies, and a network folder replaces a file by deleting and renaming. None of
// that may fail either backup.
void TestFileCopy::twoInstancesIntoOneFolder()
{
    CopyCase c;
    // Small, so that many copies meet in the moments where one instance's steps interleave with
    // the other's.
    c.content = randomBytes(64 * 1024, 5);
    // Overwrites the source that CopyCase has written; both children then copy the same 64 KiB.
    QVERIFY(writeBytes(c.source, c.content));
    const QStringList arguments = {QDir::toNativeSeparators(c.source),
                                   QDir::toNativeSeparators(c.slot), QStringLiteral("--repeat"),
                                   QStringLiteral("250")};
    QProcess first;
    QProcess second;
    first.start(copyChild(), arguments);
    second.start(copyChild(), arguments);
    QVERIFY2(first.waitForStarted(), qPrintable(first.errorString()));
    QVERIFY2(second.waitForStarted(), qPrintable(second.errorString()));
    // The test acts as a third party that keeps taking the slot away while both children replace
    // it. waitForFinished(0) does not wait; it only lets QProcess notice that a child has ended,
    // as no event loop runs here.
    while (first.state() != QProcess::NotRunning || second.state() != QProcess::NotRunning) {
        QFile::remove(c.slot);
        first.waitForFinished(0);
        second.waitForFinished(0);
    }

    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    // The output on stderr is shown with the failure, so the child's own reason is visible.
    QVERIFY2(first.exitCode() == 0, first.readAllStandardError().constData());
    QVERIFY2(second.exitCode() == 0, second.readAllStandardError().constData());
    QCOMPARE(leftovers(c.backupDir), QStringList());
    // The loop may have removed the slot after the last copy of the children, so one more copy
    // fills it before its content is compared.
    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot));
    QCOMPARE(readBytes(c.slot), c.content);
}

void TestFileCopy::badInput_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    // The rows run on both systems and expect the same Windows error numbers and German texts, so
    // on Linux the system's own errors have to be translated to them.
    QTest::addColumn<qint32>("number");
    QTest::addColumn<QString>("description");

    const QString fileNotFound =
        QStringLiteral("Das System kann die angegebene Datei nicht finden.");
    const QString pathNotFound =
        QStringLiteral("Das System kann den angegebenen Pfad nicht finden.");
    const QString accessDenied = QStringLiteral("Zugriff verweigert");

    QTest::newRow("missing source") << "fehlt.mdb" << "Sicherung/kestrelmontagen_07_00.mdb"
                                    << WindowsError::FileNotFound << fileNotFound;
    // A missing folder on the way is told apart from a missing file in a folder that exists:
    // another number and another text.
    QTest::newRow("source in a missing folder")
        << "fehlt/kestrelmontagen.mdb" << "Sicherung/kestrelmontagen_07_00.mdb"
        << WindowsError::PathNotFound << pathNotFound;
    QTest::newRow("folder in place of the source")
        << "Sicherung" << "Sicherung/kestrelmontagen_07_00.mdb" << WindowsError::AccessDenied
        << accessDenied;
    QTest::newRow("missing backup folder")
        << "kestrelmontagen.mdb"
        << "fehlt/kestrelmontagen_07_00.mdb" << WindowsError::PathNotFound << pathNotFound;
    // The target is the backup folder itself, with the earlier backup inside; the copy must
    // neither replace the folder nor touch its content.
    QTest::newRow("folder in place of the slot")
        << "kestrelmontagen.mdb" << "Sicherung" << WindowsError::AccessDenied << accessDenied;
}

void TestFileCopy::badInput()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(qint32, number);
    QFETCH(QString, description);

    CopyCase c;
    const MaybeFailure failure = copyFileReplacing(c.dir.filePath(source), c.dir.filePath(target));

    QVERIFY(failure);
    QCOMPARE(failure->number, number);
    QCOMPARE(failure->description, description);
    QCOMPARE(readBytes(c.slot), c.previous);
    QCOMPARE(readBytes(c.source), c.content);
    QCOMPARE(leftovers(c.backupDir), QStringList());
    // When the target is the folder Sicherung, a temporary file beside it would lie one level up,
    // so that level is searched too.
    QCOMPARE(leftovers(c.dir.path()), QStringList());
}

#ifdef _WIN32

// Access keeps the database open for reading and writing, sharing both, while the copy runs.
void TestFileCopy::copiesWhileAnotherProcessHoldsTheSourceForWriting()
{
    CopyCase c;
    const QString opened = c.dir.filePath(QStringLiteral("geoeffnet"));
    QProcess holder;
    holder.start(holdOpen(), {QDir::toNativeSeparators(c.source), QDir::toNativeSeparators(opened)});
    QVERIFY2(holder.waitForStarted(), qPrintable(holder.errorString()));
    // The holder makes this second file once it has the database open; copying sooner would test
    // nothing.
    QTRY_VERIFY(QFile::exists(opened));

    // The system enforces the sharing: a reader that lets nobody write is turned away.
    const HANDLE exclusive = CreateFileW(wide(c.source).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read directly after CreateFileW, before another system call can replace it. It counts only
    // if the open failed, which is checked first.
    const DWORD exclusiveError = GetLastError();
    // Closed before the check, because a failing QVERIFY leaves the function and the handle would
    // stay open.
    if (exclusive != INVALID_HANDLE_VALUE)
        CloseHandle(exclusive);
    QVERIFY(exclusive == INVALID_HANDLE_VALUE);
    QCOMPARE(exclusiveError, DWORD(ERROR_SHARING_VIOLATION));

    const MaybeFailure failure = copyFileReplacing(c.source, c.slot);
    // The holder waits on its input and ends when that is closed. It is let go before the result
    // is checked, so a failed copy does not leave it running.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished());

    VERIFY_SUCCEEDS(failure);
    QCOMPARE(holder.exitCode(), 0);
    QCOMPARE(readBytes(c.slot), c.content);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

void TestFileCopy::fullDisk()
{
    const QString folder = handedOverFolder("KMB_SMALL_DISK_DIR");
    if (folder.isEmpty())
        QSKIP(notHandedOver("KMB_SMALL_DISK_DIR").constData());
    CopyCase c;
    const QString slot = folder + QStringLiteral("\\kestrelmontagen_07_00.mdb");
    QVERIFY(writeBytes(slot, c.previous));
    // The folder is handed over from outside and outlives the test, so the slot has to be removed
    // on each way out.
    const auto removeSlot = qScopeGuard([&] { QFile::remove(slot); });

    const MaybeFailure failure = copyFileReplacing(c.source, slot);

    QVERIFY(failure);
    QCOMPARE(failure->number, WindowsError::DiskFull);
    QCOMPARE(failure->description,
             QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden."));
    QCOMPARE(readBytes(slot), c.previous);
    // The copy that did not fit must be gone as well, or it would keep the little disk full.
    QCOMPARE(leftovers(folder), QStringList());
}

#else


void TestFileCopy::unreadableSource()
{
    if (runningAsRoot())
        QSKIP("running as root: every file is readable, so an unreadable source cannot be made");
    CopyCase c;
    // The owner may write but not read, so opening the source for the copy is refused.
    QVERIFY(QFile::setPermissions(c.source, QFileDevice::WriteOwner));
    const MaybeFailure failure = copyFileReplacing(c.source, c.slot);
    // Given back before the checks, since a failing check returns at once.
    QFile::setPermissions(c.source, QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QVERIFY(failure);
    QCOMPARE(failure->description, QStringLiteral("Zugriff verweigert"));
    QCOMPARE(readBytes(c.slot), c.previous);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

void TestFileCopy::readOnlyBackupFolder()
{
    if (runningAsRoot())
        QSKIP("running as root: folder permissions do not stop root; see readOnlyFileSystem");
    CopyCase c;
    // The folder can still be listed and entered, but no file can be made in it.
    QVERIFY(QFile::setPermissions(c.backupDir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const MaybeFailure failure = copyFileReplacing(c.source, c.slot);
    // Has to come before the checks: without write permission the temporary folder could not be
    // removed if one of them returned early.
    QFile::setPermissions(c.backupDir, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                           | QFileDevice::ExeOwner);

    QVERIFY(failure);
    QCOMPARE(failure->number, WindowsError::AccessDenied);
    QCOMPARE(failure->description, QStringLiteral("Zugriff verweigert"));
    QCOMPARE(readBytes(c.slot), c.previous);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

void TestFileCopy::readOnlyFileSystem()
{
    CopyCase c;
    QTemporaryDir mountPoint;
    const QString slot = mountPoint.filePath(QStringLiteral("kestrelmontagen_07_00.mdb"));
    {
        // The inner block ends the mount before mountPoint is destroyed, so the temporary folder
        // is empty and free when it is removed.
        ScratchMount writable(mountPoint.path(), "size=1m", 0);
        if (!writable.mounted())
            QSKIP(writable.reason().constData());
        // The earlier backup must be there before the remount, since nothing can be written
        // afterwards.
        QVERIFY(writeBytes(slot, c.previous));
        // MS_REMOUNT changes the existing mount instead of laying a new one over it, so the slot
        // just written stays visible and only writing is forbidden.
        QCOMPARE(::mount("tmpfs", QFile::encodeName(mountPoint.path()).constData(), "tmpfs",
                         MS_REMOUNT | MS_RDONLY, "size=1m"),
                 0);

        const MaybeFailure failure = copyFileReplacing(c.source, slot);
        QVERIFY(failure);
        QCOMPARE(failure->number, WindowsError::WriteProtect);
        QCOMPARE(failure->description, QStringLiteral("Das Medium ist schreibgeschützt."));
        QCOMPARE(readBytes(slot), c.previous);
        QCOMPARE(leftovers(mountPoint.path()), QStringList());
    }
}

void TestFileCopy::fullDisk()
{
    CopyCase c;
    QTemporaryDir mountPoint;
    // 2 MiB take the earlier backup of 2200 bytes but not the 3145745 bytes of the source, so the
    // space runs out in the middle of the copy. Declared after mountPoint, it is unmounted before
    // that folder is removed.
    ScratchMount small(mountPoint.path(), "size=2m", 0);
    if (!small.mounted())
        QSKIP(small.reason().constData());
    const QString slot = mountPoint.filePath(QStringLiteral("kestrelmontagen_07_00.mdb"));
    QVERIFY(writeBytes(slot, c.previous));

    const MaybeFailure failure = copyFileReplacing(c.source, slot);

    QVERIFY(failure);
    QCOMPARE(failure->number, WindowsError::DiskFull);
    QCOMPARE(failure->description,
             QStringLiteral("Auf dem Datenträger ist nicht genügend Speicherplatz vorhanden."));
    QCOMPARE(readBytes(slot), c.previous);
    QCOMPARE(leftovers(mountPoint.path()), QStringList());
}


// A pipe cannot be read a second time to prove the copy.
void TestFileCopy::pipeIsNoDatabase()
{
    CopyCase c;
    const QString pipe = c.dir.filePath(QStringLiteral("pipe"));
    // Nobody writes to the pipe, and an ordinary open for reading would wait for a writer without
    // end. The copy has to recognise it and refuse instead of waiting.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);

    const MaybeFailure failure = copyFileReplacing(pipe, c.slot);

    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("keine gewöhnliche Datei")),
             qPrintable(failure->description));
    QCOMPARE(readBytes(c.slot), c.previous);
    QCOMPARE(leftovers(c.backupDir), QStringList());
}

// What killed runs of older versions or of file systems without unnamed files left behind goes
// at the next copy into the folder; nothing else does, no file a running copy holds, and no file
// another instance has only just made and not locked yet.
void TestFileCopy::staleTemporaryFiles()
{
    CopyCase c;
    const QString outside = c.dir.filePath(QStringLiteral("fremd.mdb"));
    QVERIFY(writeBytes(outside, "fremd"));
    // Three names with eight lowercase hex digits at the end and different files in front: the
    // clearing up is not limited to the slot being written.
    const QStringList stale = {"kestrelmontagen_07_00.mdb.kmb-tmp-0123abcd",
                               "kestrelmontagen_12_00.mdb.kmb-tmp-deadbeef",
                               "BCK_Settings.ini.kmb-tmp-00000000"};
    const QString fresh = QStringLiteral("kestrelmontagen_08_00.mdb.kmb-tmp-33333333");
    // The first is an ordinary file. The next four each miss the pattern by one point: a g among
    // the digits, a further ending, seven digits, capital letters. The last three fit the pattern
    // and must stay for other reasons: locked, only just made, a symbolic link.
    const QStringList kept = {"notizen.txt", "x.kmb-tmp-0123abcg", "x.kmb-tmp-0123abcd.txt",
                              "x.kmb-tmp-0123abc", "x.kmb-tmp-0123ABCD", "in-use.kmb-tmp-11111111",
                              fresh, "link.kmb-tmp-22222222"};
    // mid(0, 7) leaves out the last name, which is created below as a link and not as a file.
    for (const QString& name : stale + kept.mid(0, 7)) {
        QVERIFY(writeBytes(c.backupDir + sep + name, "x"));
        // Keeps its present time, while the others are set back an hour, so that their age cannot
        // be what saves them.
        if (name == fresh)
            continue;
        QFile file(c.backupDir + sep + name);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600),
                                 QFileDevice::FileModificationTime));
    }
    // The link points out of the folder: neither the link itself nor the file it leads to may be
    // removed.
    QCOMPARE(::symlink(QFile::encodeName(outside).constData(),
                       QFile::encodeName(c.backupDir + sep + kept.last()).constData()),
             0);
    // A copy of another process still writing.
    const int inUse = ::open(QFile::encodeName(c.backupDir + sep + "in-use.kmb-tmp-11111111").constData(),
                             O_RDWR | O_CLOEXEC);
    QVERIFY(inUse >= 0);
    // An flock belongs to this one opening of the file, so it also stands against a second open in
    // the same process, as the copy below would make. It is held until the copy is done.
    QCOMPARE(::flock(inUse, LOCK_EX), 0);

    VERIFY_SUCCEEDS(copyFileReplacing(c.source, c.slot));
    ::close(inUse);

    // What must stay plus the new backup, and nothing more: a stale file that survived would show
    // as an extra name. Both lists are sorted, so the order on disk plays no part.
    QStringList expected = kept + QStringList{"kestrelmontagen_07_00.mdb"};
    expected.sort();
    QCOMPARE(QDir(c.backupDir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name), expected);
    QCOMPARE(readBytes(outside), QByteArray("fremd"));
    QCOMPARE(readBytes(c.slot), c.content);
}

#endif

QTEST_GUILESS_MAIN(TestFileCopy)
#include "TestFileCopy.moc"
