/*
 * Drives the program's windows and its tray icon through Qt Test and compares what they show, what
 * they write and what they ask for. Most tests build a harness on the stack: a temporary folder
 * with real settings, log or ini files, fakes for message boxes, dialogs, prompts, passwords and
 * mail, and the window under test. A test then finds controls by object name, sends keys or
 * clicks, and checks widgets, the fakes' records and the exact bytes on disk. The window refers to
 * the harness's other members, so each harness deletes it first. Results that arrive through the
 * event loop are awaited with the QTRY macros.
 */
#include "support/EndTestProcess.h"
#include "support/TestFiles.h"
#include "FakeFileDialogs.h"
#include "core/StatusColour.h"
#include "core/Windows1252.h"
#include "settings/Settings.h"
#include "settings/SettingsStore.h"
#include "support/RecordingMessages.h"
#include "archive/Generations.h"
#include "archive/Restore.h"
#include "backup/BackupFakes.h"
#include "core/Windows1252.h"
#include "history/BackupLog.h"
#include "settings/AdvancedSettings.h"
#include "support/RecordingMail.h"
#include "ui/AdvancedDialog.h"
#include "ui/CheckValues.h"
#include "ui/NotificationDialog.h"
#include "ui/RestoreDialog.h"
#include "ui/RestorePrompts.h"
#include "ui/ProgramIcon.h"
#include "ui/SettingsWindow.h"
#include "ui/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QTest>

namespace {

// The platform's own separator, a backslash on Windows and a slash elsewhere; expected paths are
// built with it so that the same rows hold on both.
const QString sep = QDir::separator();
// The status text expected when a box is empty, for the save button and for the manual backup
// alike.
const QString kIncomplete = QStringLiteral("Es sind nicht alle benötigten Felder ausgefüllt.");

// Key code and text are kept apart because a key event carries both and they need not agree:
// Ctrl+A can arrive with the control character 1 as its text or with a plain "a", and the time
// boxes have to treat both alike.
struct KeyStroke {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    QString text;
};

// For ASCII characters only. Qt's key codes for letters are the codes of the capitals, so 'a'
// becomes Qt::Key_A with the text "a", while ',' has no capital and keeps its code 44, which is
// Qt::Key_Comma.
KeyStroke typed(char ch)
{
    const QChar c = QLatin1Char(ch);
    return {Qt::Key(c.toUpper().unicode()), Qt::NoModifier, QString(c)};
}

// What X11 and Windows deliver for Ctrl with a letter: the control character as text.
KeyStroke ctrl(Qt::Key key)
{
    // Valid for Key_A to Key_Z only: Ctrl+A gives 1, Ctrl+C gives 3, Ctrl+V gives 22 and Ctrl+Z
    // gives 26. Another key would yield a character that no keyboard delivers.
    return {key, Qt::ControlModifier, QString(QChar(key - Qt::Key_A + 1))};
}

// For keys that are not plain characters. Arrows, Home and End carry no text, hence the empty
// default; Backspace, Delete, Escape and Enter are given the control character that comes with
// them, because the key filter gets to see it.
KeyStroke key(Qt::Key key, QString text = {}, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    return {key, modifiers, std::move(text)};
}



// Flattens a record into a list so that one QCOMPARE covers all five values and reports the index
// of the first that differs. Expected lists have to keep this order.
QStringList fields(const Settings& s)
{
    return {s.Filename, s.TargetDir, s.Von, s.Bis, s.LastBackupName};
}

// The starting point of most tests, and what they compare with to prove that nothing was changed.
// The folder already ends in a separator, so a save adds none. The last value is held in memory:
// the file contents that the save tests expect have no line for it.
Settings savedSettings()
{
    return {QStringLiteral("C:\\Daten\\kestrelmontagen.mdb"), QStringLiteral("D:\\Sicherung\\"),
            QStringLiteral("07:00"), QStringLiteral("18:00"), QStringLiteral("D:\\Sicherung\\kestrelmontagen_09_00.mdb")};
}

// One key press per character. QTest::keyClicks knows ASCII only; other characters arrive as
// the platform sends them, with their text and no key code of their own.
void typeInto(QWidget* field, const QString& text)
{
    // The index counts UTF-16 units, not characters, so a character outside the basic plane takes
    // two steps.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.unicode() < 0x80) {
            QTest::keyClicks(field, QString(ch));
        } else {
            // The two halves of a surrogate pair have to arrive in one key event. For "3😀" the
            // loop sends "3", then at index 1 a text of length 2, and moves on by one extra unit;
            // otherwise the second half would be sent again as a broken character of its own.
            const qsizetype length = ch.isHighSurrogate() ? 2 : 1;
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, text.mid(i, length), Qt::NoModifier);
            i += length - 1;
        }
    }
}

// Finds a control anywhere below the window by its object name. A control of another type counts
// as missing too. A missing one ends the whole test program through qFatal, so callers use the
// result without a check; the window keeps ownership of it.
template <typename Control>
Control* control(QWidget* window, const char* name)
{
    auto* found = window->findChild<Control*>(QLatin1String(name));
    if (!found)
        qFatal("control %s is missing", name);
    return found;
}

// One settings window over a real settings file in a temporary program folder; the backup job,
// the message boxes and the dialogs are recording fakes.
struct Harness {
    // Builds the window but does not show it. The window is given a callback that captures this
    // harness by address, so a harness must stay where it was created for as long as its window
    // lives.
    explicit Harness(const Settings& initial = savedSettings())
    {
        // Set before the window is built, because the window fills its boxes from the record while
        // it is constructed; loadStep checks them with no further call.
        settings = initial;
        window = new SettingsWindow(settings, store, [this] { return runBackup(); }, messages,
                                    dialogs, folder);
    }
    // The window goes before the settings, the store and the fakes it uses, which are destroyed
    // only after this body. If it has already deleted itself after its close box, the pointer is
    // null and the delete does nothing.
    ~Harness() { delete window.data(); }

    // Plays the backup job: counts the run, keeps what the job would have seen and returns the
    // prepared result, where an empty text means success.
    QString runBackup()
    {
        ++backupRuns;
        // The copy has to be taken before the next line changes the record, or manualBackup could
        // not compare it with the saved settings. The change itself lets that test show that the
        // window does not take over the job's new name by itself.
        seenByBackup = settings;
        settings.LastBackupName = QStringLiteral("written by the job");
        return backupResult;
    }

    template <typename Control>
    Control* get(const char* name)
    {
        return control<Control>(window, name);
    }
    QLineEdit* box(const char* name) { return get<QLineEdit>(name); }
    QPushButton* button(const char* name) { return get<QPushButton>(name); }
    QLabel* status() { return get<QLabel>("lblStatus"); }
    // The status line's colour is read from its palette. A colour given through a style sheet
    // would not show up here; the answer to a test mail is coloured that way, so its test looks at
    // the style sheet instead.
    QColor statusColour() { return status()->palette().color(QPalette::WindowText); }
    QString settingsPath() const { return store.settingsPath(); }

    // Needed by the tests that depend on keyboard focus: QApplication::focusWidget() is null until
    // a window of the program is active. Returns false if the window does not become active in
    // time, which is why callers wrap it in QVERIFY.
    bool bringUpAndWait()
    {
        window->bringUp();
        return QTest::qWaitForWindowActive(window);
    }

    // Members are built in this order and destroyed in reverse. The folder's path needs the
    // temporary folder, and the store needs the settings, the path and the message fake, so none
    // of these may move below its user. The temporary folder is removed last, after everything
    // that uses files in it.
    QTemporaryDir dir;
    QString folder = QDir::toNativeSeparators(dir.path());
    Settings settings;
    RecordingMessages messages;
    SettingsStore store{settings, folder, messages};
    FakeFileDialogs dialogs;
    QString backupResult;
    int backupRuns = 0;
    Settings seenByBackup;
    // Turns null by itself when the window is destroyed, which is how
    // closeBoxDestroysOnlyTheWindow notices the end of the window.
    QPointer<SettingsWindow> window;
};

// A clock that stands still, so that "today" and the names built from the time are the same on
// every run.
class FakeClockForUi final : public Clock {
public:
    // The harness places its backups and log entries on this day. The time shows up again in the
    // name of the database kept before a restore, which ends in 2026-12-16_15_30.mdb.
    QDateTime now() const override { return wallClock(QDate(2026, 12, 16), QTime(15, 30, 0)); }
};

// Answers the restore window's questions and records them.
class FakeRestorePrompts final : public RestorePrompts {
public:
    // Notes the suggested path and answers with the prepared one. The path is empty until a test
    // sets it, and the restore window takes an empty answer as cancelled.
    QString saveCopyPath(QWidget*, const QString& preset) override
    {
        presets.append(preset);
        return savePath;
    }
    // Answers no unless a test sets the answer, so a test that only wants to read the question
    // leaves the database as it was.
    bool confirm(QWidget*, const QString& text) override
    {
        questions.append(text);
        return answer;
    }
    QString savePath;
    bool answer = false;
    QStringList presets;
    QStringList questions;
};

// A database, two hour files of today (10:00 good, 11:00 damaged) and a log that says so.
struct RestoreHarness {
    // Lays out the folder, the files and the log before it builds the window, because the window
    // lists the backups as it is constructed. Without the log, the files stay the same and only
    // the history has nothing to show.
    RestoreHarness(bool withLog = true)
    {
        QDir(dir.path()).mkpath(QStringLiteral("Backup"));
        settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("kestrel.mdb")));
        settings.TargetDir = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
        // Each file gets a content of its own, so reading one back tells which of them was copied
        // where: "zehn" in the database means that the 10:00 backup replaced it.
        writeBytes(settings.Filename, "live");
        writeBytes(hourFile(10), "zehn");
        writeBytes(hourFile(11), "elf");
        // The time is set after the content, since writing would put the modification time back to
        // the present moment.
        setWritten(hourFile(10), QTime(10, 0, 4));
        setWritten(hourFile(11), QTime(11, 0, 3));
        if (withLog) {
            // An entry without an error text is a good backup, one with it a failed one. The log
            // knows 10:00 as good and 12:00 as failed and says nothing about 11:00, so the history
            // has one cell of each kind side by side.
            BackupLogEntry good;
            good.started = wallClock(QDate(2026, 12, 16), QTime(10, 0, 1));
            good.slot = QTime(10, 0);
            log.append(good);
            // Copied from the good entry so that the two differ only in start, hour and error
            // text.
            BackupLogEntry bad = good;
            bad.started = wallClock(QDate(2026, 12, 16), QTime(12, 0, 1));
            bad.slot = QTime(12, 0);
            bad.error = QStringLiteral("Fehler: Zugriff verweigert in Zeile 330");
            log.append(bad);
        }
        // The check the window runs on each backup: the 11:00 file fails with a page error, every
        // other path passes. It looks at nothing but its argument, so it does not matter when, or
        // in which thread, the window calls it.
        window = new RestoreDialog(settings, restore, log, clock, [](const QString& path) -> MaybeFailure {
            if (path.contains(QStringLiteral("_11_00")))
                return Failure{-2147467259, QStringLiteral("Die Seite 3 ist keine Tabellenseite.")};
            return std::nullopt;
        }, messages, prompts);
    }
    // Deletes the window while the log, the restore object and the fakes it was given are still
    // alive.
    ~RestoreHarness() { delete window.data(); }

    QString hourFile(int hour) const
    {
        return QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup/kestrel_%1_00.mdb").arg(hour)));
    }
    // Gives a file a modification time on the fake clock's day. The time can only be set on an
    // open file, and ReadWrite leaves the content alone where WriteOnly alone would cut it to
    // nothing.
    static void setWritten(const QString& path, const QTime& time)
    {
        QFile file(path);
        file.open(QIODevice::ReadWrite);
        file.setFileTime(QDateTime(QDate(2026, 12, 16), time), QFileDevice::FileModificationTime);
    }
    QTreeWidget* list() { return control<QTreeWidget>(window, "lstBackups"); }
    QTableWidget* grid() { return control<QTableWidget>(window, "grdHistory"); }
    // Rows count from the newest backup: row 0 is the 11:00 file and row 1 the 10:00 file.
    // Selecting a row is what the replace and copy buttons then act on.
    void choose(int row) { list()->setCurrentItem(list()->topLevelItem(row)); }
    void click(const char* name) { control<QPushButton>(window, name)->click(); }

    // The order matters here as well: the generations are built from the settings, the file check,
    // the clock and the log, and the restore object from these and the generations, so each has to
    // stand below what it uses.
    QTemporaryDir dir;
    Settings settings;
    FakeClockForUi clock;
    FakeFileCheck check;
    BackupLog log{dir.path()};
    Generations generations{settings, check, clock, &log};
    Restore restore{settings, check, clock, &log, generations};
    RecordingMessages messages;
    FakeRestorePrompts prompts;
    QPointer<RestoreDialog> window;
};

// The e-mail settings over a real BCK_Erweitert.ini with a comment and another dialog's key; the
// credential store, the mail server and the boxes are recording fakes.
struct NotificationHarness {
    // The file is written before the dialog is built, since the dialog reads it while it is
    // constructed. It holds no port, no number of hours and no certificate, so the tests can see
    // both the defaults and how missing keys are added.
    NotificationHarness()
    {
        writeBytes(path(), "; Sicherung nach aussen\r\nZweitziel=\\\\nas\\sicherung\\\r\n"
                           "MailServer=smtp.firma.de\r\nMailSicherheit=SSL\r\nMailBenutzer=backup\r\n"
                           "MailAbsender=backup@firma.de\r\nMailEmpfaenger=it@firma.de\r\n"
                           "Eigener=Wert\r\n");
        settings.Filename = QStringLiteral("C:\\Daten\\kestrelmontagen.mdb");
        window = new NotificationDialog({dir.path(), settings, clock, passwords, messages, dialogs,
                                         &delivery});
    }
    // The dialog was given a pointer to the mail fake and uses the other fakes as well, so it has
    // to go before them.
    ~NotificationHarness() { delete window.data(); }

    QString path() const { return dir.filePath(QStringLiteral("BCK_Erweitert.ini")); }
    QLineEdit* box(const char* name) { return control<QLineEdit>(window, name); }
    void click(const char* name) { control<QPushButton>(window, name)->click(); }
    // Replaces the text as a user would, by selecting it all and typing over it. An empty text
    // types nothing and leaves the old content in place, so this cannot be used to empty a box.
    void setText(const char* name, const QString& text)
    {
        box(name)->selectAll();
        typeInto(box(name), text);
    }

    QTemporaryDir dir;
    Settings settings;
    FakeClockForUi clock;
    FakeMailPasswords passwords;
    RecordingMessages messages;
    FakeFileDialogs dialogs;
    RecordingMailDelivery delivery;
    QPointer<NotificationDialog> window;
};

} // namespace

// Both types travel through QFETCH columns, which store their values as QVariant, so Qt has to
// know them. The declarations specialise a Qt template and therefore stand at global scope,
// outside the unnamed namespace.
Q_DECLARE_METATYPE(KeyStroke)
Q_DECLARE_METATYPE(MessageIcon)

class TestUi : public QObject {
    Q_OBJECT

private slots:
    // QTest::qExec runs the private slots in this order. A slot whose name ends in _data is not a
    // test: it fills the table for the slot of the same name, which then runs once per row with a
    // fresh harness.
    void restoreWindowShowsBackupsVerdictsAndHistory();
    void restoreWindowWithoutLog();
    void restoreWindowShowsAllOfItself();
    void replaceDatabase_data();
    void replaceDatabase();
    void saveCopy();
    void confirmKeepsPathsWhole();
    void noticeBelowTheStatusIsRedAndShownWhole();
    void filterTimeKey_data();
    void filterTimeKey();
    void typedCharacters_data();
    void typedCharacters();
    void editingKeys_data();
    void editingKeys();
    void otherBoxesAreNotFiltered();

    void loadStep();
    void bringUpRestoresAndFocusesLastBackupName();
    void activationRefreshesLastBackupName();
    void repeatedWritesKeepTheUsersSelection();
    void focusOrder();
    void fixedWindowWithCloseBoxOnly();
    void closeBoxDestroysOnlyTheWindow();
    void exitMenuAsksTheApplication();
    void logMenuItemAboveExit();
    void accessKeysPressTheirButtons_data();
    void accessKeysPressTheirButtons();
    void enterAndEscapePressNothing_data();
    void enterAndEscapePressNothing();

    void fieldsComplete_data();
    void fieldsComplete();
    void saveCopiesTheBoxesAndWritesTheFile();
    void saveWithAnEmptyBoxChangesNothing();
    void manualBackup_data();
    void manualBackup();
    void manualBackupWithAnEmptyBoxDoesNotRun();
    void browseDatabase_data();
    void browseDatabase();
    void browseDatabaseCancelled();
    void browseFolder_data();
    void browseFolder();
    void longStatusWraps();

    void trayShowsBackupHealth();
    void warningBadgeAtEverySize_data();
    void warningBadgeAtEverySize();

    void notificationSettingsShowTheFile();
    void notificationSettingsSaveOnlyTheMailKeys();
    void notificationSettingsRefuseWhatCannotBeSent_data();
    void notificationSettingsRefuseWhatCannotBeSent();
    void notificationPasswordRemoved();
    void testMailShowsTheAnswer_data();
    void testMailShowsTheAnswer();
    void notificationMenuItem();
    void advancedMenuItem();
    void advancedWindowSavesTheSecondFolder_data();
    void advancedWindowSavesTheSecondFolder();
    void restoreWindowShowsThePlace();
};

void TestUi::filterTimeKey_data()
{
    // Character code in, character code out, with 0 for a swallowed key. Comma (44) and full stop
    // (46) both become a colon (58), so a time can be typed from the number pad. The rows for 47
    // and 59 sit right outside the accepted range of digits and colon, where an off-by-one would
    // show.
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("expected");
    QTest::newRow("colon") << 58 << 58;
    QTest::newRow("comma") << 44 << 58;
    QTest::newRow("full stop") << 46 << 58;
    QTest::newRow("enter") << 13 << 13;
    QTest::newRow("backspace") << 8 << 8;
    QTest::newRow("0") << 48 << 48;
    QTest::newRow("5") << 53 << 53;
    QTest::newRow("9") << 57 << 57;
    QTest::newRow("slash, below 0") << 47 << 0;
    QTest::newRow("semicolon, above 9") << 59 << 0;
    QTest::newRow("nul") << 0 << 0;
    QTest::newRow("-1") << -1 << 0;
    QTest::newRow("lowest") << -32768 << 0;
    QTest::newRow("highest") << 32767 << 0;
    QTest::newRow("escape") << 27 << 0;
    QTest::newRow("ctrl+a") << 1 << 0;
    QTest::newRow("tab") << 9 << 0;
    QTest::newRow("blank") << 32 << 0;
    QTest::newRow("minus") << 45 << 0;
    QTest::newRow("A") << 65 << 0;
    QTest::newRow("delete") << 127 << 0;
    QTest::newRow("euro") << 128 << 0;
    QTest::newRow("ä") << 228 << 0;
}

void TestUi::filterTimeKey()
{
    QFETCH(int, code);
    QFETCH(int, expected);
    // The columns hold int for convenience, but the function works on 16 bits. The rows "lowest"
    // and "highest" are the two ends of that range, so no value is cut by the cast.
    QCOMPARE(FilterTimeKey(static_cast<qint16>(code)), static_cast<qint16>(expected));
}

void TestUi::typedCharacters_data()
{
    // The same rules as for the single codes, now through real key events. "7,30" becomes "7:30"
    // because the comma is exchanged, and "a7bZ" becomes "7" because letters are dropped one by
    // one without stopping what follows.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("digits and colon") << "0123456789:" << "0123456789:";
    QTest::newRow("comma") << "7,30" << "7:30";
    QTest::newRow("full stop") << "7.30" << "7:30";
    QTest::newRow("letters") << "a7bZ" << "7";
    QTest::newRow("blank, minus, slash") << "1 -/2" << "12";
    QTest::newRow("umlauts and sharp s") << QStringLiteral("ä1ßÖ") << "1";
    QTest::newRow("other latin-1") << QStringLiteral("°µ;+") << "";
    QTest::newRow("euro, a windows-1252 character") << QStringLiteral("1€") << "1";
    // This letter has no code in Windows-1252, while the euro sign in the row before has one, 128.
    // Neither may get into the box.
    QTest::newRow("no windows-1252 code") << QStringLiteral("2ő") << "2";
    QTest::newRow("outside the basic plane") << QStringLiteral("3😀") << "3";
    // The filter judges single characters and never the text as a whole, so an impossible time
    // such as "7:5::99:991234" can be typed in full.
    QTest::newRow("form is not enforced") << "7:5::99:991234" << "7:5::99:991234";
}

void TestUi::typedCharacters()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    Harness h;
    // Both time boxes have to filter. Each starts with a saved time and is cleared first, so that
    // only typed characters are compared.
    for (const char* name : {"txtVon", "txtBis"}) {
        QLineEdit* field = h.box(name);
        field->clear();
        typeInto(field, typed);
        QCOMPARE(field->text(), expected);
    }
}

void TestUi::editingKeys_data()
{
    // Each row is a start text, a clipboard content, the keys in order, the text expected
    // afterwards and how often the box has to report Enter.
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("clipboard");
    QTest::addColumn<QList<KeyStroke>>("strokes");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("returnPresses");

    const QString none;
    QTest::newRow("backspace") << "12:34" << none << QList{key(Qt::Key_Backspace, "\b")} << "12:3" << 0;
    // The cursor starts behind "1230". Two steps to the left put it between 2 and 3, and the comma
    // arrives there as a colon, which gives "12:30".
    QTest::newRow("arrows then a comma") << "1230" << none
                                         << QList{key(Qt::Key_Left), key(Qt::Key_Left), typed(',')} << "12:30" << 0;
    QTest::newRow("up and down keep the text") << "12" << none
                                               << QList{key(Qt::Key_Up), key(Qt::Key_Down)} << "12" << 0;
    // Delete brings the character 127 as its text, which the filter turns into 0 when it is typed.
    // The key still has to work, so the box must recognise it by its key code and not by its text.
    QTest::newRow("home and delete (delete carries DEL)")
        << "07:30" << none << QList{key(Qt::Key_Home), key(Qt::Key_Delete, QStringLiteral("\x7f"))} << "7:30" << 0;
    QTest::newRow("home and end") << "1" << none
                                  << QList{key(Qt::Key_Home), typed('2'), key(Qt::Key_End), typed('3')} << "213" << 0;
    QTest::newRow("ctrl+a selects all") << "07:30" << none << QList{ctrl(Qt::Key_A), typed('9')} << "9" << 0;
    // The same shortcut as in the row before, but with the plain letter as its text. If the filter
    // looked at the text alone, it would swallow the "a", and the 9 would be added to the old time
    // instead of replacing it.
    QTest::newRow("ctrl+a with a letter as text")
        << "07:30" << none << QList{key(Qt::Key_A, "a", Qt::ControlModifier), typed('9')} << "9" << 0;
    // A comma that is exchanged for a colon has to behave like any typed character, which includes
    // replacing the selected text.
    QTest::newRow("a comma replaces the selection") << "07:30" << none << QList{ctrl(Qt::Key_A), typed(',')} << ":" << 0;
    // Copying leaves "12" selected. End drops the selection and puts the cursor behind it, so the
    // paste adds a second "12"; without End it would replace the first.
    QTest::newRow("copy and paste") << "12" << none
                                    << QList{ctrl(Qt::Key_A), ctrl(Qt::Key_C), key(Qt::Key_End), ctrl(Qt::Key_V)}
                                    << "1212" << 0;
    QTest::newRow("cut") << "12" << none << QList{ctrl(Qt::Key_A), ctrl(Qt::Key_X)} << "" << 0;
    QTest::newRow("undo") << "12" << none << QList{typed('3'), ctrl(Qt::Key_Z)} << "12" << 0;
    // The filter works on keys, not on the content of the box, so letters, a comma and a blank
    // from the clipboard stay as they are.
    QTest::newRow("pasted text is not filtered") << "" << "ab, c" << QList{ctrl(Qt::Key_V)} << "ab, c" << 0;
    QTest::newRow("other ctrl+letters are swallowed")
        << "12" << none << QList{ctrl(Qt::Key_B), ctrl(Qt::Key_E), ctrl(Qt::Key_Q)} << "12" << 0;
    QTest::newRow("escape is swallowed") << "12" << none << QList{key(Qt::Key_Escape, "\x1b")} << "12" << 0;
    // The text stays the same, and the count of 1 shows that the key was not swallowed on its way
    // to the box. The row for the keypad asks the same of its separate key code.
    QTest::newRow("enter reaches the field") << "12" << none << QList{key(Qt::Key_Return, "\r")} << "12" << 1;
    QTest::newRow("keypad enter reaches the field")
        << "12" << none << QList{key(Qt::Key_Enter, "\r", Qt::KeypadModifier)} << "12" << 1;
}

void TestUi::editingKeys()
{
    QFETCH(QString, start);
    QFETCH(QString, clipboard);
    QFETCH(QList<KeyStroke>, strokes);
    QFETCH(QString, expected);
    QFETCH(int, returnPresses);

    Harness h;
    QVERIFY(h.bringUpAndWait());
    QLineEdit* field = h.box("txtVon");
    field->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    // Setting the text puts the cursor at its end and clears the undo history. The rows rely on
    // both: Backspace takes the last character, and one Ctrl+Z takes back no more than the typed
    // 3.
    field->setText(start);
    // The clipboard outlives the harness, so it is set for every row; otherwise the text copied by
    // one row could be pasted in another.
    QApplication::clipboard()->setText(clipboard);
    QSignalSpy returns(field, &QLineEdit::returnPressed);

    // The keys go straight to the box as events with exactly the text given in the row, since
    // keyClick would work out a text of its own.
    for (const KeyStroke& stroke : strokes)
        QTest::sendKeyEvent(QTest::Click, field, stroke.key, stroke.text, stroke.modifiers);

    QCOMPARE(field->text(), expected);
    QCOMPARE(returns.size(), returnPresses);
}

void TestUi::otherBoxesAreNotFiltered()
{
    Harness h;
    // These boxes hold paths, where a blank, a comma or an umlaut is an ordinary character, so the
    // text comes out as typed. txtFilename is left out because it is read-only.
    for (const char* name : {"txtTargetDir", "txtLastBackupName"}) {
        QLineEdit* field = h.box(name);
        field->clear();
        typeInto(field, QStringLiteral("ä 7,3"));
        QCOMPARE(field->text(), QStringLiteral("ä 7,3"));
    }
}

void TestUi::loadStep()
{
    // Values that a correct file would hardly hold: a blank as the file name, a folder without its
    // last separator, a time with a comma and no end time. Loading has to show them untouched.
    const Settings initial{QStringLiteral(" "), QStringLiteral("/ohne/strich"), QStringLiteral("7,3"),
                           QString(), QStringLiteral("/b/x_07_00.mdb")};
    Harness h(initial);
    QVERIFY(!h.window->isVisible());
    // The window starts hidden and marked as minimised; bringUp() has to undo both.
    QVERIFY(h.window->windowState() & Qt::WindowMinimized);
    QCOMPARE(h.window->windowTitle(), QStringLiteral("Kestrelmontagen - Backup"));
    QVERIFY(!h.window->windowIcon().isNull());
    QCOMPARE(h.box("txtFilename")->text(), QStringLiteral(" "));
    QCOMPARE(h.box("txtTargetDir")->text(), QStringLiteral("/ohne/strich"));
    QCOMPARE(h.box("txtVon")->text(), QStringLiteral("7,3"));
    QCOMPARE(h.box("txtBis")->text(), QString());
    QCOMPARE(h.box("txtLastBackupName")->text(), QStringLiteral("/b/x_07_00.mdb"));
    QCOMPARE(h.status()->text(), QString());
    // Red is the status line's colour from the start, even while it has no text.
    QCOMPARE(h.statusColour(), QColor(255, 0, 0));
    QVERIFY(h.box("txtFilename")->isReadOnly());
    // Loading is one-way: it neither tidies the record, for instance by adding the separator, nor
    // creates a settings file.
    QCOMPARE(fields(h.settings), fields(initial));
    QVERIFY(!QFile::exists(h.settingsPath()));
}

void TestUi::bringUpRestoresAndFocusesLastBackupName()
{
    Harness h;
    QVERIFY(h.bringUpAndWait());
    QVERIFY(h.window->isVisible());
    QVERIFY(!(h.window->windowState() & Qt::WindowMinimized));
    QCOMPARE(QApplication::activeWindow(), h.window.data());
    QTRY_COMPARE(QApplication::focusWidget(), h.box("txtLastBackupName"));
}

void TestUi::activationRefreshesLastBackupName()
{
    Harness h;
    // The box and the record are made to differ before the window becomes active, so the test can
    // tell that activation copies from the record into the box.
    h.box("txtLastBackupName")->setText(QStringLiteral("typed by the user"));
    h.settings.LastBackupName = QStringLiteral("/b/kestrelmontagen_10_00.mdb");
    h.box("txtFilename")->setText(QStringLiteral("edited"));
    QVERIFY(h.bringUpAndWait());
    QCOMPARE(h.box("txtLastBackupName")->text(), QStringLiteral("/b/kestrelmontagen_10_00.mdb"));
    // Only the last backup's name is refreshed. An edit in another box is the user's unsaved work
    // and has to survive a switch between windows.
    QCOMPARE(h.box("txtFilename")->text(), QStringLiteral("edited"));
}

void TestUi::repeatedWritesKeepTheUsersSelection()
{
    // The scheduler writes the same values every second; a path the user is selecting to copy
    // must stay selected, while a new value still replaces whatever the box holds.
    Harness h;
    // The first call gives the box its value; the second one below repeats it while the text is
    // selected. QLineEdit drops the selection on every setText, so the window has to leave the box
    // alone when nothing is new.
    h.window->setLastBackupName(QStringLiteral("/b/x_07_00.mdb"));
    h.box("txtLastBackupName")->selectAll();
    h.window->setLastBackupName(QStringLiteral("/b/x_07_00.mdb"));
    QCOMPARE(h.box("txtLastBackupName")->selectedText(), QStringLiteral("/b/x_07_00.mdb"));
    h.window->setLastBackupName(QStringLiteral("/b/x_08_00.mdb"));
    QCOMPARE(h.box("txtLastBackupName")->text(), QStringLiteral("/b/x_08_00.mdb"));
    QVERIFY(!h.box("txtLastBackupName")->hasSelectedText());

    // The repeated call must keep the colour as well. The third one brings the same text in red: a
    // check for changes that compared the text alone would leave the line green.
    h.window->setStatus(QStringLiteral("nächster Backup start : 16.12.2026 - 08:00:00"), StatusColour::DarkGreen);
    h.window->setStatus(QStringLiteral("nächster Backup start : 16.12.2026 - 08:00:00"), StatusColour::DarkGreen);
    QCOMPARE(h.statusColour(), QColor(0, 128, 0));
    h.window->setStatus(QStringLiteral("nächster Backup start : 16.12.2026 - 08:00:00"), StatusColour::Red);
    QCOMPARE(h.statusColour(), QColor(255, 0, 0));
}

void TestUi::focusOrder()
{
    Harness h;
    QVERIFY(h.bringUpAndWait());
    QTRY_COMPARE(QApplication::focusWidget(), h.box("txtLastBackupName"));

    // Nine presses of Tab visit the nine controls that take the focus and end where they began, so
    // the list has ten names with the same one first and last.
    QStringList visited{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < 9; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, (QStringList{"txtLastBackupName", "cmdGo", "Command3", "txtBis", "txtVon", "Command2",
                                   "txtTargetDir", "Command1", "txtFilename", "txtLastBackupName"}));

    // One step back from the first control leads to the last one, so the order is a closed circle
    // in this direction too.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("txtFilename"));
}

void TestUi::fixedWindowWithCloseBoxOnly()
{
    Harness h;
    const Qt::WindowFlags flags = h.window->windowFlags();
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    // Equal minimum and maximum sizes are what keeps the user from resizing the window. The size
    // itself can still be changed by the program, as it is for a long status or a notice.
    QCOMPARE(h.window->minimumSize(), h.window->maximumSize());
    QCOMPARE(h.window->size(), h.window->minimumSize());
    // Every control lies inside the client area, below the menu bar.
    const QRect client = h.window->centralWidget()->rect();
    // A widget's geometry is given in the coordinates of its parent, so only direct children can
    // be compared with the client area.
    for (QWidget* child : h.window->centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->objectName() != QLatin1String("lblStatus"))
            QVERIFY2(client.contains(child->geometry()), qPrintable(child->objectName()));
    }
}

void TestUi::closeBoxDestroysOnlyTheWindow()
{
    Harness h;
    QVERIFY(h.bringUpAndWait());
    // An edit that is lost on closing: the window neither asks about it nor stores it.
    h.box("txtVon")->setText(QStringLiteral("unsaved"));
    // The program goes on running in the tray after its window is closed, so the close box must
    // not ask for the exit.
    QSignalSpy exits(h.window.data(), &SettingsWindow::exitRequested);
    const Settings before = h.settings;

    QVERIFY(h.window->close());
    // The window is deleted later from the event loop and not inside close(), so the test has to
    // wait for the pointer to become null. From here on nothing may be called on the window.
    QTRY_VERIFY(h.window.isNull());
    QCOMPARE(exits.size(), 0);
    QCOMPARE(fields(h.settings), fields(before));
    QVERIFY(!QFile::exists(h.settingsPath()));
    QVERIFY(h.messages.shown.isEmpty());
}

void TestUi::exitMenuAsksTheApplication()
{
    Harness h;
    auto* exit = control<QAction>(h.window, "mnuExit");
    QCOMPARE(exit->text(), QStringLiteral("Beenden"));
    auto* menu = control<QMenu>(h.window, "mnuDatei");
    QCOMPARE(menu->title(), QStringLiteral("Datei"));
    QVERIFY(menu->actions().contains(exit));

    QSignalSpy exits(h.window.data(), &SettingsWindow::exitRequested);
    // Triggering the item only sends the signal; ending the program is left to whoever listens,
    // which is why the test can go on with the window afterwards.
    exit->trigger();
    QCOMPARE(exits.size(), 1);
    QVERIFY(!QFile::exists(h.settingsPath()));
}

void TestUi::logMenuItemAboveExit()
{
    Harness h;
    auto* log = control<QAction>(h.window, "mnuLog");
    QCOMPARE(log->text(), QStringLiteral("Protokoll öffnen"));
    const QList<QAction*> items = control<QMenu>(h.window, "mnuDatei")->actions();
    QVERIFY(items.contains(log));
    QVERIFY(items.indexOf(log) < items.indexOf(control<QAction>(h.window, "mnuExit")));

    // Both signals are watched, so that an item connected to the wrong one would be noticed.
    QSignalSpy logRequests(h.window.data(), &SettingsWindow::logRequested);
    QSignalSpy exits(h.window.data(), &SettingsWindow::exitRequested);
    log->trigger();
    QCOMPARE(logRequests.size(), 1);
    QCOMPARE(exits.size(), 0);
    QVERIFY(h.messages.shown.isEmpty());
}

void TestUi::accessKeysPressTheirButtons_data()
{
    // The letter behind "&" in the caption is the access key. Two buttons carry the same word, so
    // the second one marks another letter: "D&urchsuchen" answers to Alt+U and leaves Alt+D to the
    // first.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<int>("key");
    QTest::newRow("Alt+D") << "Command1" << "&Durchsuchen" << int(Qt::Key_D);
    QTest::newRow("Alt+U") << "Command2" << "D&urchsuchen" << int(Qt::Key_U);
    QTest::newRow("Alt+S") << "Command3" << "Einstellungen &speichern" << int(Qt::Key_S);
}

void TestUi::accessKeysPressTheirButtons()
{
    QFETCH(QString, button);
    QFETCH(QString, caption);
    QFETCH(int, key);
    Harness h;
    QVERIFY(h.bringUpAndWait());
    QPushButton* target = h.button(qPrintable(button));
    QCOMPARE(target->text(), caption);
    // The buttons really do their work here, without harm to the test: both file dialogs answer as
    // cancelled and the save goes to the temporary folder.
    QSignalSpy clicks(target, &QPushButton::clicked);
    // From a time field, so the key filter is in the way.
    QLineEdit* field = h.box("txtVon");
    field->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QTest::keyClick(field, Qt::Key(key), Qt::AltModifier);
    // A mnemonic animates the click, so it arrives a moment later.
    QTRY_COMPARE(clicks.size(), 1);
    // The letter must not end up in the time field on its way to the button.
    QCOMPARE(field->text(), QStringLiteral("07:00"));
}

void TestUi::enterAndEscapePressNothing_data()
{
    // The controls from which the keys are sent. Buttons are among them because in many windows
    // Enter presses the button that has the focus.
    QTest::addColumn<QString>("focused");
    for (const char* name : {"txtLastBackupName", "cmdGo", "Command3", "txtBis", "Command2", "Command1"})
        QTest::newRow(name) << name;
}

void TestUi::enterAndEscapePressNothing()
{
    QFETCH(QString, focused);
    Harness h;
    QVERIFY(h.bringUpAndWait());
    QWidget* widget = h.get<QWidget>(qPrintable(focused));
    widget->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), widget);
    // All three keys go to the same control in turn. If one of them closed the window, the
    // visibility check at the end would fail.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
        QTest::keyClick(widget, key);
    // Together these checks cover the four buttons: a backup run, one of the two dialogs, or a
    // settings file written by the save.
    QCOMPARE(h.backupRuns, 0);
    QCOMPARE(h.dialogs.openFileCalls + h.dialogs.pickFolderCalls, 0);
    QVERIFY(!QFile::exists(h.settingsPath()));
    QVERIFY(h.window && h.window->isVisible());
}

void TestUi::fieldsComplete_data()
{
    QTest::addColumn<QStringList>("boxes"); // txtFilename, txtTargetDir, txtVon, txtBis
    QTest::addColumn<bool>("complete");
    QTest::newRow("all filled") << QStringList{"a.mdb", "/b/", "07:00", "18:00"} << true;
    // Only an empty text counts as missing. Nothing is trimmed, so a blank or a tab is enough.
    QTest::newRow("blanks count as filled") << QStringList{" ", "  ", " ", "\t"} << true;
    QTest::newRow("filename empty") << QStringList{"", "/b/", "07:00", "18:00"} << false;
    QTest::newRow("folder empty") << QStringList{"a.mdb", "", "07:00", "18:00"} << false;
    QTest::newRow("von empty") << QStringList{"a.mdb", "/b/", "", "18:00"} << false;
    QTest::newRow("bis empty") << QStringList{"a.mdb", "/b/", "07:00", ""} << false;
    QTest::newRow("all empty") << QStringList{"", "", "", ""} << false;
}

void TestUi::fieldsComplete()
{
    QFETCH(QStringList, boxes);
    QFETCH(bool, complete);
    Harness h;
    h.box("txtFilename")->setText(boxes[0]);
    h.box("txtTargetDir")->setText(boxes[1]);
    h.box("txtVon")->setText(boxes[2]);
    h.box("txtBis")->setText(boxes[3]);
    // Emptied for every row, although "all filled" expects true: the last backup's name is no
    // input and must not count.
    h.box("txtLastBackupName")->clear();
    QCOMPARE(h.window->FieldsComplete(), complete);
}

void TestUi::saveCopiesTheBoxesAndWritesTheFile()
{
    Harness h;
    // The times are not checked for their form: " 8:00" and "99" are saved as they stand, since
    // only empty boxes stop a save.
    h.box("txtFilename")->setText(QStringLiteral("E:\\Neu\\kä.mdb"));
    h.box("txtTargetDir")->setText(QStringLiteral("/ohne/strich"));
    h.box("txtVon")->setText(QStringLiteral(" 8:00"));
    h.box("txtBis")->setText(QStringLiteral("99"));
    h.box("txtLastBackupName")->setText(QStringLiteral("ignored"));

    QTest::mouseClick(h.button("Command3"), Qt::LeftButton);

    // The record receives the folder with its separator, while the box goes on showing the text as
    // typed. The edited name of the last backup is not taken over.
    QCOMPARE(fields(h.settings), (QStringList{QStringLiteral("E:\\Neu\\kä.mdb"), "/ohne/strich" + sep, " 8:00", "99",
                                               savedSettings().LastBackupName}));
    // The whole file, compared byte by byte: four keys in a fixed order, lines ending in CR and
    // LF, and the ä as the single byte E4 of Windows-1252.
    QCOMPARE(readBytes(h.settingsPath()),
             "Filename=E:\\Neu\\k\xE4.mdb\r\nTargetDir=/ohne/strich" + sep.toLatin1() + "\r\nVon= 8:00\r\nBis=99\r\n");
    QCOMPARE(h.box("txtTargetDir")->text(), QStringLiteral("/ohne/strich"));
    QCOMPARE(h.status()->text(), QString());
    QVERIFY(h.messages.shown.isEmpty());
}

void TestUi::saveWithAnEmptyBoxChangesNothing()
{
    Harness h;
    const QByteArray before("Filename=C:\\Daten\\kestrelmontagen.mdb\r\nTargetDir=D:\\S\\\r\nVon=07:00\r\nBis=18:00\r\n");
    QVERIFY(writeBytes(h.settingsPath(), before));
    h.box("txtFilename")->clear();
    // A valid edit next to the empty box. It must not reach the record, which shows that the boxes
    // are checked before any of them is copied.
    h.box("txtVon")->setText(QStringLiteral("09:00"));

    QTest::mouseClick(h.button("Command3"), Qt::LeftButton);

    QCOMPARE(h.status()->text(), kIncomplete);
    QCOMPARE(h.statusColour(), QColor(255, 0, 0));
    QCOMPARE(fields(h.settings), fields(savedSettings()));
    QCOMPARE(readBytes(h.settingsPath()), before);
    QVERIFY(h.messages.shown.isEmpty());
}

void TestUi::manualBackup_data()
{
    // The first column is what the job returns. An empty text leads to the window's own success
    // message; any other text is shown word for word as an error.
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("message");
    QTest::addColumn<MessageIcon>("icon");
    QTest::newRow("success") << QString() << "Das Backup wurde erfolgreich beendet." << MessageIcon::Information;
    const QString failure = QStringLiteral("Fehler: Zugriff verweigert in Zeile 4");
    QTest::newRow("failure") << failure << failure << MessageIcon::Critical;
}

void TestUi::manualBackup()
{
    QFETCH(QString, result);
    QFETCH(QString, message);
    QFETCH(MessageIcon, icon);
    Harness h;
    h.backupResult = result;
    // Set beforehand so that the test can see it stay: a manual backup reports through a message
    // box and leaves the time of the next scheduled one in the status line.
    h.window->setStatus(QStringLiteral("nächster Backup start : 16.12.2024 - 10:00:00"), StatusColour::DarkGreen);
    // Unsaved edits play no part.
    h.box("txtFilename")->setText(QStringLiteral("/anders.mdb"));
    h.box("txtVon")->setText(QStringLiteral("01:00"));

    QTest::mouseClick(h.button("cmdGo"), Qt::LeftButton);

    QCOMPARE(h.backupRuns, 1);
    // The job ran with the saved values and not with the edits made above in the boxes.
    QCOMPARE(fields(h.seenByBackup), fields(savedSettings()));
    QCOMPARE(h.messages.shown.size(), 1);
    QCOMPARE(h.messages.shown[0].text, message);
    QCOMPARE(h.messages.shown[0].icon, icon);
    QCOMPARE(h.status()->text(), QStringLiteral("nächster Backup start : 16.12.2024 - 10:00:00"));
    QCOMPARE(h.statusColour(), QColor(0, 128, 0));
    // The job has changed the name in the record by now, but the button does not copy it into the
    // box. That happens when the window is activated or is told so through setLastBackupName.
    QCOMPARE(h.box("txtLastBackupName")->text(), savedSettings().LastBackupName);
    QCOMPARE(h.box("txtFilename")->text(), QStringLiteral("/anders.mdb"));
    QVERIFY(!QFile::exists(h.settingsPath()));
}

void TestUi::manualBackupWithAnEmptyBoxDoesNotRun()
{
    Harness h;
    h.box("txtBis")->clear();
    QTest::mouseClick(h.button("cmdGo"), Qt::LeftButton);
    QCOMPARE(h.backupRuns, 0);
    // The refusal is shown in the status line alone, so there is no box to click away.
    QVERIFY(h.messages.shown.isEmpty());
    QCOMPARE(h.status()->text(), kIncomplete);
    QCOMPARE(h.statusColour(), QColor(255, 0, 0));
}

void TestUi::browseDatabase_data()
{
    QTest::addColumn<QString>("boxBefore");
    // The preset for an empty box lies in the harness's temporary folder, whose path is not known
    // while the table is filled. The row can therefore only say that the default is expected, and
    // the test builds it.
    QTest::addColumn<bool>("presetIsDefault");
    QTest::addColumn<QString>("chosen");
    QTest::newRow("empty box: program folder") << QString() << true << "/daten/kestrel.mdb";
    QTest::newRow("box text is the preset") << "/alt/db.mdb" << false << "/daten/kestrel.mdb";
    // 506 characters in all, well beyond the classic Windows limit of 260, so a path cut on its
    // way through the preset or the box would be noticed.
    const QString longPath = "/" + QString(300, QLatin1Char('x')) + "/" + QString(200, QLatin1Char('y')) + ".mdb";
    QTest::newRow("very long path") << longPath << false << longPath;
}

void TestUi::browseDatabase()
{
    QFETCH(QString, boxBefore);
    QFETCH(bool, presetIsDefault);
    QFETCH(QString, chosen);
    Settings initial = savedSettings();
    initial.TargetDir = QStringLiteral("/sicherung"); // the save adds the separator
    Harness h(initial);
    h.box("txtFilename")->setText(boxBefore);
    // Choosing a database writes the settings file, and this edit shows that the write takes the
    // record's times and not those in the boxes.
    h.box("txtVon")->setText(QStringLiteral("unsaved"));
    h.dialogs.openFileResult = chosen;

    QTest::mouseClick(h.button("Command1"), Qt::LeftButton);

    QCOMPARE(h.dialogs.openFileCalls, 1);
    // An empty box suggests the usual database name in the program's folder; otherwise the dialog
    // opens on the text in the box.
    QCOMPARE(h.dialogs.lastPreset, presetIsDefault ? h.folder + sep + "kestrelmontagen.mdb" : boxBefore);
    QCOMPARE(h.dialogs.lastFilter, QStringLiteral("Access Datenbank (*.mdb);;Alle Dateien (*.*)"));
    QCOMPARE(h.box("txtFilename")->text(), QDir::toNativeSeparators(chosen));
    // The record is written as it was; the chosen file waits for the save button.
    QCOMPARE(h.settings.Filename, initial.Filename);
    QCOMPARE(h.settings.Von, initial.Von);
    QCOMPARE(readBytes(h.settingsPath()), "Filename=C:\\Daten\\kestrelmontagen.mdb\r\nTargetDir=/sicherung" +
                                              sep.toLatin1() + "\r\nVon=07:00\r\nBis=18:00\r\n");
    QVERIFY(h.messages.shown.isEmpty());
}

void TestUi::browseDatabaseCancelled()
{
    Harness h;
    h.box("txtFilename")->setText(QStringLiteral("/alt/db.mdb"));
    // An empty answer means cancelled. The write that goes with a chosen file then does not happen
    // either, so no settings file appears.
    h.dialogs.openFileResult.clear();
    QTest::mouseClick(h.button("Command1"), Qt::LeftButton);
    QCOMPARE(h.dialogs.openFileCalls, 1);
    QCOMPARE(h.box("txtFilename")->text(), QStringLiteral("/alt/db.mdb"));
    QVERIFY(!QFile::exists(h.settingsPath()));
    QCOMPARE(fields(h.settings), fields(savedSettings()));
}

void TestUi::browseFolder_data()
{
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("expected");
    // The picked folder is shown in the platform's notation with one separator at its end.
    QTest::newRow("separator appended") << "/media/sicherung" << QDir::toNativeSeparators("/media/sicherung") + sep;
    // A root such as "/" already ends in its separator; a second one would change the path.
    QTest::newRow("root keeps its single separator") << QDir::rootPath() << QDir::toNativeSeparators(QDir::rootPath());
    // Cancelling keeps the old text exactly, even though it lacks the separator at its end.
    QTest::newRow("cancelled") << QString() << "D:\\vorher";
    QTest::newRow("umlaut and blank") << QStringLiteral("/home/jürgen/Meine Sicherung")
                                      << QDir::toNativeSeparators(QStringLiteral("/home/jürgen/Meine Sicherung")) + sep;
}

void TestUi::browseFolder()
{
    QFETCH(QString, picked);
    QFETCH(QString, expected);
    Harness h;
    h.box("txtTargetDir")->setText(QStringLiteral("D:\\vorher"));
    h.dialogs.pickFolderResult = picked;

    QTest::mouseClick(h.button("Command2"), Qt::LeftButton);

    QCOMPARE(h.dialogs.pickFolderCalls, 1);
    QCOMPARE(h.dialogs.lastTitle, QStringLiteral("Verzeichnis für die Sicherungen wählen"));
    QCOMPARE(h.box("txtTargetDir")->text(), expected);
    // Picking a folder fills the box and nothing else. Unlike the choice of a database, it writes
    // no file; the save button has to follow.
    QCOMPARE(fields(h.settings), fields(savedSettings()));
    QVERIFY(!QFile::exists(h.settingsPath()));
}

void TestUi::longStatusWraps()
{
    Harness h;
    QLabel* status = h.status();
    // Measured while the line is still empty, as the size it has to return to once a short text
    // follows the long one.
    const int oneLineHeight = status->height();
    const int width = status->width();
    const QString text = QStringLiteral("Fehler: Das System kann den angegebenen Pfad nicht finden. in Zeile 3 "
                                        "beim Kopieren nach D:\\Sicherung\\kestrelmontagen_07_00.mdb, "
                                        "bitte die Einstellungen prüfen und das Backup erneut starten");
    h.window->setStatus(text, StatusColour::DarkGreen);
    QCOMPARE(status->text(), text);
    QCOMPARE(h.statusColour(), QColor(0, 128, 0));
    QVERIFY(status->wordWrap());
    // The width may not change, so the wrapped text can only make the label taller.
    QCOMPARE(status->width(), width);
    QVERIFY2(status->height() > oneLineHeight, "the status line grows downward");
    QVERIFY(status->height() >= status->heightForWidth(width));
    // The window grows with it: no line is cut off.
    QVERIFY(status->geometry().bottom() < h.window->centralWidget()->height());

    h.window->setStatus(QStringLiteral("Backup erfolgreich beendet."), StatusColour::Red);
    // The label shrinks again with a short text, so one long error does not leave the window tall
    // for good.
    QCOMPARE(status->height(), oneLineHeight);
    QCOMPARE(h.statusColour(), QColor(255, 0, 0));
}

namespace {

// Draws the icon at an exact pixel size. The device pixel ratio of 1.0 keeps a screen with scaling
// from returning a larger image, and the common format makes images comparable pixel by pixel and
// lets the badge test compare with qRgb values.
QImage imageAt(const QIcon& icon, int size)
{
    return icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
}

// QIcon has no comparison of its own, so two icons count as equal if they look the same at these
// four sizes. One differing size is enough for false.
bool sameImages(const QIcon& a, const QIcon& b)
{
    for (const int size : {16, 32, 48, 256}) {
        if (imageAt(a, size) != imageAt(b, size))
            return false;
    }
    return true;
}

} // namespace

void TestUi::trayShowsBackupHealth()
{
    // The second argument is a callback that this test does not need, so it does nothing.
    TrayIcon tray(programIcon(), [] {});
    QCOMPARE(tray.toolTip(), QStringLiteral("Kestrelmontagen - Backup"));
    QVERIFY(!tray.showsWarning());
    QVERIFY(sameImages(tray.icon(), programIcon()));

    const QDate day(2026, 12, 16);
    // A failed scheduled backup changes three things at once: the warning state, the second line
    // of the tooltip and the picture. The name of the program stays as the first line.
    tray.showScheduledBackupFailed(QDateTime(day, QTime(11, 0), Qt::UTC));
    QVERIFY(tray.showsWarning());
    QCOMPARE(tray.toolTip(), QStringLiteral("Kestrelmontagen - Backup\nBackup fehlgeschlagen: 16.12.2026 11:00"));
    QVERIFY(!sameImages(tray.icon(), programIcon()));

    // A success takes all of the warning back. The seconds are cut off and not rounded: 11:23:45
    // is shown as 11:23.
    tray.showBackupSucceeded(QDateTime(day, QTime(11, 23, 45), Qt::UTC));
    QVERIFY(!tray.showsWarning());
    QCOMPARE(tray.toolTip(), QStringLiteral("Kestrelmontagen - Backup\nLetztes Backup: 16.12.2026 11:23 erfolgreich"));
    QVERIFY(sameImages(tray.icon(), programIcon()));
}

void TestUi::warningBadgeAtEverySize_data()
{
    // The sizes that sameImages compares as well; each is a row of its own so that a failure names
    // the size.
    QTest::addColumn<int>("size");
    for (const int size : {16, 32, 48, 256})
        QTest::addRow("%d pixels", size) << size;
}

void TestUi::warningBadgeAtEverySize()
{
    QFETCH(int, size);
    TrayIcon tray(programIcon(), [] {});
    tray.showScheduledBackupFailed(QDateTime(QDate(2026, 12, 16), QTime(9, 0), Qt::UTC));
    const QImage plain = imageAt(programIcon(), size);
    const QImage marked = imageAt(tray.icon(), size);
    QCOMPARE(marked.size(), plain.size());

    // The badge sits in the upper right corner: red with a white mark the icon lacks there. The
    // left and bottom thirds of the drawing stay as they were.
    const int half = size / 2;
    // The loops cover the upper right quarter of the picture: at 16 pixels these are the columns 8
    // to 15 of the rows 0 to 7, 64 pixels in all.
    int red = 0;
    int newWhite = 0;
    for (int y = 0; y < half; ++y) {
        for (int x = half; x < size; ++x) {
            const QRgb pixel = marked.pixel(x, y);
            red += pixel == qRgb(255, 0, 0);
            // White that the plain icon has at the same place is not counted, or a bright spot of
            // the drawing could pass for the mark. Only pure, opaque white counts, not the blended
            // pixels at an edge.
            newWhite += pixel == qRgb(255, 255, 255) && plain.pixel(x, y) != pixel;
        }
    }
    // At least a fifth of the quarter has to be red: at 16 pixels that is 12 of 64, at 256 pixels
    // 3276 of 16384.
    QVERIFY2(red >= half * half / 5, qPrintable(QString::number(red)));
    QVERIFY2(newWhite >= 4, qPrintable(QString::number(newWhite)));
    // Rounded down, so at 16 pixels the strips are 5 pixels wide: the columns 0 to 4 and the rows
    // 11 to 15, both clear of the middle where the badge may begin.
    const int third = size / 3;
    QCOMPARE(marked.copy(0, 0, third, size), plain.copy(0, 0, third, size));
    QCOMPARE(marked.copy(0, size - third, size, third), plain.copy(0, size - third, size, third));
}

void TestUi::restoreWindowShowsBackupsVerdictsAndHistory()
{
    RestoreHarness harness;
    QTreeWidget* list = harness.list();
    // The two hour files, newest first. The database itself is not listed.
    QCOMPARE(list->topLevelItemCount(), 2);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("kestrel_11_00.mdb"));
    QCOMPARE(list->topLevelItem(0)->text(2), QStringLiteral("16.12.2026 11:00"));
    QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("Stunde"));
    // The verdicts come in after the list is already there, so they are awaited. The backups do
    // not have to be checked in the order in which they are listed.
    QTRY_COMPARE(list->topLevelItem(1)->text(4), QStringLiteral("in Ordnung"));
    QTRY_COMPARE(list->topLevelItem(0)->text(4),
                 QStringLiteral("fehlerhaft: Die Seite 3 ist keine Tabellenseite."));

    QTableWidget* grid = harness.grid();
    // One column for each hour from 07 to 18, both included, makes 12. Column 3 is therefore 10:00
    // and column 5 is 12:00, and row 0 is the day of the fake clock.
    QCOMPARE(grid->rowCount(), 14);
    QCOMPARE(grid->columnCount(), 12);
    QCOMPARE(grid->horizontalHeaderItem(0)->text(), QStringLiteral("07"));
    QCOMPARE(grid->item(0, 3)->background().color(), QColor(0, 128, 0));
    QCOMPARE(grid->item(0, 5)->background().color(), QColor(255, 0, 0));
    QVERIFY(grid->item(0, 5)->toolTip().contains(QStringLiteral("Fehler: Zugriff verweigert in Zeile 330")));
    // A backup file exists for 11:00, but the log has no entry for it. The grid shows what was
    // logged, so the cell stays grey, as does row 1, for which there are no entries at all.
    QCOMPARE(grid->item(0, 4)->background().color(), QColor(210, 210, 210));
    QCOMPARE(grid->item(1, 3)->background().color(), QColor(210, 210, 210));
    // The note is kept for the case that there is no log; here it has to be empty.
    QVERIFY(control<QLabel>(harness.window, "lblHistoryNote")->text().isEmpty());
}

void TestUi::restoreWindowWithoutLog()
{
    RestoreHarness harness(false);
    QTableWidget* grid = harness.grid();
    // The grid keeps its full size without a log, and every cell is grey. The reason stands in the
    // note below it and not in a message box.
    QCOMPARE(grid->rowCount(), 14);
    for (int row = 0; row < grid->rowCount(); ++row) {
        for (int column = 0; column < grid->columnCount(); ++column)
            QCOMPARE(grid->item(row, column)->background().color(), QColor(210, 210, 210));
    }
    QVERIFY(control<QLabel>(harness.window, "lblHistoryNote")->text().contains(QStringLiteral("kein Backup-Protokoll")));
    QVERIFY(harness.messages.shown.isEmpty());
}

void TestUi::restoreWindowShowsAllOfItself()
{
    // A long path makes the first line wrap; the note below the grid is shown.
    RestoreHarness harness(false);
    QString folder = harness.dir.path();
    // These folders do not exist and need not: the path is only shown. Six levels make it too long
    // for a single line.
    for (int level = 0; level < 6; ++level)
        folder += QStringLiteral("/Ordner mit einem langen Namen %1").arg(level);
    harness.settings.Filename = QDir::toNativeSeparators(folder + QStringLiteral("/kestrel.mdb"));
    // The path was changed after the window had been built, so the window has to be told to read
    // it again.
    harness.window->refresh();
    harness.window->show();
    // Sizes and positions are final only after the layout of a visible window has run, so nothing
    // is measured before this.
    QVERIFY(QTest::qWaitForWindowExposed(harness.window));

    auto* label = control<QLabel>(harness.window, "lblDatabase");
    auto* note = control<QLabel>(harness.window, "lblHistoryNote");
    QTableWidget* grid = harness.grid();
    QVERIFY(label->height() >= label->heightForWidth(label->width()));
    // Proves that the label really needs more than one line; with a short path the check before it
    // would say nothing about wrapping.
    QVERIFY(label->heightForWidth(label->width()) > label->fontMetrics().lineSpacing());
    // Nothing is drawn over anything else, and all of it lies inside the window.
    QTRY_VERIFY(note->mapTo(harness.window, QPoint(0, 0)).y() >=
                grid->mapTo(harness.window, QPoint(0, grid->height())).y());
    QVERIFY(harness.window->rect().contains(QRect(note->mapTo(harness.window, QPoint(0, 0)), note->size())));
    QVERIFY(harness.list()->height() >= harness.list()->minimumHeight());
}

void TestUi::replaceDatabase_data()
{
    // The database column is the content expected afterwards: "zehn" if the 10:00 backup replaced
    // it, "live" if it was left alone. The message is a part of the text shown, and an empty one
    // means that no box appears.
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QString>("message");

    QTest::newRow("confirmed") << true << false << QByteArray("zehn")
                               << QStringLiteral("Die Datenbank wurde durch das Backup vom 16.12.2026 10:00 ersetzt.");
    QTest::newRow("not confirmed") << false << false << QByteArray("live") << QString();
    QTest::newRow("open in Access") << true << true << QByteArray("live") << QStringLiteral("Sperrdatei");
}

void TestUi::replaceDatabase()
{
    QFETCH(bool, answer);
    QFETCH(bool, locked);
    QFETCH(QByteArray, database);
    QFETCH(QString, message);
    RestoreHarness harness;
    // Access keeps a lock file with the ending .ldb beside a database that is open. Its mere
    // presence counts, so it can be empty.
    if (locked)
        QVERIFY(writeBytes(harness.dir.filePath(QStringLiteral("kestrel.ldb")), ""));
    harness.prompts.answer = answer;
    // The list starts with the newest, so this is the good 10:00 backup.
    harness.choose(1);
    harness.click("cmdReplace");

    // Whoever has the database open is told so before anyone is asked.
    QCOMPARE(harness.prompts.questions.size(), locked ? 0 : 1);
    if (!locked) {
        // The question has to name both files in full and tell the age of both, so that the user
        // can see which state is given up for which.
        const QString question = harness.prompts.questions[0];
        QVERIFY2(question.contains(harness.settings.Filename) && question.contains(harness.hourFile(10)) &&
                     question.contains(QStringLiteral("vom 16.12.2026 um 10:00 Uhr")) &&
                     question.contains(QStringLiteral("zuletzt geändert am")),
                 qPrintable(question));
    }
    QCOMPARE(readBytes(harness.settings.Filename), database);
    // Saying no ends the matter quietly: no box, and the content compared above is still "live".
    if (message.isEmpty()) {
        QVERIFY(harness.messages.shown.isEmpty());
        return;
    }
    QCOMPARE(harness.messages.shown.size(), 1);
    QVERIFY2(harness.messages.shown[0].text.contains(message), qPrintable(harness.messages.shown[0].text));
    QCOMPARE(harness.messages.shown[0].icon, locked ? MessageIcon::Critical : MessageIcon::Information);
    // The database kept before the restore is listed now.
    QCOMPARE(harness.list()->topLevelItemCount(), locked ? 2 : 3);
}

void TestUi::saveCopy()
{
    RestoreHarness harness;
    // The damaged 11:00 backup. A copy can be saved all the same, since it does not touch the
    // database.
    harness.choose(0);
    harness.click("cmdSaveCopy");
    // The prepared path is still empty, so this first click counts as cancelled: the suggestion
    // was made, but nothing is copied and nothing reported.
    QCOMPARE(harness.prompts.presets.size(), 1);
    QVERIFY(harness.prompts.presets[0].endsWith(QStringLiteral("kestrel_11_00.mdb")));
    QVERIFY(harness.messages.shown.isEmpty());

    harness.prompts.savePath = QDir::toNativeSeparators(harness.dir.filePath(QStringLiteral("ansehen.mdb")));
    harness.click("cmdSaveCopy");
    QCOMPARE(readBytes(harness.prompts.savePath), QByteArray("elf"));
    QCOMPARE(harness.messages.shown.size(), 1);
    QCOMPARE(harness.messages.shown[0].icon, MessageIcon::Information);
    // Saving a copy goes past the database, which keeps its content.
    QCOMPARE(readBytes(harness.settings.Filename), QByteArray("live"));
}

void TestUi::confirmKeepsPathsWhole()
{
    RestoreHarness harness;
    // A deep folder whose names have blanks, where a box would break a line.
    QString folder = harness.dir.path();
    for (const char* name : {"Gemeinsame Daten der Firma", "Buchhaltung und Montage", "Datenbanken 2026"})
        folder += QLatin1Char('/') + QLatin1String(name);
    QVERIFY(QDir().mkpath(folder));
    // The backups keep their places in the temporary folder; only the path of the database becomes
    // long. The file has to exist, because the question also tells when it was last changed.
    harness.settings.Filename = QDir::toNativeSeparators(folder + QStringLiteral("/kestrel.mdb"));
    QVERIFY(writeBytes(harness.settings.Filename, "live"));
    harness.choose(1);
    // The prompt answers no by default, so the question is recorded and nothing is replaced.
    harness.click("cmdReplace");
    QCOMPARE(harness.prompts.questions.size(), 1);
    const QString question = harness.prompts.questions[0];

    // Each path is a run of lines that the box may not break; a line ends only after a
    // separator, and together they give the path.
    static const QRegularExpression unbroken(QStringLiteral("<p style=\"white-space:pre; margin:0\">([^<]*)</p>"));
    // Collects the paths in the order in which they appear. The list starts with one empty path
    // for the first line to be added to, and an end of -1 means that no line has been seen yet.
    QStringList paths{QString()};
    qsizetype end = -1;
    for (const QRegularExpressionMatch& line : unbroken.globalMatch(question)) {
        // Lines of the same path follow each other without a gap. Other text between two matches
        // means that the next path begins.
        if (end >= 0 && line.capturedStart() != end)
            paths.append(QString());
        // Checked before the next piece is added: what has been collected so far has to end in a
        // separator, or a name would have been torn apart.
        if (!paths.last().isEmpty())
            QVERIFY2(paths.last().endsWith(QDir::separator()), qPrintable(paths.last()));
        QVERIFY2(line.captured(1).size() <= 80, qPrintable(line.captured(1)));
        paths.last() += line.captured(1);
        end = line.capturedEnd();
    }
    // The database, the backup that is to replace it, and the name under which the present
    // database is kept.
    QCOMPARE(paths.size(), 3);
    QCOMPARE(paths[0], harness.settings.Filename);
    QCOMPARE(paths[1], harness.hourFile(10));
    // Date and time in this name come from the fake clock, 16.12.2026 at 15:30.
    QVERIFY2(paths[2].endsWith(QStringLiteral("kestrel_vor_Wiederherstellung_2026-12-16_15_30.mdb")),
             qPrintable(paths[2]));
    // Makes sure that the first path was longer than one line may be; otherwise no path would have
    // had to be split here and the test would prove little.
    QVERIFY(harness.settings.Filename.size() > 80);
}

void TestUi::noticeBelowTheStatusIsRedAndShownWhole()
{
    Harness h;
    // The window has to be on the screen first: inside a hidden window, isVisible() is false for
    // every label, and the check below would mean nothing.
    QVERIFY(h.bringUpAndWait());
    const QSize plain = h.window->size();
    auto* notice = h.get<QLabel>("lblNotice");
    QVERIFY(!notice->isVisible());

    // A green status next to a red notice shows that the two keep their colours apart, so a notice
    // does not make a good status look like an error.
    h.window->setStatus(QStringLiteral("nächster Backup start : 16.12.2026 - 11:00:00"), StatusColour::DarkGreen);
    // Two failures at once, separated by a line break, and both long enough to wrap. This makes
    // the label many lines high.
    const QString failures =
        QStringLiteral("Das Backup-Protokoll konnte nicht geschrieben werden: Zugriff verweigert. Der "
                       "Ordner des Programms ist schreibgeschützt.\nDas Tagesbackup im Ordner Archiv wurde "
                       "nicht angelegt: Der Ordner „/srv/backup/Archiv“ ist eine Verknüpfung auf einen "
                       "anderen Ordner.");
    h.window->setNotice(failures);

    QCOMPARE(h.statusColour(), QColor(0, 128, 0));
    QCOMPARE(notice->text(), failures);
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    // Below the status text, all of it inside the window, which grew for it and stays fixed.
    QVERIFY(notice->y() >= h.status()->y() + h.status()->heightForWidth(h.status()->width()));
    QVERIFY(notice->height() >= notice->heightForWidth(notice->width()));
    // The window is resized through its layout, which may need a turn of the event loop, so this
    // and the height are awaited.
    QTRY_VERIFY(h.window->centralWidget()->rect().contains(notice->geometry()));
    QTRY_VERIFY(h.window->height() > plain.height());
    QCOMPARE(h.window->width(), plain.width());
    QCOMPARE(h.window->minimumSize(), h.window->maximumSize());

    // An empty text takes the notice away, and the window returns to exactly the size it had
    // before.
    h.window->setNotice(QString());
    QVERIFY(!notice->isVisible());
    QTRY_COMPARE(h.window->size(), plain);
}

void TestUi::notificationSettingsShowTheFile()
{
    NotificationHarness harness;
    QCOMPARE(harness.window->windowTitle(), QStringLiteral("Benachrichtigung"));
    QCOMPARE(harness.box("txtMailServer")->text(), QStringLiteral("smtp.firma.de"));
    QCOMPARE(control<QComboBox>(harness.window, "cboMailSicherheit")->currentText(), QStringLiteral("SSL"));
    // The file has no port, so the box stays empty and the port that goes with the chosen security
    // appears as a hint: 465 for SSL, and 587 after the change to STARTTLS below.
    QCOMPARE(harness.box("txtMailPort")->text(), QString());
    QCOMPARE(harness.box("txtMailPort")->placeholderText(), QStringLiteral("465"));
    QCOMPARE(harness.box("txtMailBenutzer")->text(), QStringLiteral("backup"));
    QCOMPARE(harness.box("txtMailAbsender")->text(), QStringLiteral("backup@firma.de"));
    QCOMPARE(harness.box("txtMailEmpfaenger")->text(), QStringLiteral("it@firma.de"));
    // The file has no value for this either; 3 is the default.
    QCOMPARE(control<QSpinBox>(harness.window, "spnMailNachStunden")->value(), 3);
    QCOMPARE(harness.box("txtMailKennwort")->echoMode(), QLineEdit::Password);
    // The box for the password is never filled in advance. It stays empty whether or not a
    // password is stored, and what is typed into it is hidden.
    QCOMPARE(harness.box("txtMailKennwort")->text(), QString());
    // The password is not asked for until it is needed.
    QCOMPARE(harness.passwords.lookups, 0);
    control<QComboBox>(harness.window, "cboMailSicherheit")->setCurrentIndex(0);
    QCOMPARE(harness.box("txtMailPort")->placeholderText(), QStringLiteral("587"));
}

void TestUi::notificationSettingsSaveOnlyTheMailKeys()
{
    NotificationHarness harness;
    QSignalSpy saved(harness.window.data(), &NotificationDialog::saved);
    harness.setText("txtMailServer", QStringLiteral("mail.kestrel.example"));
    // The first entry is STARTTLS, as the saved file shows.
    control<QComboBox>(harness.window, "cboMailSicherheit")->setCurrentIndex(0);
    harness.setText("txtMailEmpfaenger", QStringLiteral("it@firma.de; chef@firma.de"));
    control<QSpinBox>(harness.window, "spnMailNachStunden")->setValue(5);
    // The password goes to the credential store and must not leave a trace in the file.
    harness.setText("txtMailKennwort", QStringLiteral("Grüße-123"));
    harness.setText("txtMailZertifikat", QStringLiteral("C:\\Zertifikate\\büro.pem"));
    harness.click("cmdSave");

    // The signal is awaited, because saving may finish only after the click has returned.
    QTRY_COMPARE(saved.count(), 1);
    QVERIFY(harness.messages.shown.isEmpty());
    QCOMPARE(harness.window->result(), int(QDialog::Accepted));
    QCOMPARE(harness.passwords.password, QStringLiteral("Grüße-123"));
    const QByteArray file = readBytes(harness.path());
    // Looks for the first two letters only, since the umlaut after them would have other bytes in
    // another encoding. Nothing else in the file contains them.
    QVERIFY(!file.contains("Gr"));
    // Known keys are changed where they stand, and the comment, the second folder and the unknown
    // key keep their places. The three missing keys are added at the end, the port with an empty
    // value because its box was empty.
    QCOMPARE(file, encodeWindows1252(QStringLiteral(
                       "; Sicherung nach aussen\r\nZweitziel=\\\\nas\\sicherung\\\r\n"
                       "MailServer=mail.kestrel.example\r\nMailSicherheit=STARTTLS\r\nMailBenutzer=backup\r\n"
                       "MailAbsender=backup@firma.de\r\nMailEmpfaenger=it@firma.de; chef@firma.de\r\n"
                       "Eigener=Wert\r\nMailPort=\r\nMailNachStunden=5\r\n"
                       "MailZertifikat=C:\\Zertifikate\\büro.pem\r\n")).value());
}

void TestUi::notificationSettingsRefuseWhatCannotBeSent_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");

    QTest::newRow("sender") << "txtMailAbsender" << "backup at firma" << "Der Absender „backup at firma“ ist keine gültige E-Mail-Adresse.";
    // One bad address is enough to refuse the whole list, and the message names that address and
    // not the good one before it.
    QTest::newRow("recipient") << "txtMailEmpfaenger" << "it@firma.de; chef" << "Der Empfänger „chef“ ist keine gültige E-Mail-Adresse.";
    // Splitting at the semicolon leaves nothing but blanks, which count as no recipient rather
    // than as a wrong one.
    QTest::newRow("no recipient") << "txtMailEmpfaenger" << " ; " << "Es ist kein Empfänger eingetragen.";
    QTest::newRow("port") << "txtMailPort" << "70000" << "Der Port „70000“ ist keine Zahl von 1 bis 65535.";
    QTest::newRow("server with a path") << "txtMailServer" << "smtp.firma.de/x" << "Der Mailserver „smtp.firma.de/x“ ist kein gültiger Rechnername.";
    // A line break inside an address would let the text after it stand as a mail header of its
    // own, here a further recipient.
    QTest::newRow("header injection") << "txtMailAbsender" << "a@b.de>\r\nBcc: x@y.de" << "keine gültige E-Mail-Adresse";
}

void TestUi::notificationSettingsRefuseWhatCannotBeSent()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, message);

    NotificationHarness harness;
    const QByteArray before = readBytes(harness.path());
    // Set directly and not typed, because a typed line break would arrive as the Enter key.
    harness.box(qPrintable(field))->setText(value);
    // A new password stands in the form as well. It must not be stored when another field is
    // refused, or the store and the file would no longer belong together.
    harness.setText("txtMailKennwort", QStringLiteral("geheim"));
    harness.click("cmdSave");

    QCOMPARE(harness.messages.shown.size(), 1);
    QVERIFY2(harness.messages.shown[0].text.contains(message), qPrintable(harness.messages.shown[0].text));
    QVERIFY(harness.messages.shown[0].text.endsWith(QStringLiteral("Die Einstellungen wurden nicht gespeichert.")));
    QCOMPARE(readBytes(harness.path()), before);
    QCOMPARE(harness.passwords.stores, 0);
    // The dialog is not accepted, so the user can correct the entry and save again.
    QVERIFY(harness.window->result() != int(QDialog::Accepted));
}

void TestUi::notificationPasswordRemoved()
{
    NotificationHarness harness;
    harness.passwords.password = QStringLiteral("alt");
    QSignalSpy saved(harness.window.data(), &NotificationDialog::saved);
    // Saving without a new password keeps the stored one.
    harness.click("cmdSave");
    QTRY_COMPARE(saved.count(), 1);
    QCOMPARE(harness.passwords.password, QStringLiteral("alt"));
    QCOMPARE(harness.passwords.stores + harness.passwords.clears, 0);

    // A second dialog with a folder and a password fake of its own, because the first one has been
    // closed by its save.
    NotificationHarness again;
    again.passwords.password = QStringLiteral("alt");
    QSignalSpy savedAgain(again.window.data(), &NotificationDialog::saved);
    // An empty password box means "keep the old one", so removing the password needs a box to
    // tick.
    control<QCheckBox>(again.window, "chkKennwortEntfernen")->setChecked(true);
    again.click("cmdSave");
    QTRY_COMPARE(savedAgain.count(), 1);
    QCOMPARE(again.passwords.clears, 1);
    QCOMPARE(again.passwords.password, QString());
}

void TestUi::testMailShowsTheAnswer_data()
{
    // The third column is the password that has to reach the mail server. A typed one goes before
    // the stored one; if the box is empty, the stored one is fetched.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("answer");

    QTest::newRow("with the typed password") << "neu" << false << "neu"
        << "Die Test-E-Mail an it@firma.de wurde vom Mailserver angenommen. Antwort des Servers: 250 2.0.0 Ok: queued as 4711";
    QTest::newRow("with the stored password") << "" << false << "gespeichert"
        << "Antwort des Servers: 250 2.0.0 Ok: queued as 4711";
    QTest::newRow("refused") << "falsch" << true << "falsch"
        << "Der Mailserver hat die Anmeldung abgelehnt. Stimmen Benutzer und Kennwort? Antwort des Servers: 535 5.7.8 Authentication credentials invalid";
}

void TestUi::testMailShowsTheAnswer()
{
    QFETCH(QString, typed);
    QFETCH(bool, fails);
    QFETCH(QString, password);
    QFETCH(QString, answer);

    NotificationHarness harness;
    harness.passwords.password = QStringLiteral("gespeichert");
    // Prepares the mail fake to refuse: a failure with the text meant for the user, and the
    // server's own reply beside it. Without this it answers with its default, an accepted mail.
    if (fails)
        harness.delivery.result = {Failure{67, answer}, QStringLiteral("535 5.7.8 Authentication credentials invalid")};
    // Differs from the server in the file, so the test can tell whether the form or the file was
    // used.
    harness.setText("txtMailServer", QStringLiteral("mail.kestrel.example"));
    harness.setText("txtMailKennwort", typed);
    QSignalSpy answered(harness.window.data(), &NotificationDialog::testMailAnswered);
    harness.click("cmdTestMail");
    // Checked before the event loop runs again: the button is off from the click until the answer,
    // so a second mail cannot be started meanwhile. It is on again after the answer, whether good
    // or bad.
    QVERIFY(!control<QPushButton>(harness.window, "cmdTestMail")->isEnabled());
    QTRY_COMPARE(answered.count(), 1);

    auto* label = control<QLabel>(harness.window, "lblTestAntwort");
    QVERIFY2(label->text().contains(answer), qPrintable(label->text()));
    QVERIFY(label->styleSheet().contains(fails ? QStringLiteral("255, 0, 0") : QStringLiteral("0, 128, 0")));
    // The first argument of the signal says whether the mail was accepted.
    QCOMPARE(answered[0][0].toBool(), !fails);
    QVERIFY(control<QPushButton>(harness.window, "cmdTestMail")->isEnabled());
    const QList<RecordingMailDelivery::Sent> sent = harness.delivery.sentSoFar();
    QCOMPARE(sent.size(), 1);
    // The fields as they stand, not as saved; the file is untouched.
    QCOMPARE(sent[0].account.server, QStringLiteral("mail.kestrel.example"));
    // The port box is empty and the file says SSL, so the port shown as the hint is the one used.
    QCOMPARE(sent[0].account.port, 465);
    QCOMPARE(sent[0].password, password);
    // The subject is sent as encoded UTF-8, which keeps the mail header in plain ASCII.
    QVERIFY(sent[0].message.contains("Subject: =?UTF-8?B?"));
    QVERIFY(readBytes(harness.path()).contains("MailServer=smtp.firma.de"));
    // The answer may name the server's reply, but never the password that was sent.
    QVERIFY(!label->text().contains(password));
}

void TestUi::notificationMenuItem()
{
    Harness harness;
    QSignalSpy requested(harness.window.data(), &SettingsWindow::notificationRequested);
    auto* item = harness.window->findChild<QAction*>(QStringLiteral("mnuNotification"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Benachrichtigung …"));
    const QList<QAction*> items = harness.window->findChild<QMenu*>(QStringLiteral("mnuDatei"))->actions();
    QVERIFY(items.indexOf(item) < items.indexOf(harness.window->findChild<QAction*>(QStringLiteral("mnuExit"))));
    // The window only reports the wish; opening the dialog is left to whoever is connected to the
    // signal.
    item->trigger();
    QCOMPARE(requested.count(), 1);
}

void TestUi::advancedMenuItem()
{
    Harness h;
    auto* advanced = control<QAction>(h.window, "mnuAdvanced");
    QCOMPARE(advanced->text(), QStringLiteral("Erweitert …"));
    const QList<QAction*> items = control<QMenu>(h.window, "mnuDatei")->actions();
    QVERIFY(items.indexOf(advanced) < items.indexOf(control<QAction>(h.window, "mnuExit")));
    // As with the other items of this menu, the window sends a signal and opens nothing by itself.
    QSignalSpy requests(h.window.data(), &SettingsWindow::advancedRequested);
    advanced->trigger();
    QCOMPARE(requests.size(), 1);
}

void TestUi::advancedWindowSavesTheSecondFolder_data()
{
    QTest::addColumn<QString>("typed");  // relative to the temporary folder; "/…" as it stands
    QTest::addColumn<QString>("picked"); // the folder picker's answer, relative as well
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QString>("message");

    QTest::newRow("a folder typed") << QStringLiteral("NAS") << QString() << true << QString();
    QTest::newRow("a folder picked") << QString() << QStringLiteral("NAS") << true << QString();
    // No second folder is a valid choice, so the key stays in the file with an empty value.
    QTest::newRow("emptied: no second folder") << QStringLiteral("-") << QString() << true << QString();
    // A disk that is not plugged in must not block the settings: the path is saved, and a message
    // for information tells that it cannot be reached at the moment.
    QTest::newRow("not reachable now: saved and told")
        << QStringLiteral("USB/Sicherung") << QString() << true << QStringLiteral("zur Zeit aber nicht erreichbar");
    QTest::newRow("relative path") << QStringLiteral("/NAS") << QString() << false
                                   << QStringLiteral("vollständigem Pfad");
    QTest::newRow("inside the backup folder") << QStringLiteral("Backup/Kopie") << QString() << false
                                              << QStringLiteral("darf nicht der Sicherungspfad sein");
}

void TestUi::advancedWindowSavesTheSecondFolder()
{
    QFETCH(QString, typed);
    QFETCH(QString, picked);
    QFETCH(bool, saved);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("NAS")));
    // The folder inside the backup folder really exists, so it is refused for its place and not
    // for being out of reach.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("Backup/Kopie")));
    Settings settings;
    settings.Filename = QDir::toNativeSeparators(dir.filePath(QStringLiteral("kestrel.mdb")));
    settings.TargetDir = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Backup"))) + QDir::separator();
    const QString ini = dir.filePath(QStringLiteral("BCK_Erweitert.ini"));
    // A comment and a key of another dialog stand before the value, so the comparison shows that
    // saving leaves them alone.
    const QByteArray before = "; vom Benutzer\r\nMailServer=smtp.example.org\r\nZweitziel=D:\\alt\r\n";
    QVERIFY(writeBytes(ini, before));
    RecordingMessages messages;
    FakeFileDialogs dialogs;
    const auto full = [&dir](const QString& relative) {
        return QDir::toNativeSeparators(dir.filePath(relative));
    };
    dialogs.pickFolderResult = picked.isEmpty() ? QString() : dir.filePath(picked);
    // Declared after the fakes and the settings it uses, so that it is destroyed before them.
    AdvancedDialog window(settings, AdvancedSettingsStore(dir.path()), messages, dialogs);
    auto* field = control<QLineEdit>(&window, "txtZweitziel");
    QCOMPARE(field->text(), QStringLiteral("D:\\alt"));

    // Stays empty for the row that empties the box, which is exactly the value then expected in
    // the file. In the row with the relative path it is not used.
    QString expected;
    if (!picked.isEmpty()) {
        control<QPushButton>(&window, "cmdBrowseZweitziel")->click();
        QCOMPARE(dialogs.pickFolderCalls, 1);
        expected = full(picked);
        QCOMPARE(field->text(), expected);
    } else if (typed == QLatin1String("-")) {
        field->clear();
    } else if (typed.startsWith(QLatin1Char('/'))) {
        // Without its slash the text becomes the relative path "NAS". A folder of that name exists
        // in the temporary folder, but a relative path does not say where it starts and is
        // refused.
        field->setText(typed.mid(1));
    } else {
        expected = full(typed);
        // Two blanks are added behind the path, while the expected value has none: saving has to
        // trim them.
        field->setText(expected + QStringLiteral("  "));
    }
    QSignalSpy accepted(&window, &QDialog::accepted);
    control<QPushButton>(&window, "cmdOk")->click();

    // The dialog closes as accepted only if it saved. After a refusal it stays open, and the file
    // keeps its old bytes.
    QCOMPARE(accepted.size(), saved ? 1 : 0);
    const QString text = decodeWindows1252(readBytes(ini));
    if (saved)
        QCOMPARE(text, QStringLiteral("; vom Benutzer\r\nMailServer=smtp.example.org\r\nZweitziel=") + expected +
                           QStringLiteral("\r\n"));
    else
        QCOMPARE(readBytes(ini), before);
    if (message.isEmpty()) {
        QVERIFY(messages.shown.isEmpty());
    } else {
        QCOMPARE(messages.shown.size(), 1);
        QVERIFY2(messages.shown[0].text.contains(message), qPrintable(messages.shown[0].text));
        // A saved path that is out of reach is information; a refused one is an error.
        QCOMPARE(messages.shown[0].icon, saved ? MessageIcon::Information : MessageIcon::Critical);
    }
}

void TestUi::restoreWindowShowsThePlace()
{
    RestoreHarness harness;
    const QString second = harness.dir.filePath(QStringLiteral("NAS"));
    // In the second folder the backups lie below a folder named after the database, with the daily
    // ones in Archiv.
    QVERIFY(QDir(second).mkpath(QStringLiteral("kestrel/Archiv")));
    const QString copy = second + QStringLiteral("/kestrel/Archiv/kestrel_2026-12-15.mdb");
    QVERIFY(writeBytes(copy, "gestern"));
    QFile file(copy);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Opened for reading and writing so that the content stays. The evening before the fake
    // clock's day makes this the oldest backup and puts it last in the list.
    QVERIFY(file.setFileTime(QDateTime(QDate(2026, 12, 15), QTime(18, 0, 2)), QFileDevice::FileModificationTime));
    file.close();

    // The window is given a function and not a path, so it can ask again each time it builds the
    // list. The call brings the list up to date at once, without a refresh.
    harness.window->setSecondFolder([second] { return second; });
    QTreeWidget* list = harness.list();
    QCOMPARE(list->headerItem()->text(5), QStringLiteral("Ort"));
    // The two hour files from the backup folder and the daily one from the second folder, merged
    // into one list by age.
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(0)->text(5), QStringLiteral("Sicherungsordner"));
    QCOMPARE(list->topLevelItem(2)->text(0), QStringLiteral("kestrel_2026-12-15.mdb"));
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("Tag"));
    QCOMPARE(list->topLevelItem(2)->text(5), QStringLiteral("Zweitziel"));
    // Two folders can hold files of the same name, so the full path is there as the tooltip.
    QCOMPARE(list->topLevelItem(2)->toolTip(0), QDir::toNativeSeparators(copy));
    QTRY_COMPARE(list->topLevelItem(2)->text(4), QStringLiteral("in Ordnung"));

    // A copy from there goes the same way as one from the backup folder.
    harness.choose(2);
    harness.prompts.savePath = QDir::toNativeSeparators(harness.dir.filePath(QStringLiteral("ansehen.mdb")));
    harness.click("cmdSaveCopy");
    QCOMPARE(readBytes(harness.prompts.savePath), QByteArray("gestern"));

    // Gone: the list says so and shows the rest.
    QVERIFY(QDir(second).removeRecursively());
    // The widget stays the same and is only filled again, so the pointer taken above is still
    // valid. Without the second folder the count falls back to the two hour files.
    harness.window->refresh();
    QCOMPARE(list->topLevelItemCount(), 2);
    QVERIFY2(control<QLabel>(harness.window, "lblDatabase")->text().contains(
                 QStringLiteral("Die Backups im Zweitziel-Ordner fehlen in der Liste")),
             qPrintable(control<QLabel>(harness.window, "lblDatabase")->text()));
}

int main(int argc, char* argv[])
{
    // Has to exist before the first widget is created and until the last one is gone.
    QApplication application(argc, argv);
    TestUi test;
    // qExec returns the number of failed tests, which becomes the exit code, 0 for a full success.
    // On Windows the process ends inside endTestProcess, so the destructors of the two objects
    // above do not run there.
    return endTestProcess(QTest::qExec(&test, argc, argv));
}
#include "TestUi.moc"
