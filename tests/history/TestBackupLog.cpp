/*
 * Tests the backup log from outside: the bytes of one job's line, and what the log files hold
 * after append(). The entryLine cases pin the line format against literal bytes; the file cases
 * then take entryLine() as given and compare whole files with what it returns. Helpers set the
 * scene: a ready entry, a log of exact length, a link or a pipe where the log belongs. Two cases
 * add a second holder of the log, once as child processes writing together and once as a LogFile
 * in this process that keeps the lock. Each case that writes files has a temporary folder of its
 * own, so none depends on another.
 */
#include "support/TestFiles.h"
#include "core/Clock.h"
#include "core/Windows1252.h"
#include "core/SystemError.h"
#include "history/BackupLog.h"
#include "history/LogFile.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// Windows-1252 bytes, as in the log itself: F6 is ö and DF is ß. The literal is split after DF
// because a hex escape takes in every hex digit that follows, and the e of "Größe" is one.
const QByteArray kHeader = "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Gr\xF6\xDF" "e (Bytes);Dauer (s);Fehlertext\r\n";

// The base entry that the cases vary. An empty error makes it a success with path and size; with
// an error both stay unset, as for a job that made no backup. Hour 7 gives a start at 07:00:01,
// the slot 07:00 and /sicherung/daten_07_00.mdb. The start is a second after the slot, so a line
// that mixed up the two would show.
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
    // The 2 keeps room for the closing line break, so the padding below is never negative once the
    // header and two more bytes fit into size. That is the precondition: a smaller size would not
    // give a log of that length.
    while (content.size() + filler.size() + 2 <= size)
        content += filler;
    // The last line is only x characters, as many as are left: with 40 bytes to go it is 38 of
    // them and the line break. The log thus ends in a complete line, and append() has no torn one
    // to set apart.
    content += QByteArray(size - content.size() - 2, 'x') + "\r\n";
    return content;
}

// A symbolic link at `link`; false where the system makes none (Windows without the right to).
bool makeSymbolicLink(const QString& link, const QString& target)
{
#ifdef _WIN32
    const std::wstring linkName = QDir::toNativeSeparators(link).toStdWString();
    // The result is not looked at: the attributes read next decide. The flag lets an account
    // without administrator rights make links where Windows is in developer mode.
    CreateSymbolicLinkW(linkName.c_str(), QDir::toNativeSeparators(target).toStdWString().c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // GetFileAttributesW describes the link itself and not its target, so a link to nowhere counts
    // as made too.
    const DWORD attributes = GetFileAttributesW(linkName.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    return QFile::link(target, link);
#endif
}

// The other end of a pipe standing where the log belongs.
class PipeInTheWay {
public:
    // withReader: someone holds the reading end open, so a plain open would not even wait.
    PipeInTheWay(const QString& folder, bool withReader)
    {
#ifdef _WIN32
        // Pipes have a folder of their own; a server end waits there, connected or not.
        Q_UNUSED(folder);
        Q_UNUSED(withReader);
        // The process number keeps test programs that run at the same time from meeting in one
        // pipe name. The part up to it serves as the program folder, so that the log's name behind
        // it leads to the pipe.
        m_folder = QStringLiteral("\\\\.\\pipe\\kmb-log-%1").arg(GetCurrentProcessId());
        const std::wstring name = (m_folder + QStringLiteral("\\BCK_Backup.log")).toStdWString();
        // PIPE_NOWAIT makes the ReadFile in received() return at once when nothing has come,
        // instead of hanging the test.
        m_server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                    PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
        m_ready = m_server != INVALID_HANDLE_VALUE;
#else
        m_folder = folder;
        const QByteArray name = QFile::encodeName(QDir(folder).filePath(QStringLiteral("BCK_Backup.log")));
        // From here on a plain open for writing would block until somebody opens the reading end.
        // O_NONBLOCK in the open below lets that reader come first, without waiting for a writer.
        m_ready = ::mkfifo(name.constData(), 0666) == 0;
        if (m_ready && withReader)
            m_reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_ready = m_ready && (!withReader || m_reader >= 0);
#endif
    }
    // Closes only the handle. A FIFO's name stays in the folder and goes with the temporary
    // folder, which the case therefore creates before the pipe.
    ~PipeInTheWay()
    {
#ifdef _WIN32
        if (m_server != INVALID_HANDLE_VALUE)
            CloseHandle(m_server);
#else
        if (m_reader >= 0)
            ::close(m_reader);
#endif
    }

    // False when the pipe or the wanted reader could not be made; the case has to check it before
    // it relies on folder().
    bool ready() const { return m_ready; }
    // The program folder in which the pipe is BCK_Backup.log.
    QString folder() const { return m_folder; }

    // Whatever came through the pipe.
    QByteArray received() const
    {
        // One read is enough, since the case only asks whether anything arrived at all.
        char buffer[4096];
#ifdef _WIN32
        DWORD got = 0;
        if (!ReadFile(m_server, buffer, sizeof buffer, &got, nullptr))
            return {};
        return QByteArray(buffer, qsizetype(got));
#else
        // Without a reader nothing can be read, and the answer is empty whatever happened. On
        // these systems the check of received() therefore counts only in the row with a reader.
        if (m_reader < 0)
            return {};
        // Gives 0 when no writer has the pipe open and -1 when one has but wrote nothing; both
        // become an empty array.
        const ssize_t got = ::read(m_reader, buffer, sizeof buffer);
        return got > 0 ? QByteArray(buffer, got) : QByteArray();
#endif
    }

private:
    QString m_folder;
    bool m_ready = false;
#ifdef _WIN32
    HANDLE m_server = INVALID_HANDLE_VALUE;
#else
    int m_reader = -1;
#endif
};

// The second processes, built beside the test program.
QString logWriterChild()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral(KMB_LOG_WRITER_CHILD));
}

// The writer and line numbers of a log's job lines, after its header; false when a line is
// anything else, a blank or a torn line included.
bool jobLines(const QByteArray& log, QList<QPair<int, int>>& lines)
{
    // Matches the entries of the writer child: no slot, hence "manuell" and an empty hour, and an
    // error, hence no path or size. The duration may be any number. The writer is a single digit,
    // so more than nine writers would need a wider pattern.
    static const QRegularExpression job(QStringLiteral(
        "^16\\.12\\.2026 10:00:00;manuell;;Fehler;;;\\d+,\\d;Fehler: Schreiber (\\d) Zeile (\\d+)$"));
    // Tests the end of the whole log first, because the split below relies on a final line break.
    if (!log.startsWith(kHeader) || !log.endsWith("\r\n"))
        return false;
    const QByteArray body = log.mid(kHeader.size());
    // Without its last \n the body splits into exactly its rows, each still ending in \r. An empty
    // body needs its own branch: split() would return one empty row for it, and a log holding only
    // the header would be rejected.
    const QList<QByteArray> rows = body.isEmpty() ? QList<QByteArray>() : body.chopped(1).split('\n');
    for (const QByteArray& row : rows) {
        if (!row.endsWith('\r'))
            return false;
        const QRegularExpressionMatch match = job.match(QString::fromLatin1(row.chopped(1)));
        if (!match.hasMatch())
            return false;
        // Adds to what the caller already has, so that two logs can be read into one list. After a
        // false result the rows before the bad one are still in it.
        lines.append({match.captured(1).toInt(), match.captured(2).toInt()});
    }
    return true;
}

} // namespace

// Keeps the outcome in a variable so that the call, often an append(), runs once. The message is
// asked for only on failure, as there is none otherwise. QVERIFY2 returns from the surrounding
// function, so this works only in functions that return void.
#define VERIFY_SUCCEEDS(outcome)                                                                   \
    do {                                                                                           \
        const MaybeFailure failure_ = (outcome);                                                   \
        QVERIFY2(!failure_, failure_ ? qPrintable(failure_->message()) : "");                      \
    } while (false)

// Makes the type known to Qt's meta type system, through which addColumn and QFETCH pass the
// entries.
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
    void unrepresentableCharacterBecomesQuestionMark_data();
    void unrepresentableCharacterBecomesQuestionMark();
    void linkIsNotFollowed_data();
    void linkIsNotFollowed();
    void pipeIsRefusedWithoutWaiting_data();
    void pipeIsRefusedWithoutWaiting();
    void concurrentWritersKeepEveryLine();
    void lockHeldElsewhereFailsInsteadOfWaiting();
};

// Each row starts from a fresh scheduled() entry and changes only what it is about. The durations
// pin the rounding to tenths of a second: 1234 ms gives 1,2, 49 ms gives 0,0, 50 ms gives 0,1 and
// 61250 ms gives 61,3.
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
    // Without a slot the kind becomes "manuell" and the hour stays empty.
    entry.slot.reset();
    entry.started = wallClock(QDate(2027, 1, 2), QTime(9, 7, 5));
    entry.backupSize = 3221225472; // beyond 32 bits
    entry.durationMs = 61250;
    QTest::newRow("manual success")
        << entry << QByteArray("02.01.2027 09:07:05;manuell;;OK;/sicherung/daten_10_00.mdb;3221225472;61,3;\r\n");

    entry = scheduled(12);
    // The separator or a quote makes the field quoted, and quotes inside it are doubled. The
    // umlaut is a single byte, C4.
    entry.backupPath = QStringLiteral("/daten/Kunden;Ä\"neu\"_12_00.mdb");
    entry.durationMs = 50;
    QTest::newRow("path with separator, umlaut and quotes")
        << entry << QByteArray("16.12.2026 12:00:01;geplant;12:00;OK;\"/daten/Kunden;\xC4\"\"neu\"\"_12_00.mdb\";4096;0,1;\r\n");

    // The line break stays inside the quoted field, so one entry may cover two lines of the file.
    entry = scheduled(13, QStringLiteral("Fehler: Treiber meldet\r\n\"Datei gesperrt\"; bitte später in Zeile 110"));
    QTest::newRow("failure text with line break, quotes and separator")
        << entry << QByteArray("16.12.2026 13:00:01;geplant;13:00;Fehler;;;0,3;\"Fehler: Treiber meldet\r\n"
                               "\"\"Datei gesperrt\"\"; bitte sp\xE4ter in Zeile 110\"\r\n");

    entry = scheduled(15);
    // A kind that is set takes the place of "geplant"; the slot is still written as the hour.
    entry.kind = QStringLiteral("Dienst");
    QTest::newRow("hour of the service")
        << entry << QByteArray("16.12.2026 15:00:01;Dienst;15:00;OK;/sicherung/daten_15_00.mdb;4096;0,3;\r\n");

    entry = scheduled(16);
    entry.backupPath.clear();
    entry.backupSize = 0;
    // This text sets the result to "Bereits gesichert" and goes into the last column, where errors
    // stand otherwise. The size of 0 becomes an empty field.
    entry.backedUpBy = QStringLiteral("bereits von SERVER gesichert (Dienst)");
    QTest::newRow("hour another instance backed up")
        << entry << QByteArray("16.12.2026 16:00:01;geplant;16:00;Bereits gesichert;;;0,3;"
                               "bereits von SERVER gesichert (Dienst)\r\n");

    entry = scheduled(14);
    // Ł, ź and the emoji become one ? each, although the emoji is two QChars. The ó and the €
    // exist in Windows-1252, as F3 and 80, and must survive beside them.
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
    // The log's name is joined with the system's own separator, a backslash on Windows, while
    // QTemporaryDir returns its path with slashes.
    QCOMPARE(log.path(), dir.path() + QDir::separator() + QStringLiteral("BCK_Backup.log"));
    QCOMPARE(BackupLog::headerLine(), kHeader);

    const QList<BackupLogEntry> entries = {scheduled(7), scheduled(8, QStringLiteral("Fehler: x in Zeile 40")),
                                           scheduled(9)};
    QByteArray expected = kHeader;
    for (const BackupLogEntry& entry : entries) {
        VERIFY_SUCCEEDS(log.append(entry));
        expected += BackupLog::entryLine(entry);
        // Compared after each job, so a line has to be in the file by the time append() returns,
        // and the header must not come a second time.
        QCOMPARE(readBytes(log.path()), expected);
    }
    QVERIFY(!QFile::exists(log.olderPath()));
}

void TestBackupLog::tornLastLineStaysApart()
{
    QTemporaryDir dir;
    const BackupLog log(dir.path());
    // Ends in the middle of a line, as after a writer that was cut off. The first append() has to
    // put a line break before its own line; the second finds a complete line and must add none.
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
    // The size before the append decides. One byte below the limit the line still goes into the
    // old log, which then grows past it; at exactly the limit the log moves first and the line
    // opens a new one.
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
        // The full log arrives unchanged, and in the last row this also shows that the "alt" file
        // in its place is gone.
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
    // A failed append() leaves nothing behind: it neither creates the missing program folder nor
    // moves away the folder that stands in the log's place.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             inTheWay.isEmpty() ? QStringList() : QStringList{inTheWay});
}

void TestBackupLog::unrepresentableCharacterBecomesQuestionMark_data()
{
    QTest::addColumn<QString>("character");
    QTest::newRow("U+FEFF byte order mark") << QString(QChar(0xFEFF));
    QTest::newRow("U+FFFE") << QString(QChar(0xFFFE));
    QTest::newRow("U+FFFF") << QString(QChar(0xFFFF));
    QTest::newRow("U+200B zero width space") << QString(QChar(0x200B));
    QTest::newRow("U+2028 line separator") << QString(QChar(0x2028));
    QTest::newRow("U+0100") << QString(QChar(0x0100));
    QTest::newRow("U+FFFD replacement character") << QString(QChar(0xFFFD));
    QTest::newRow("U+10FFFF") << QString::fromUcs4(U"\U0010FFFF");
    QTest::newRow("U+1F4BE") << QString::fromUcs4(U"\U0001F4BE");
    QTest::newRow("lone high surrogate") << QString(QChar(0xD83D));
    QTest::newRow("lone low surrogate") << QString(QChar(0xDCBE));
}

void TestBackupLog::unrepresentableCharacterBecomesQuestionMark()
{
    QFETCH(QString, character);
    // At the start of a field and after another character, where a byte order mark differs.
    BackupLogEntry entry = scheduled(14);
    // The ä at the end must still come out as the byte E4, so a replaced character may not disturb
    // what follows it. Each character gives one ?, whether it is a surrogate pair or half of one.
    entry.backupPath = character + QStringLiteral("/a") + character + QStringLiteral("b\u00E4");
    QCOMPARE(BackupLog::entryLine(entry),
             QByteArray("16.12.2026 14:00:01;geplant;14:00;OK;?/a?b\xE4;4096;0,3;\r\n"));
}

void TestBackupLog::linkIsNotFollowed_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file elsewhere") << true;
    QTest::newRow("link to nowhere") << false;
}

void TestBackupLog::linkIsNotFollowed()
{
    QFETCH(bool, targetExists);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("program")));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.txt"));
    const QByteArray foreign = "fremde Datei\r\n";
    if (targetExists)
        QVERIFY(writeBytes(elsewhere, foreign));
    const BackupLog log(dir.filePath(QStringLiteral("program")));
    if (!makeSymbolicLink(log.path(), elsewhere))
        QSKIP("this system made no symbolic link here");

    // append() returns a failure here, which counts as true. The second try shows that the first
    // did not clear the link away and so open the path for later jobs.
    QVERIFY(log.append(scheduled(10)));
    QVERIFY(log.append(scheduled(11)));

    // For the link to nowhere this catches a log created at the target: opening a dangling link
    // for writing with permission to create would make that file.
    QCOMPARE(QFileInfo::exists(elsewhere), targetExists);
    if (targetExists)
        QCOMPARE(readBytes(elsewhere), foreign);
    QVERIFY(QFileInfo(log.path()).isSymLink());
    QVERIFY(!QFileInfo::exists(log.olderPath()));
}

void TestBackupLog::pipeIsRefusedWithoutWaiting_data()
{
    QTest::addColumn<bool>("withReader");
    QTest::newRow("nobody reads") << false;
    QTest::newRow("someone reads") << true;
}

void TestBackupLog::pipeIsRefusedWithoutWaiting()
{
    QFETCH(bool, withReader);
    QTemporaryDir dir;
    const PipeInTheWay pipe(dir.path(), withReader);
    QVERIFY(pipe.ready());
    const BackupLog log(pipe.folder());

    // Before, this waited in open() for a reader that never came.
    const MaybeFailure failure = log.append(scheduled(10));
    QVERIFY(failure);
    QVERIFY(failure->description.contains(QStringLiteral("BCK_Backup.log")));
    QCOMPARE(pipe.received(), QByteArray());
}

void TestBackupLog::concurrentWritersKeepEveryLine()
{
    // Small enough that both writers rotate the log many times while the other appends.
    constexpr qint64 kRotateAt = 1024;
    // A line takes some 70 bytes behind a header of 76, so a log is full after about 13 lines, and
    // the 600 lines of both writers rotate it around 40 times.
    constexpr int kLinesEach = 300;
    constexpr int kWriters = 2;
    QTemporaryDir dir;
    const BackupLog log(dir.path(), kRotateAt);
    QList<QProcess*> writers;
    for (int writer = 1; writer <= kWriters; ++writer) {
        // The test object owns the processes, so they are freed even when a check below leaves the
        // function early.
        auto* process = new QProcess(this);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(logWriterChild(), {QDir::toNativeSeparators(dir.path()), QString::number(writer),
                                          QString::number(kLinesEach), QString::number(kRotateAt)});
        QVERIFY2(process->waitForStarted(), qPrintable(process->errorString()));
        writers.append(process);
    }
    // Only now, with all of them started, does each get the line it waits for. Sent in the loop
    // above, it could let the first writer finish before the second began.
    for (QProcess* process : writers) {
        process->write("\n");
        QVERIFY(process->waitForBytesWritten());
    }
    for (QProcess* process : writers) {
        QVERIFY(process->waitForFinished(120000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 0);
    }

    // Rotation drops only what is older than BCK_Backup.1.log, and that log was full when moved.
    const QByteArray older = readBytes(log.olderPath());
    const QByteArray current = readBytes(log.path());
    QVERIFY2(older.size() >= kRotateAt, qPrintable(QString::number(older.size())));
    // A log is moved before the append that finds it full, so it can pass the limit by one line at
    // most; 200 bytes leave room for that.
    QVERIFY(current.size() < kRotateAt + 200);
    QList<QPair<int, int>> lines;
    // The older log has to be read first: the numbers of each writer then rise through both logs.
    QVERIFY2(jobLines(older, lines), older.constData());
    QVERIFY2(jobLines(current, lines), current.constData());
    // So each writer's lines there are the last ones it wrote, every one of them, in order.
    for (int writer = 1; writer <= kWriters; ++writer) {
        QList<int> numbers;
        for (const auto& [who, number] : lines) {
            if (who == writer)
                numbers.append(number);
        }
        // With 5 lines of a writer left they must be 295 to 299. A gap, a repeated line or a
        // swapped pair breaks the row. A writer may have no lines left if it finished long before
        // the other.
        for (int i = 0; i < numbers.size(); ++i)
            QCOMPARE(numbers[i], kLinesEach - numbers.size() + i);
    }
}

void TestBackupLog::lockHeldElsewhereFailsInsteadOfWaiting()
{
    QTemporaryDir dir;
    const BackupLog log(dir.path());
    VERIFY_SUCCEEDS(log.append(scheduled(9)));
    const QByteArray before = readBytes(log.path());
    // Another instance that hangs in the middle of its line.
    LogFile other;
    // Opened in this same process, so the case also needs a lock that keeps out a second handle of
    // one process. It is held until the function ends, past the append() below.
    VERIFY_SUCCEEDS(other.open(log.path()));
    VERIFY_SUCCEEDS(other.lock(QDeadlineTimer(0)));

    const MaybeFailure failure = log.append(scheduled(10));
    QVERIFY(failure);
    QCOMPARE(failure->number, WindowsError::SharingViolation);
    // The refused line must not be in the log in part either.
    QCOMPARE(readBytes(log.path()), before);
}

QTEST_GUILESS_MAIN(TestBackupLog)
#include "TestBackupLog.moc"
