/*
 * Checks how two settings files are read and written: the four-line main file behind SettingsStore
 * and the advanced file behind AdvancedSettingsStore. The parser and the formatter are first
 * tested on plain bytes, then the stores are run in temporary folders, where each test prepares
 * the disk, loads or saves, and compares the record, the file bytes and the reported errors.
 * SettingsStore reports trouble through a RecordingMessages object, while AdvancedSettingsStore
 * returns its failure to the caller. Several tests also check that no temporary file is left
 * behind, because a save must either succeed completely or leave the old state.
 */
#include "support/TestFiles.h"
#include "core/ProgramFolder.h"
#include "settings/SettingsFile.h"
#include "settings/SettingsStore.h"
#include "settings/AdvancedSettings.h"
#include "support/RecordingMessages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Expected paths are built with the platform's own separator, so the comparisons hold where it is
// a slash as well as where it is a backslash.
const QString sep = QDir::separator();



// Lists temporary files still lying in the folder; an empty list is the wanted result.
// QDir::Hidden is needed because entryList otherwise leaves out hidden files, and a leftover could
// then go unnoticed.
QStringList leftovers(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.kmb-tmp-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test itself: it fills the table for the slot of the same name, which then runs once per row. The
// class has no fields, so no test depends on what an earlier one left.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    void readForm_data();
    void readForm();
    void writtenFormIsFourCrLfLines();

    void firstStartWritesDefaults();
    void firstStartWithExistingBackupFolder();
    void firstStartWithoutUsableFolder();
    void completeHandEditedFileIsLeftAlone();
    void blankTimeGetsDefaultAndKeepsTheRest();
    void emptyFileGetsDefaults();
    void folderInPlaceOfTheFile();
    void hugeLineAndGarbageDoNotHurt();

    void saveAppendsSeparatorToTheRecord();
    void failedSaveKeepsTheOldFile();
    void unencodableValueKeepsTheOldFile();
    void readOnlyFileIsNotReplaced();
    void lockedFolder_data();
    void lockedFolder();

    void advancedSaveKeepsWhatItDoesNotSet_data();
    void advancedSaveKeepsWhatItDoesNotSet();
    void advancedFileMissingOrUnreadable();
    void advancedNumbersAndRecipients_data();
    void advancedNumbersAndRecipients();
};

void TestSettings::readForm_data()
{
    // The column names must match the names given to QFETCH in readForm, which looks them up by
    // text at run time.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("expected"); // Filename, TargetDir, Von, Bis

    QTest::newRow("crlf lines") << QByteArray("Filename=C:\\a.mdb\r\nTargetDir=D:\\b\\\r\nVon=07:00\r\nBis=18:00\r\n")
                                << QStringList{"C:\\a.mdb", "D:\\b\\", "07:00", "18:00"};
    // A carriage return alone ends a line, and the last line counts even without an end:
    // "Von=8\rBis=9" gives two values.
    QTest::newRow("lone cr and no final end") << QByteArray("Von=8\rBis=9")
                                              << QStringList{"", "", "8", "9"};
    // A line feed alone does not end a line. The whole content is therefore one line whose key is
    // Von, and "Bis=9" becomes part of its value instead of setting Bis.
    QTest::newRow("lone lf is part of the line") << QByteArray("Von=8\nBis=9\n")
                                                 << QStringList{"", "", "8\nBis=9\n", ""};
    QTest::newRow("comments even with =") << QByteArray(";Von=1\r\n#Bis=2\r\n ;Von=3\r\n")
                                          << QStringList{"", "", "", ""};
    QTest::newRow("first = splits, rest is value") << QByteArray("Filename=a=b=c\r\n")
                                                   << QStringList{"a=b=c", "", "", ""};
    QTest::newRow("keys ignore case") << QByteArray("fILENAME=x\r\nTARGETDIR=y\r\nvon=1\r\nBiS=2\r\n")
                                      << QStringList{"x", "y", "1", "2"};
    // " Von" and "Bis " are not the known keys, so both lines are ignored. The value of Filename
    // keeps its space on either side.
    QTest::newRow("no trimming of key or value") << QByteArray(" Von=1\r\nBis =2\r\nFilename= x \r\n")
                                                 << QStringList{" x ", "", "", ""};
    // An empty later value still replaces an earlier one, so the second Filename line clears "a".
    // Keys ignore case here too, so VON=2 replaces Von=1.
    QTest::newRow("later key wins, empty included") << QByteArray("Filename=a\r\nFilename=\r\nVon=1\r\nVON=2\r\n")
                                                    << QStringList{"", "", "2", ""};
    QTest::newRow("sections and unknown keys") << QByteArray("[Backup]\r\nFoo=1\r\n\r\nBis=3\r\n")
                                               << QStringList{"", "", "", "3"};
    // The three mark bytes become part of the first key, which then no longer equals Von. The
    // second line is unaffected, so Bis is still read.
    QTest::newRow("byte-order mark hides the first key") << QByteArray("\xEF\xBB\xBFVon=1\r\nBis=2\r\n")
                                                         << QStringList{"", "", "", "2"};
    // Byte E4 is ä in both Latin-1 and Windows-1252, but byte 80 is the euro sign only in
    // Windows-1252. That byte is what tells the two encodings apart.
    QTest::newRow("windows-1252 umlauts") << QByteArray("Filename=C:\\Dat\xE4n\\\x80.mdb\r\n")
                                          << QStringList{QStringLiteral("C:\\Datän\\€.mdb"), "", "", ""};
    // The length is passed because a QByteArray built from a plain literal would stop at the NUL.
    // The literal is split so that \0 and 7 are not read together as the octal escape \07.
    QTest::newRow("nul byte stays in the value") << QByteArray("Von=0\0" "7\r\nBis=1\r\n", 17)
                                                 << QStringList{"", "", QString::fromLatin1("0\0" "7", 3), "1"};
}

void TestSettings::readForm()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, expected);
    Settings settings;
    // LastBackupName has no line in the file, so parsing must leave whatever the record already
    // holds there.
    settings.LastBackupName = QStringLiteral("kept");
    applySettingsFile(content, settings);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between macro arguments.
    QCOMPARE((QStringList{settings.Filename, settings.TargetDir, settings.Von, settings.Bis}), expected);
    QCOMPARE(settings.LastBackupName, QStringLiteral("kept"));
}

void TestSettings::writtenFormIsFourCrLfLines()
{
    // The values are given in the order Filename, TargetDir, Von, Bis, LastBackupName. The last
    // must not appear in the output, and the space before the 7 must survive.
    const Settings settings{QStringLiteral("C:\\Daten\\kä.mdb"), QStringLiteral("E:\\S\\"),
                            QStringLiteral(" 7"), QStringLiteral("18:00"), QStringLiteral("not stored")};
    QCOMPARE(*settingsFileContent(settings),
             QByteArray("Filename=C:\\Daten\\k\xE4.mdb\r\nTargetDir=E:\\S\\\r\nVon= 7\r\nBis=18:00\r\n"));
}

void TestSettings::firstStartWritesDefaults()
{
    QTemporaryDir dir;
    const QString folder = QDir::toNativeSeparators(dir.path());
    // Every field starts with a value that is no default, so the checks below prove that loading
    // without a file resets the whole record, LastBackupName included.
    Settings settings{"x", "y", "z", "w", "last"};
    RecordingMessages messages;
    SettingsStore store(settings, folder, messages);
    store.LoadSettings();

    const QString backup = folder + sep + "Backup" + sep;
    QVERIFY(messages.shown.isEmpty());
    QCOMPARE(settings.Filename, QString());
    QCOMPARE(settings.TargetDir, backup);
    QCOMPARE(settings.Von, QStringLiteral("07:00"));
    QCOMPARE(settings.Bis, QStringLiteral("18:00"));
    QCOMPARE(settings.LastBackupName, QString());
    QVERIFY(QFileInfo(folder + sep + "Backup").isDir());
    // The expected path is encoded with the file system's encoding, while the file is
    // Windows-1252. The two agree as long as the temporary path is plain ASCII.
    QCOMPARE(readBytes(store.settingsPath()),
             "Filename=\r\nTargetDir=" + QFile::encodeName(backup) + "\r\nVon=07:00\r\nBis=18:00\r\n");
    QVERIFY(leftovers(folder).isEmpty());
}

void TestSettings::firstStartWithExistingBackupFolder()
{
    QTemporaryDir dir;
    // The backup folder exists before the first start. The load must accept it as the target just
    // as if it had made it, without a message.
    QVERIFY(QDir(dir.path()).mkdir("Backup"));
    Settings settings;
    RecordingMessages messages;
    SettingsStore store(settings, dir.path(), messages);
    store.LoadSettings();
    QVERIFY(messages.shown.isEmpty());
    QCOMPARE(settings.TargetDir, dir.path() + sep + "Backup" + sep);
}

void TestSettings::firstStartWithoutUsableFolder()
{
    // A program folder that is gone: the backup folder can be neither made nor found, and the
    // save that the time defaults cause fails and says so once.
    QTemporaryDir dir;
    const QString folder = dir.path() + sep + "missing";
    Settings settings;
    RecordingMessages messages;
    SettingsStore store(settings, folder, messages);
    store.LoadSettings();
    // A bare separator is what a save makes of an empty target, as saveAppendsSeparatorToTheRecord
    // shows. It stays in the record although the save fails.
    QCOMPARE(settings.TargetDir, sep);
    QCOMPARE(settings.Von, QStringLiteral("07:00"));
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown[0].text, QStringLiteral("Fehler: 3 Das System kann den angegebenen Pfad nicht finden."));
    QCOMPARE(messages.shown[0].icon, MessageIcon::None);
}

void TestSettings::completeHandEditedFileIsLeftAlone()
{
    QTemporaryDir dir;
    // All four keys are present, which is enough for the file to count as complete: an empty
    // Filename, a target without a final separator, a repeated Von and a missing last line end
    // cause no rewrite. Of the two Von lines the later one, 8:00, wins.
    const QByteArray content("; meine Einstellungen\r\nfilename=\r\nFoo=bar\r\nTargetDir=/ohne/strich\r\n"
                             "Von= 7\r\nVon=8:00\r\nBis=18:00");
    const QString path = dir.path() + sep + kSettingsFileName;
    QVERIFY(writeBytes(path, content));
    Settings settings;
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).LoadSettings();
    QCOMPARE(readBytes(path), content);
    QCOMPARE(settings.TargetDir, QStringLiteral("/ohne/strich"));
    QCOMPARE(settings.Von, QStringLiteral("8:00"));
    // The backup folder is made only when a default target is needed; here the file names a
    // target.
    QVERIFY(!QFileInfo::exists(dir.path() + sep + "Backup"));
    QVERIFY(messages.shown.isEmpty());
}

void TestSettings::blankTimeGetsDefaultAndKeepsTheRest()
{
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    // Three spaces count as no time, so Von becomes 07:00 and the file is saved again. That save
    // writes just the four known lines: the comment is dropped and the target gains its separator,
    // while Bis keeps its leading space.
    QVERIFY(writeBytes(path, "# alt\r\nFilename=C:\\a.mdb\r\nTargetDir=E:\\S\r\nVon=   \r\nBis= 19:00\r\n"));
    Settings settings;
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).LoadSettings();
    QCOMPARE(readBytes(path), QByteArray("Filename=C:\\a.mdb\r\nTargetDir=E:\\S" + sep.toLatin1() +
                                         "\r\nVon=07:00\r\nBis= 19:00\r\n"));
}

void TestSettings::emptyFileGetsDefaults()
{
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    // The file exists but has no bytes, so none of the four keys is found and the defaults are
    // written into it.
    QVERIFY(writeBytes(path, {}));
    Settings settings;
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).LoadSettings();
    QVERIFY(readBytes(path).startsWith("Filename=\r\nTargetDir="));
    QCOMPARE(settings.Bis, QStringLiteral("18:00"));
}

void TestSettings::folderInPlaceOfTheFile()
{
    QTemporaryDir dir;
    // A folder with the settings file's name can be neither read as a file nor replaced by one.
    // The load must report this once, leave the folder alone and clean up after itself.
    QVERIFY(QDir(dir.path()).mkdir(kSettingsFileName));
    Settings settings;
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).LoadSettings();
    QCOMPARE(messages.shown.size(), 1);
    QVERIFY(messages.shown[0].text.startsWith(QStringLiteral("Fehler: ")));
    QVERIFY(QFileInfo(dir.path() + sep + kSettingsFileName).isDir());
    QVERIFY(leftovers(dir.path()).isEmpty());
}

void TestSettings::hugeLineAndGarbageDoNotHurt()
{
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    QByteArray content = "Filename=" + QByteArray(10 * 1024 * 1024, 'x') + "\r\n";
    // The garbage contains line ends and an equals sign of its own. Bytes 0 to 12 form a line
    // without "=", byte 13 ends it, and bytes 14 to 255 form a second line whose key, the bytes
    // before "=", is unknown. The keys that follow must still be found.
    for (int i = 0; i < 256; ++i)
        content.append(static_cast<char>(i));
    content.append("\r\nTargetDir=T\r\nVon=1\r\nBis=2\r\n");
    QVERIFY(writeBytes(path, content));
    Settings settings;
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).LoadSettings();
    QCOMPARE(settings.Filename.size(), 10 * 1024 * 1024);
    QCOMPARE(settings.TargetDir, QStringLiteral("T"));
    // Nothing needed a default, so the file is not rewritten and even the garbage stays byte for
    // byte.
    QCOMPARE(readBytes(path), content);
}

void TestSettings::saveAppendsSeparatorToTheRecord()
{
    QTemporaryDir dir;
    Settings settings{"f", "", "1", "2", ""};
    RecordingMessages messages;
    SettingsStore store(settings, dir.path(), messages);
    store.SaveSettings();
    // The store works on the caller's record, not on a copy: the separator added during the save
    // shows up here, and the target set next is what the second save uses.
    QCOMPARE(settings.TargetDir, sep);
    settings.TargetDir = QStringLiteral("ziel") + sep;
    store.SaveSettings();
    // A target that already ends in a separator does not get a second one.
    QCOMPARE(settings.TargetDir, QStringLiteral("ziel") + sep);
    QVERIFY(messages.shown.isEmpty());
}

void TestSettings::failedSaveKeepsTheOldFile()
{
    // The write fails only at the very end (the rename): everything before succeeded, so this
    // shows that nothing partial survives and the message is given.
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    // A folder with something in it stands where the file should go, so the finished temporary
    // file cannot be renamed onto it.
    QVERIFY(QDir(dir.path()).mkpath(kSettingsFileName + "/inhalt"));
    Settings settings{"f", "t", "1", "2", ""};
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).SaveSettings();
    QCOMPARE(messages.shown.size(), 1);
    QVERIFY(messages.shown[0].text.startsWith(QStringLiteral("Fehler: ")));
    // The record gets its separator even when the save fails, so after a failure the record and
    // the disk may differ.
    QCOMPARE(settings.TargetDir, QStringLiteral("t") + sep);
    QVERIFY(QFileInfo(path + "/inhalt").isDir());
    QVERIFY(leftovers(dir.path()).isEmpty());
}

void TestSettings::unencodableValueKeepsTheOldFile()
{
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    const QByteArray old("Filename=alt\r\nTargetDir=t\\\r\nVon=1\r\nBis=2\r\n");
    QVERIFY(writeBytes(path, old));
    // The ë has a Windows-1252 form but the two Chinese characters do not. The save must fail as a
    // whole rather than store a path with replacement characters, which would name a different
    // file.
    Settings settings{QStringLiteral("/home/zoë/数据.mdb"), "t", "1", "2", ""};
    RecordingMessages messages;
    SettingsStore(settings, dir.path(), messages).SaveSettings();
    QCOMPARE(messages.shown.size(), 1);
    QVERIFY(messages.shown[0].text.startsWith(QStringLiteral("Fehler: 1113 ")));
    QCOMPARE(readBytes(path), old);
    QVERIFY(leftovers(dir.path()).isEmpty());
}

void TestSettings::readOnlyFileIsNotReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    const QByteArray old("Filename=alt\r\n");
    QVERIFY(writeBytes(path, old));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup);
    // Permission bits do not bind root, so the test first tries to open the file for writing.
    // Append mode keeps the old content intact if the open succeeds.
    QFile probe(path);
    if (probe.open(QIODevice::WriteOnly | QIODevice::Append))
        QSKIP("running with rights that write read-only files anyway (root)");
    Settings settings{"neu", "t", "1", "2", ""};
    RecordingMessages messages;
    // The folder itself is still writable, so on Unix-like systems a rename could replace the
    // read-only file. The save must respect the file's own permission and refuse.
    SettingsStore(settings, dir.path(), messages).SaveSettings();
    QCOMPARE(messages.shown.size(), 1);
    QCOMPARE(messages.shown[0].text, QStringLiteral("Fehler: 5 Zugriff verweigert"));
    QCOMPARE(readBytes(path), old);
    QVERIFY(leftovers(dir.path()).isEmpty());
}

// A program folder that takes no new file: a writable settings file is rewritten in place, a
// read-only one stays as it was.
void TestSettings::lockedFolder_data()
{
    QTest::addColumn<bool>("fileWritable");
    QTest::newRow("writable file") << true;
    QTest::newRow("read-only file") << false;
}

void TestSettings::lockedFolder()
{
    QFETCH(bool, fileWritable);
    QTemporaryDir dir;
    const QString path = dir.path() + sep + kSettingsFileName;
    // The old content is longer than the new one, 73 against 42 bytes with a one-character
    // separator. A rewrite in place that did not shorten the file would leave old bytes at the
    // end, and the comparison below would show them.
    const QByteArray old("Filename=alt\r\nTargetDir=ein sehr langer alter Ordnername\\\r\nVon=1\r\nBis=2\r\n");
    QVERIFY(writeBytes(path, old));
    if (!fileWritable)
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
    // Read and execute rights still allow listing the folder and opening files in it, but not
    // creating, renaming or removing entries.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    // Writing a probe file shows whether the lock takes effect for this user. If it does not, the
    // save is not run and the test is skipped.
    const bool folderTakesFiles = writeBytes(dir.path() + sep + "probe", "x");
    Settings settings{"neu", "t", "1", "2", ""};
    RecordingMessages messages;
    if (!folderTakesFiles)
        SettingsStore(settings, dir.path(), messages).SaveSettings();
    // The rights are restored before any check or skip, because those macros return from the
    // function on failure or skip, and QTemporaryDir could then not delete the folder's content.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (folderTakesFiles)
        QSKIP("running with rights that write into read-only folders anyway (root)");

    // Exactly one entry may remain, which rules out a temporary file under any name.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{kSettingsFileName});
    if (fileWritable) {
        QVERIFY(messages.shown.isEmpty());
        QCOMPARE(readBytes(path), QByteArray("Filename=neu\r\nTargetDir=t" + sep.toLatin1() + "\r\nVon=1\r\nBis=2\r\n"));
    } else {
        QCOMPARE(messages.shown.size(), 1);
        QCOMPARE(messages.shown[0].text, QStringLiteral("Fehler: 5 Zugriff verweigert"));
        QCOMPARE(readBytes(path), old);
    }
}

void TestSettings::advancedSaveKeepsWhatItDoesNotSet_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // The mail dialog sets MailServer and Zweitziel; everything else of the file stays as it was.
    QTest::newRow("new file lists the keys") << QByteArray()
        << QByteArray("MailServer=smtp.b\xFCro.de\r\nZweitziel=\\\\nas\\sicherung\\\r\n");
    // Keys are matched without regard to case, and a changed line keeps its place and its own
    // spelling, here "zweitziel" and "mailserver". The commented-out MailServer line is not taken
    // for a setting.
    QTest::newRow("comments, blank lines, unknown keys and order stay")
        << QByteArray("; Benachrichtigung\r\n\r\n# alt: MailServer=x\r\nFoo=1\r\nzweitziel=D:\\alt\r\nmailserver=a\r\n")
        << QByteArray("; Benachrichtigung\r\n\r\n# alt: MailServer=x\r\nFoo=1\r\nzweitziel=\\\\nas\\sicherung\\\r\nmailserver=smtp.b\xFCro.de\r\n");
    // The new value goes where the key first appears and the later repeats are removed. Zweitziel
    // is not in the file yet, so it is added at the end.
    QTest::newRow("a repeated key becomes one line") << QByteArray("MailServer=a\r\nMailServer=b\r\nx=1\r\nMAILSERVER=c\r\n")
        << QByteArray("MailServer=smtp.b\xFCro.de\r\nx=1\r\nZweitziel=\\\\nas\\sicherung\\\r\n");
    // Both the lone carriage return and the missing last end are written back as CR LF, so the
    // added key starts on its own line.
    QTest::newRow("lone cr ends a line; last line without end") << QByteArray("a=1\rMailServer=x")
        << QByteArray("a=1\r\nMailServer=smtp.b\xFCro.de\r\nZweitziel=\\\\nas\\sicherung\\\r\n");
}

void TestSettings::advancedSaveKeepsWhatItDoesNotSet()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const AdvancedSettingsStore store(dir.path());
    // A null array, unlike an empty one, means that there is no file at all before the save; the
    // first row uses this.
    if (!before.isNull())
        QVERIFY(writeBytes(store.path(), before));
    // The result is true when there is a failure, so the negation checks for success. The same
    // holds for load.
    QVERIFY(!store.saveValues({{QStringLiteral("MailServer"), QStringLiteral("smtp.büro.de")},
                               {QStringLiteral("Zweitziel"), QStringLiteral("\\\\nas\\sicherung\\")}}));
    QCOMPARE(readBytes(store.path()), after);
    AdvancedSettings read;
    QVERIFY(!store.load(read));
    QCOMPARE(read.MailServer, QStringLiteral("smtp.büro.de"));
    QCOMPARE(read.Zweitziel, QStringLiteral("\\\\nas\\sicherung\\"));
    QVERIFY(leftovers(dir.path()).isEmpty());
}

void TestSettings::advancedFileMissingOrUnreadable()
{
    QTemporaryDir dir;
    const AdvancedSettingsStore store(dir.path());
    AdvancedSettings read;
    // A missing file is not an error, but the load must still clear what the record held before.
    // The empty hours text then counts as 3.
    read.MailServer = QStringLiteral("stale");
    QVERIFY(!store.load(read));
    QVERIFY(read.MailServer.isEmpty());
    QCOMPARE(read.mailAfterHours(), 3);

    // A value without a Windows-1252 form fails the save and leaves the file as it was.
    QVERIFY(writeBytes(store.path(), "; bleibt\r\nMailServer=a\r\n"));
    // The failure carries the same number that SettingsStore puts into its message text for a
    // value that cannot be encoded.
    const MaybeFailure failure = store.saveValues({{QStringLiteral("MailServer"), QStringLiteral("smtp.例え.jp")}});
    QVERIFY(failure);
    QCOMPARE(failure->number, 1113);
    QCOMPARE(readBytes(store.path()), QByteArray("; bleibt\r\nMailServer=a\r\n"));

    // A folder in place of the file is a failure to read, not an empty file that a save overwrites.
    QVERIFY(QFile::remove(store.path()));
    QVERIFY(QDir(dir.path()).mkdir(kAdvancedSettingsFileName));
    QVERIFY(store.load(read));
    // Saving keeps the lines it does not set, so it depends on reading the old content and must
    // fail when that cannot be read.
    QVERIFY(store.saveValues({{QStringLiteral("MailServer"), QStringLiteral("b")}}));
    QVERIFY(QFileInfo(store.path()).isDir());
}

void TestSettings::advancedNumbersAndRecipients_data()
{
    QTest::addColumn<QString>("hours");
    QTest::addColumn<int>("afterHours");
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("defaults") << "" << 3 << "" << QStringList{};
    // Spaces around the number and around each address are removed.
    QTest::newRow("set") << " 5 " << 5 << "a@b.de; c@d.de" << QStringList{"a@b.de", "c@d.de"};
    // Zero is not accepted as a number of hours and gives 3. The recipients split into five parts,
    // of which four are empty or blank and are dropped, leaving one address.
    QTest::newRow("zero and empty parts") << "0" << 3 << ";a@b.de;; ;" << QStringList{"a@b.de"};
    QTest::newRow("not a number") << "drei" << 3 << "a@b.de" << QStringList{"a@b.de"};
    // A negative number falls back to 3 just like text that is no number, so a caller never gets
    // the -2.
    QTest::newRow("negative") << "-2" << 3 << "" << QStringList{};
}

void TestSettings::advancedNumbersAndRecipients()
{
    QFETCH(QString, hours);
    QFETCH(int, afterHours);
    QFETCH(QString, recipients);
    QFETCH(QStringList, addresses);
    AdvancedSettings settings;
    // The record holds both settings as raw text. Conversion and fallback happen when the two
    // functions are called, so this test needs no file.
    settings.MailNachStunden = hours;
    settings.MailEmpfaenger = recipients;
    QCOMPARE(settings.mailAfterHours(), afterHours);
    QCOMPARE(settings.mailRecipients(), addresses);
}

// The tests need an event-loop application object but no display, so they also run on a machine
// without a screen. The moc file is included after this because the Q_OBJECT class is defined in a
// source file, not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "TestSettings.moc"
