#include "support/TestFiles.h"
#include "app/Application.h"
#include "app/QtMessageBox.h"
#include "archive/HardLink.h"
#include "backup/BackupFakes.h"
#include "backup/PasswordSource.h"
#include "core/Windows1252.h"
#include "history/BackupLog.h"
#include "scheduler/ScheduleDecision.h"
#include "scheduler/Fakes.h"
#include "service/HeadlessProgram.h"
#include "support/RecordingMail.h"
#include "support/RecordingMessages.h"
#include "settings/AdvancedSettings.h"
#include "ui/NotificationDialog.h"
#include "ui/DocumentOpener.h"
#include "ui/FakeFileDialogs.h"
#include "ui/RestoreDialog.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Records what the program asked to open instead of starting a program for it.
class RecordingDocuments final : public DocumentOpener {
public:
    bool openDocument(const QString& path) override
    {
        opened.append(path);
        return result;
    }
    QStringList opened;
    bool result = true;
};

// One program with fakes for everything outside: clock, dialogs, message boxes, database.
struct Program {
    explicit Program(const QString& folder, std::function<void()> endProcess = {},
                     std::function<bool()> trayAvailable = {}, CopyOptions copyWaits = {})
        : application({messages, dialogs, clock, connections, passwords, folder,
                       endProcess ? std::move(endProcess) : [this] { ++ended; }, documents,
                       std::move(trayAvailable), &fileCheck, std::move(copyWaits), nullptr,
                       &mailPasswords, &mail})
    {
        clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 30, 0));
    }

    RecordingMessages messages;
    FakeFileDialogs dialogs;
    FakeClock clock;
    ScriptedConnections connections;
    FakeFileCheck fileCheck;
    FakePasswordSource passwords{QString()};
    RecordingDocuments documents;
    FakeMailPasswords mailPasswords;
    RecordingMailDelivery mail;
    int ended = 0;
    Application application;
};

void writeSettings(const QString& folder, const QByteArray& content)
{
    QFile file(folder + QDir::separator() + QStringLiteral("BCK_Settings.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

const QString kNoLogYet =
    QStringLiteral("Es gibt noch kein Backup-Protokoll. Es wird nach dem ersten Backup angelegt.");
const QString kLogNotWritten = QStringLiteral("Das Backup-Protokoll konnte nicht geschrieben werden: ");

// A database file in `folder` and settings that back it up hourly from 07:00 to 18:00 into
// Backup/ there; returns the database path.
QString prepareDatabase(const QString& folder, const QString& name)
{
    const QString sep = QDir::separator();
    const QString database = folder + sep + name;
    if (!writeBytes(database, "inhalt") || !QDir(folder).mkdir(QStringLiteral("Backup")))
        return {};
    const std::optional<QByteArray> settings =
        encodeWindows1252(QStringLiteral("Filename=%1\r\nTargetDir=%2%3Backup%3\r\nVon=07:00\r\nBis=18:00\r\n")
                              .arg(database, folder, sep));
    return settings && writeBytes(folder + sep + QStringLiteral("BCK_Settings.ini"), *settings) ? database
                                                                                               : QString();
}

// The log as a spreadsheet reads it: records of ";"-separated fields, quotes honoured.
QList<QStringList> readLog(const QString& folder)
{
    const QString text = decodeWindows1252(readBytes(folder + QDir::separator() + "BCK_Backup.log"));
    QList<QStringList> records;
    QStringList record;
    QString field;
    bool quoted = false;
    const auto next = [&text](qsizetype i) { return i + 1 < text.size() ? text.at(i + 1) : QChar(); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == '"' && next(i) == '"')
                field += text.at(++i);
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            record << field;
            field.clear();
        } else if (c == '\r' && next(i) == '\n') {
            record << field;
            records << record;
            record.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    if (!field.isEmpty() || !record.isEmpty())
        records << (record << field); // a last line without its end shows as such
    return records;
}

QString statusText(Program& program)
{
    return program.application.frmSettings()->findChild<QLabel*>("lblStatus")->text();
}

// What failed beside the backups, below the status line.
QString noticeText(Program& program)
{
    return program.application.frmSettings()->findChild<QLabel*>("lblNotice")->text();
}

void clickManualBackup(Program& program)
{
    program.application.frmSettings()->findChild<QPushButton*>("cmdGo")->click();
}

// Runs in a child process: "Beenden" is queued so that it arrives while the due tick processes
// pending events just before its backup. The process must end there, without the backup.
int exitDuringPendingEvents(const QString& folder)
{
    Program program(folder, [] { std::_Exit(EXIT_SUCCESS); });
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(7, 0, 0));
    program.application.Main();
    auto* exitItem = program.application.frmSettings()->findChild<QAction*>("mnuExit");
    QMetaObject::invokeMethod(exitItem, &QAction::trigger, Qt::QueuedConnection);
    program.application.frmMain()->scheduler().tick();
    return 3; // reached only if the exit did not end the process
}

// Holds the program's next backup inside `step`, one of the steps it waits for, and runs
// `atStep` there on the job's thread.
void holdAt(Program& program, const QString& step, const std::function<void()>& atStep)
{
    if (step == QLatin1String("password lookup")) {
        // The first attempt fails, so that the second needs the password.
        program.connections.onOpen = [opens = std::make_shared<int>(0)](const QString&) -> MaybeFailure {
            if (++*opens == 1)
                return Failure{ScriptedConnections::kNumber, QStringLiteral("Kennwort nötig")};
            return std::nullopt;
        };
        program.passwords.whileLookingUp = atStep;
    } else if (step == QLatin1String("database check")) {
        program.fileCheck.whileCheckingFile = atStep;
    } else if (step == QLatin1String("test-open")) {
        program.connections.onOpen = [atStep](const QString&) -> MaybeFailure {
            atStep();
            return std::nullopt;
        };
    } else if (step == QLatin1String("copy")) {
        program.fileCheck.whileCheckingCopy = atStep;
    } else {
        QFAIL(qPrintable("no such step: " + step));
    }
}

void addStepRows()
{
    QTest::addColumn<QString>("step");
    for (const char* step : {"password lookup", "database check", "test-open", "copy"})
        QTest::newRow(step) << QString::fromLatin1(step);
}

// Runs in a child process: the scheduled backup stops in `step` and never goes on, while
// "Beenden" is chosen. Only an exit that waits for no step ends the process.
int exitAtStep(const QString& step, const QString& folder)
{
    Program program(folder, [] {
        std::fflush(nullptr);
        std::_Exit(EXIT_SUCCESS);
    }, [] { return true; });
    program.application.Main();
    auto* exitItem = program.application.frmSettings()->findChild<QAction*>("mnuExit");
    holdAt(program, step, [exitItem] {
        QMetaObject::invokeMethod(exitItem, &QAction::trigger, Qt::QueuedConnection);
        for (;;)
            QThread::sleep(1);
    });
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 0, 0));
    program.application.frmMain()->scheduler().tick();
    return 3; // reached only if the exit did not end the process
}

} // namespace

class TestApplication : public QObject {
    Q_OBJECT

private slots:
    void startUpLoadsSettingsThenTheThreeWindowsHidden();
    void closedSettingsWindowIsLoadedAgainOnUse();
    void exitUnloadsInOrderAndSavesNothing();
    void exitWhilePendingEventsRunsNoBackup();
    void withoutTrayTheWindowWaitsMinimised();
    void boxThatDoesNotWaitIsOneBox();
    void everyBackupJobLeavesOneLogLineAndTheTrayShowsHealth();
    void logWriteFailureIsNoticedOnceAndSparesTheBackup();
    void windowAnswersWhileTheBackupWaits();
    void trayClickOpensTheWindowDuringEveryStep_data();
    void trayClickOpensTheWindowDuringEveryStep();
    void exitDuringEveryStepKeepsThePreviousBackup_data();
    void exitDuringEveryStepKeepsThePreviousBackup();
    void openLogMenuItem_data();
    void openLogMenuItem();
    void goodBackupsMakeTheDaysGenerations();
    void backupClearsWhatAStoppedRestoreLeft();
    void serviceOfTheSameDatabaseIsShownAndItsHourNotBackedUpTwice();
    void failedBackupIsMailedAndAnUndeliveredNoticeShows();
    void hoursWithoutBackupAreMailedAtStartUp_data();
    void hoursWithoutBackupAreMailedAtStartUp();
    void unreachableSecondFolderIsToldBelowTheStatus();
};

void TestApplication::startUpLoadsSettingsThenTheThreeWindowsHidden()
{
    QTemporaryDir dir;
    Program program(dir.path());
    QVERIFY(!program.application.frmMain());
    program.application.Main();

    QVERIFY(QFile::exists(dir.filePath("BCK_Settings.ini")));
    QVERIFY(program.application.frmTrayIcon());
    QVERIFY(program.application.frmMain());
    auto* timer = program.application.frmMain()->findChild<QTimer*>("Timer1");
    QVERIFY(timer && timer->isActive());
    QVERIFY(program.application.settingsWindowLoaded());
    SettingsWindow* window = program.application.frmSettings();
    QTRY_VERIFY(window->isMinimized());
    QCOMPARE(window->findChild<QLineEdit*>("txtVon")->text(), QStringLiteral("07:00"));
    // Only a desktop without a tray gets to see the window (minimised) after start.
    QCOMPARE(window->isVisible(), !program.application.frmTrayIcon()->isShown());
}

void TestApplication::closedSettingsWindowIsLoadedAgainOnUse()
{
    QTemporaryDir dir;
    writeSettings(dir.path(), "Filename=x\r\nTargetDir=t\r\nVon=07:00\r\nBis=18:00\r\n");
    // With a tray icon to bring it back, a closed window stays closed until it is needed.
    Program program(dir.path(), {}, [] { return true; });
    program.application.Main();
    SettingsWindow* window = program.application.frmSettings();
    window->findChild<QLineEdit*>("txtVon")->setText(QStringLiteral("09:99"));
    window->setStatus(QStringLiteral("alt"), StatusColour::DarkGreen);
    window->bringUp();
    QVERIFY(window->close());
    QTRY_VERIFY(!program.application.settingsWindowLoaded());

    // The scheduler's next tick reaches for the status line and so loads the window again.
    program.application.frmMain()->scheduler().tick();
    QVERIFY(program.application.settingsWindowLoaded());
    SettingsWindow* again = program.application.frmSettings();
    QVERIFY(!again->isVisible());
    QVERIFY(again->isMinimized());
    QCOMPARE(again->findChild<QLineEdit*>("txtVon")->text(), QStringLiteral("07:00"));

    // Loaded by any other access, the status line starts empty and red.
    QVERIFY(again->close());
    QTRY_VERIFY(!program.application.settingsWindowLoaded());
    auto* status = program.application.frmSettings()->findChild<QLabel*>("lblStatus");
    QCOMPARE(status->text(), QString());
    QCOMPARE(status->palette().color(QPalette::WindowText), QColor(255, 0, 0));
}

void TestApplication::exitUnloadsInOrderAndSavesNothing()
{
    QTemporaryDir dir;
    QStringList seen;
    Program* program = nullptr;
    Program owned(dir.path(), [&] {
        Application& app = program->application;
        seen << QStringLiteral("tray %1").arg(app.frmTrayIcon() ? "loaded" : "gone")
             << QStringLiteral("main %1").arg(app.frmMain() ? "loaded" : "gone")
             << QStringLiteral("settings %1").arg(app.settingsWindowLoaded() ? "loaded" : "gone");
    });
    program = &owned;
    owned.application.Main();
    const QByteArray before = readBytes(dir.filePath("BCK_Settings.ini"));
    SettingsWindow* window = owned.application.frmSettings();
    window->findChild<QLineEdit*>("txtVon")->setText(QStringLiteral("08:00"));
    window->findChild<QAction*>("mnuExit")->trigger();

    QCOMPARE(seen, (QStringList{"tray gone", "main gone", "settings gone"}));
    QCOMPARE(readBytes(dir.filePath("BCK_Settings.ini")), before);
    QVERIFY(owned.messages.shown.isEmpty());
}

void TestApplication::exitWhilePendingEventsRunsNoBackup()
{
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("Backup"));
    QFile database(dir.filePath("daten.mdb"));
    QVERIFY(database.open(QIODevice::WriteOnly));
    database.write("inhalt");
    database.close();
    const QString sep = QDir::separator();
    writeSettings(dir.path(), ("Filename=" + database.fileName() + "\r\nTargetDir=" + dir.path() +
                               sep + "Backup" + sep + "\r\nVon=07:00\r\nBis=18:00\r\n")
                                  .toUtf8());

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--exit-during-pending-events"), dir.path()});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY(QDir(dir.filePath("Backup")).isEmpty());
}

void TestApplication::withoutTrayTheWindowWaitsMinimised()
{
    QTemporaryDir dir;
    Program program(dir.path(), {}, [] { return false; });
    program.application.Main();
    SettingsWindow* window = program.application.frmSettings();
    QVERIFY(window->isVisible());
    QTRY_VERIFY(window->isMinimized());
    QVERIFY(program.application.frmTrayIcon());

    // The close box: the window comes back at once, loaded again and minimised in the task bar.
    QPointer<SettingsWindow> closed = window;
    QVERIFY(window->close());
    QTRY_VERIFY(closed.isNull());
    QTRY_VERIFY(program.application.settingsWindowLoaded());
    window = program.application.frmSettings();
    QTRY_VERIFY(window->isVisible());
    QTRY_VERIFY(window->isMinimized());
    QCOMPARE(program.ended, 0);
}

void TestApplication::boxThatDoesNotWaitIsOneBox()
{
    QWidget window;
    window.show();
    QtMessageBox messages;
    messages.setParentWindow([&window] { return &window; });
    const auto openBoxes = [] {
        QStringList texts;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                texts.append(box->text());
        }
        return texts;
    };

    messages.showAndContinue(QStringLiteral("Fehler um 10:00"), MessageIcon::Critical);
    messages.showAndContinue(QStringLiteral("Fehler um 11:00"), MessageIcon::Critical);
    QCOMPARE(openBoxes(), QStringList{"Fehler um 11:00"});
    QMessageBox* box = messages.openBox();
    QCOMPARE(box->parentWidget(), &window);
    QCOMPARE(box->windowTitle(), QStringLiteral("KM_Backup"));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QVERIFY(box->isModal());

    box->button(QMessageBox::Ok)->click();
    QTRY_VERIFY(!messages.openBox());
    QCOMPARE(openBoxes(), QStringList());
    messages.showAndContinue(QStringLiteral("Fehler um 12:00"), MessageIcon::Critical);
    QCOMPARE(openBoxes(), QStringList{"Fehler um 12:00"});
}

void TestApplication::everyBackupJobLeavesOneLogLineAndTheTrayShowsHealth()
{
    QTemporaryDir dir;
    const QString sep = QDir::separator();
    // Windows allows no '"' in a file name; the quoting of one is in the log's own tests.
#ifdef _WIN32
    const QString name = QStringLiteral("Daten;Äx");
#else
    const QString name = QStringLiteral("Daten;Ä\"x");
#endif
    const QString database = prepareDatabase(dir.path(), name + ".mdb");
    QVERIFY(!database.isEmpty());
    const QString backups = dir.path() + sep + "Backup" + sep;
    Program program(dir.path());
    program.passwords.password = QStringLiteral("Geheim42");
    program.application.Main();
    TrayIcon* tray = program.application.frmTrayIcon();
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelmontagen - Backup"));
    QVERIFY(!tray->showsWarning());
    const QRegularExpression seconds(QStringLiteral("^\\d+,\\d$"));
    const QString header = QStringLiteral("Beginn;Art;Stunde;Ergebnis;Backup-Datei;Größe (Bytes);Dauer (s);Fehlertext");

    // A scheduled hour that succeeds.
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QList<QStringList> log = readLog(dir.path());
    QCOMPARE(log.size(), 2);
    QCOMPARE(log[0].join(';'), header);
    QCOMPARE(log[1].mid(0, 6), (QStringList{"16.12.2026 10:00:00", "geplant", "10:00", "OK",
                                            backups + name + "_10_00.mdb", "6"}));
    QVERIFY2(seconds.match(log[1][6]).hasMatch(), qPrintable(log[1][6]));
    QCOMPARE(log[1][7], QString());
    // As a spreadsheet needs it: the path quoted, its quote doubled, the umlaut one byte.
    QVERIFY(readBytes(dir.filePath("BCK_Backup.log"))
                .contains(";OK;\"" + encodeWindows1252(backups + name)->replace("\"", "\"\"") + "_10_00.mdb\";6;"));
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelmontagen - Backup\nLetztes Backup: 16.12.2026 10:00 erfolgreich"));
    QVERIFY(!tray->showsWarning());

    // A scheduled hour that fails; the driver's message repeats the connection text.
    program.connections.onOpen = [](const QString& text) -> MaybeFailure {
        return Failure{ScriptedConnections::kNumber, QStringLiteral("Anmeldung abgelehnt: \"%1\"").arg(text)};
    };
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QCOMPARE(program.messages.shown.size(), 1);
    const QString shownFailure = program.messages.shown[0].text;
    QVERIFY(shownFailure.startsWith("Fehler: Anmeldung abgelehnt"));
    log = readLog(dir.path());
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[2].mid(0, 6), (QStringList{"16.12.2026 11:00:00", "geplant", "11:00", "Fehler", "", ""}));
    QVERIFY(seconds.match(log[2][6]).hasMatch());
    // The log holds what Windows-1252 can: under Wine the driver's path is the Unix one, whose
    // umlauts reach the text as bytes of their UTF-8 form.
    QCOMPARE(log[2][7], decodeWindows1252(encodeWindows1252Replacing(shownFailure)));
    QVERIFY(!readBytes(dir.filePath("BCK_Backup.log")).contains("Geheim42"));
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelmontagen - Backup\nBackup fehlgeschlagen: 16.12.2026 11:00"));
    QVERIFY(tray->showsWarning());
    QVERIFY(tray->toolTip().size() < 127);

    // A manual backup that fails leaves the tray as the schedule left it.
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 10, 5));
    clickManualBackup(program);
    log = readLog(dir.path());
    QCOMPARE(log.size(), 4);
    QCOMPARE(log[3].mid(0, 6), (QStringList{"16.12.2026 11:10:05", "manuell", "", "Fehler", "", ""}));
    QCOMPARE(log[3][7], decodeWindows1252(encodeWindows1252Replacing(program.messages.shown.constLast().text)));
    QVERIFY(tray->showsWarning());
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelmontagen - Backup\nBackup fehlgeschlagen: 16.12.2026 11:00"));

    // A manual backup that succeeds takes the warning off.
    program.connections.onOpen = nullptr;
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 20, 7));
    clickManualBackup(program);
    QCOMPARE(program.messages.shown.constLast().text, QStringLiteral("Das Backup wurde erfolgreich beendet."));
    log = readLog(dir.path());
    QCOMPARE(log.size(), 5);
    QCOMPARE(log[4].mid(0, 6), (QStringList{"16.12.2026 11:20:07", "manuell", "", "OK",
                                            backups + name + "_11_20.mdb", "6"}));
    QCOMPARE(log[4][7], QString());
    QVERIFY(!tray->showsWarning());
    QCOMPARE(tray->toolTip(), QStringLiteral("Kestrelmontagen - Backup\nLetztes Backup: 16.12.2026 11:20 erfolgreich"));
    QVERIFY(readBytes(dir.filePath("BCK_Backup.log")).endsWith("\r\n"));
}

// A database in use: the copy waits for a quiet moment, which can take minutes. Meanwhile the
// window answers and says so, no second backup starts, and the tick holds the status line.
void TestApplication::windowAnswersWhileTheBackupWaits()
{
    QTemporaryDir dir;
    const QString database = prepareDatabase(dir.path(), QStringLiteral("kestrelmontagen.mdb"));
    QVERIFY(!database.isEmpty());

    // The copy runs on another thread: it talks to the test only through these.
    QSemaphore waitBegun;
    QSemaphore waitMayEnd;
    std::atomic<bool> answered{false};
    int passes = 0;
    int sleeps = 0;
    std::chrono::steady_clock::time_point fakeNow;
    CopyOptions waits;
    waits.now = [&] { return fakeNow; };
    waits.sleep = [&](std::chrono::milliseconds duration) {
        fakeNow += duration;
        // The first wait for a quiet moment holds until the test has looked at the window.
        if (++sleeps == waits.attempts) {
            waitBegun.release();
            answered = waitMayEnd.tryAcquire(1, 20000);
        }
    };
    waits.afterPass = [&] {
        if (++passes <= waits.attempts) {
            QFile file(database);
            QVERIFY(file.open(QIODevice::Append));
            file.write("x");
        }
    };
    Program program(dir.path(), {}, {}, waits);
    program.application.Main();
    auto* cmdGo = program.application.frmSettings()->findChild<QPushButton*>("cmdGo");

    bool looked = false;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (!waitBegun.tryAcquire())
            return;
        look.stop();
        QTRY_COMPARE(statusText(program), kWaitingForQuietMomentText);
        QCOMPARE(program.application.frmSettings()->findChild<QLabel*>("lblStatus")->palette().color(
                     QPalette::WindowText),
                 QColor(0, 128, 0));
        QVERIFY(!cmdGo->isEnabled());
        cmdGo->click();
        // The full hour comes while the manual backup waits.
        program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 0, 0));
        program.application.frmMain()->scheduler().tick();
        QCOMPARE(statusText(program), kWaitingForQuietMomentText);
        // The setup asks the program to end: not before the backup is done.
        program.application.exitWhenNoBackupRuns();
        QCOMPARE(program.ended, 0);
        looked = true;
        waitMayEnd.release();
    });
    look.start();
    clickManualBackup(program);

    QVERIFY(looked);
    QVERIFY(answered);
    QCOMPARE(program.messages.shown.size(), 1);
    QCOMPARE(program.messages.shown[0].text, QStringLiteral("Das Backup wurde erfolgreich beendet."));
    QCOMPARE(readLog(dir.path()).size(), 2);
    QCOMPARE(readBytes(dir.filePath("Backup/kestrelmontagen_10_30.mdb")), readBytes(database));
    QVERIFY(cmdGo->isEnabled());
    QCOMPARE(program.ended, 0);
    QTRY_COMPARE(program.ended, 1);
}

void TestApplication::trayClickOpensTheWindowDuringEveryStep_data()
{
    addStepRows();
}

// Whatever step a backup waits in, the GUI thread goes on: a click on the tray icon brings the
// settings window up while the step is still running.
void TestApplication::trayClickOpensTheWindowDuringEveryStep()
{
    QFETCH(QString, step);
    QTemporaryDir dir;
    QVERIFY(!prepareDatabase(dir.path(), QStringLiteral("daten.mdb")).isEmpty());
    Program program(dir.path(), {}, [] { return true; });
    program.application.Main();
    SettingsWindow* window = program.application.frmSettings();
    QVERIFY(!window->isVisible() || window->isMinimized());

    // The job's thread talks to the test only through these.
    QSemaphore reached;
    QSemaphore mayGoOn;
    std::atomic<bool> wentOn{false};
    holdAt(program, step, [&] {
        reached.release();
        wentOn = mayGoOn.tryAcquire(1, 20000);
    });
    bool looked = false;
    QTimer look;
    look.setInterval(10);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (!reached.tryAcquire())
            return;
        look.stop();
        program.application.frmTrayIcon()->handleActivation(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(window->isVisible() && !window->isMinimized());
        QCOMPARE(statusText(program), kBackupStartingText);
        looked = true;
        mayGoOn.release();
    });
    look.start();
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(11, 0, 0));
    program.application.frmMain()->scheduler().tick();

    QVERIFY(looked);
    QVERIFY(wentOn);
    QCOMPARE(statusText(program), kBackupSucceededText);
    QCOMPARE(readBytes(dir.filePath("Backup/daten_11_00.mdb")), QByteArray("inhalt"));
    QCOMPARE(readLog(dir.path()).size(), 2);
}

void TestApplication::exitDuringEveryStepKeepsThePreviousBackup_data()
{
    addStepRows();
}

// "Beenden" while a step runs ends the program without waiting for the step, and leaves the
// previous backup as it was and no temporary file beside it.
void TestApplication::exitDuringEveryStepKeepsThePreviousBackup()
{
    QFETCH(QString, step);
    QTemporaryDir dir;
    QVERIFY(!prepareDatabase(dir.path(), QStringLiteral("daten.mdb")).isEmpty());
    const QString previous = dir.filePath(QStringLiteral("Backup/daten_11_00.mdb"));
    QVERIFY(writeBytes(previous, "voriges Backup"));

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--exit-at-step"), step, dir.path()});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // No temporary file; the hour's claim stays, and its lock went with the process.
    QStringList left = QDir(dir.filePath(QStringLiteral("Backup")))
                           .entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral("daten.mdb.kmb-stunde"));
    QCOMPARE(left, QStringList{"daten_11_00.mdb"});
    QCOMPARE(readBytes(previous), QByteArray("voriges Backup"));
}

void TestApplication::logWriteFailureIsNoticedOnceAndSparesTheBackup()
{
    QTemporaryDir dir;
    QVERIFY(!prepareDatabase(dir.path(), QStringLiteral("daten.mdb")).isEmpty());
    // A folder where the log belongs: every write fails, whoever runs the test.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("BCK_Backup.log")));
    Program program(dir.path());
    program.application.Main();

    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY(QFile::exists(dir.filePath("Backup/daten_10_00.mdb")));
    QVERIFY(program.messages.shown.isEmpty());
    QVERIFY(!program.application.frmTrayIcon()->showsWarning());
    QCOMPARE(statusText(program), kBackupSucceededText);
    const QString notice = noticeText(program);
    QVERIFY2(notice.startsWith(kLogNotWritten) && notice.size() > kLogNotWritten.size() &&
                 !notice.contains('\n'),
             qPrintable(notice));

    // Later ticks and further failed writes keep the one notice.
    program.clock.current = program.clock.current.addSecs(1);
    program.application.frmMain()->scheduler().tick();
    clickManualBackup(program);
    program.application.frmMain()->scheduler().tick();
    QCOMPARE(noticeText(program).count(kLogNotWritten), 1);
    QVERIFY(statusText(program).startsWith("nächster Backup start"));
    QCOMPARE(program.messages.shown.size(), 1);
    QCOMPARE(program.messages.shown[0].text, QStringLiteral("Das Backup wurde erfolgreich beendet."));

    // Once the log can be written again the notice goes.
    QVERIFY(QDir(dir.path()).rmdir(QStringLiteral("BCK_Backup.log")));
    clickManualBackup(program);
    QVERIFY(!noticeText(program).contains(kLogNotWritten));
    QCOMPARE(readLog(dir.path()).size(), 2);
}

void TestApplication::openLogMenuItem_data()
{
    QTest::addColumn<bool>("logExists");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("icon");
    QTest::newRow("no log yet") << false << true << kNoLogYet << int(MessageIcon::Information);
    QTest::newRow("opened") << true << true << QString() << 0;
    QTest::newRow("cannot be opened")
        << true << false
        << QStringLiteral("Das Backup-Protokoll konnte nicht geöffnet werden. Bitte öffnen Sie die Datei "
                          "%1 mit einem Texteditor.")
        << int(MessageIcon::Critical);
}

void TestApplication::openLogMenuItem()
{
    QFETCH(bool, logExists);
    QFETCH(bool, opens);
    QFETCH(QString, message);
    QFETCH(int, icon);
    QTemporaryDir dir;
    const QString path = QDir::toNativeSeparators(dir.filePath("BCK_Backup.log"));
    if (logExists)
        QVERIFY(writeBytes(path, "Beginn\r\n"));
    Program program(QDir::toNativeSeparators(dir.path()));
    program.documents.result = opens;
    program.application.Main();

    program.application.frmSettings()->findChild<QAction*>("mnuLog")->trigger();

    QCOMPARE(program.documents.opened, logExists ? QStringList{path} : QStringList());
    if (message.isEmpty()) {
        QVERIFY(program.messages.shown.isEmpty());
    } else {
        QCOMPARE(program.messages.shown.size(), 1);
        QCOMPARE(program.messages.shown[0].text, message.contains("%1") ? message.arg(path) : message);
        QCOMPARE(int(program.messages.shown[0].icon), icon);
    }
}

void TestApplication::goodBackupsMakeTheDaysGenerations()
{
    QTemporaryDir dir;
    const QString database = prepareDatabase(dir.path(), QStringLiteral("kestrel.mdb"));
    QVERIFY(!database.isEmpty());
    const QString archive = dir.filePath(QStringLiteral("Backup/Archiv/"));
    Program program(dir.path());
    program.application.Main();

    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY(writeBytes(database, "neuer Inhalt"));
    program.clock.current = wallClock(QDate(2026, 12, 17), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QCOMPARE(readBytes(archive + "kestrel_2026-12-16.mdb"), QByteArray("inhalt"));
    QCOMPARE(readBytes(archive + "kestrel_2026-12-17.mdb"), QByteArray("neuer Inhalt"));

    // A failed job makes no generation; a generation that cannot be made is told.
    program.connections.onOpen = [](const QString&) -> MaybeFailure {
        return Failure{ScriptedConnections::kNumber, QStringLiteral("gesperrt")};
    };
    program.clock.current = wallClock(QDate(2026, 12, 18), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY(!QFile::exists(archive + "kestrel_2026-12-18.mdb"));
    program.connections.onOpen = nullptr;
    QVERIFY(QDir(archive).mkdir(QStringLiteral("kestrel_2026-12-18.mdb")));
    program.clock.current = wallClock(QDate(2026, 12, 18), QTime(11, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY2(noticeText(program).contains(QStringLiteral("Das Tagesbackup im Ordner Archiv wurde nicht angelegt")),
             qPrintable(noticeText(program)));
    QVERIFY(readBytes(dir.filePath("BCK_Backup.log")).contains(";Tagesbackup;;Fehler;"));

    program.application.frmSettings()->findChild<QAction*>("mnuRestore")->trigger();
    RestoreDialog* restore = program.application.restoreDialog();
    QVERIFY(restore);
    QCOMPARE(restore->findChild<QTreeWidget*>("lstBackups")->topLevelItemCount(), 4);
}

void TestApplication::backupClearsWhatAStoppedRestoreLeft()
{
    QTemporaryDir dir;
    const QString database = prepareDatabase(dir.path(), QStringLiteral("kestrel.mdb"));
    QVERIFY(!database.isEmpty());
    // A restore killed inside its final rename leaves a temporary file beside the database; one
    // killed before it leaves the kept name as a second name of the live database.
    const QString staleTemporary = database + QStringLiteral(".kmb-tmp-89abcdef");
    const QString youngTemporary = database + QStringLiteral(".kmb-tmp-01234567");
    for (const QString& path : {staleTemporary, youngTemporary})
        QVERIFY(writeBytes(path, "halb"));
    QFile stale(staleTemporary);
    QVERIFY(stale.open(QIODevice::ReadWrite));
    QVERIFY(stale.setFileTime(QDateTime::currentDateTime().addSecs(-31 * 60), QFileDevice::FileModificationTime));
    stale.close();
    const QString keptBefore = dir.filePath(QStringLiteral("Backup/kestrel_vor_Wiederherstellung_2026-12-16_09_00.mdb"));
    const QString keptJustNow = dir.filePath(QStringLiteral("Backup/kestrel_vor_Wiederherstellung_2026-12-16_09_45.mdb"));
    for (const QString& path : {keptBefore, keptJustNow})
        QVERIFY(!makeHardLink(database, path));
    Program program(dir.path());
    program.application.Main();

    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();

    QCOMPARE(readBytes(dir.filePath(QStringLiteral("Backup/kestrel_10_00.mdb"))), QByteArray("inhalt"));
    QCOMPARE(readBytes(database), QByteArray("inhalt"));
    QVERIFY(!QFile::exists(staleTemporary));
    QVERIFY(!QFile::exists(keptBefore));
    // Younger than half an hour: a restore of another computer may still be at work on them.
    QVERIFY(QFile::exists(youngTemporary));
    QVERIFY(QFile::exists(keptJustNow));
}

void TestApplication::serviceOfTheSameDatabaseIsShownAndItsHourNotBackedUpTwice()
{
    QTemporaryDir dir;
    const QString database = prepareDatabase(dir.path(), QStringLiteral("kestrel.mdb"));
    QVERIFY(!database.isEmpty());
    const QString host = BackupHolder::thisProcess(QString()).computer;
    Program program(dir.path());
    program.application.Main();
    QVERIFY2(!statusText(program).contains(QStringLiteral("Dienst")), qPrintable(statusText(program)));

    // The service of the same program folder, here in the same process.
    FakeClock serviceClock;
    serviceClock.current = wallClock(QDate(2026, 12, 16), QTime(6, 59, 59));
    ScriptedConnections serviceConnections;
    FakeFileCheck serviceCheck;
    FakePasswordSource servicePasswords{QString()};
    auto service = std::make_unique<HeadlessProgram>(
        HeadlessServices{serviceClock, serviceConnections, servicePasswords, dir.path(),
                         [](const QString&) {}, [](int) {}, &serviceCheck},
        BackupCaller::Service);
    service->startSchedule();
    service->tick();
    serviceClock.current = wallClock(QDate(2026, 12, 16), QTime(7, 0, 0));
    service->tick();

    // The tray program's tick of the same hour finds it done.
    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(7, 0, 0));
    program.application.frmMain()->scheduler().tick();
    const QList<QStringList> log = readLog(dir.path());
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[1].mid(1, 3), (QStringList{"Dienst", "07:00", "OK"}));
    QCOMPARE(log[2].mid(1, 3), (QStringList{"geplant", "07:00", "Bereits gesichert"}));
    QCOMPARE(log[2][7], QStringLiteral("bereits von %1 gesichert (Dienst)").arg(host));
    QVERIFY(program.messages.shown.isEmpty());
    const QString status = statusText(program);
    QVERIFY2(status.startsWith(QStringLiteral("Das Backup für 07:00 wurde bereits von %1 gesichert (Dienst).\nDer")
                                   .arg(host)),
             qPrintable(status));
    QVERIFY2(status.contains(QStringLiteral("Der Dienst auf %1 sichert diese Datenbank. Letztes Backup des "
                                            "Dienstes: 16.12.2026 07:00 erfolgreich").arg(host)),
             qPrintable(status));
    QCOMPARE(program.application.frmTrayIcon()->toolTip(),
             QStringLiteral("Kestrelmontagen - Backup\nLetztes Backup: 16.12.2026 07:00 erfolgreich"));

    // Once the service has ended, the window says so when it is brought up next.
    service.reset();
    program.application.frmTrayIcon()->handleActivation(QSystemTrayIcon::Trigger);
    QTRY_VERIFY2(statusText(program).contains(QStringLiteral("Zurzeit sichert kein Dienst diese Datenbank. Letztes "
                                                             "Backup des Dienstes: 16.12.2026 07:00 erfolgreich")),
                 qPrintable(statusText(program)));
}

void TestApplication::failedBackupIsMailedAndAnUndeliveredNoticeShows()
{
    QTemporaryDir dir;
    QVERIFY(!prepareDatabase(dir.path(), QStringLiteral("daten.mdb")).isEmpty());
    AdvancedSettings mail;
    mail.MailServer = QStringLiteral("mail.kestrel.example");
    mail.MailBenutzer = QStringLiteral("backup");
    mail.MailAbsender = QStringLiteral("backup@kestrel.example");
    mail.MailEmpfaenger = QStringLiteral("it@kestrel.example");
    QVERIFY(!AdvancedSettingsStore(dir.path()).save(mail));
    Program program(dir.path());
    program.mailPasswords.password = QStringLiteral("geheim");
    const QString unreachable = QStringLiteral("Der Mailserver mail.kestrel.example:587 ist nicht erreichbar.");
    program.mail.result = {Failure{7, unreachable}, QString()};
    program.connections.onOpen = [](const QString&) -> MaybeFailure {
        return Failure{-2147467259, QStringLiteral("Die Datenbank ist gesperrt.")};
    };
    program.application.Main();
    // The start-up's check has nothing to send yet.
    QVERIFY(program.application.notifier().waitUntilIdle(std::chrono::minutes(2)));

    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY(program.application.frmTrayIcon()->showsWarning());
    QVERIFY(program.application.notifier().waitUntilIdle(std::chrono::minutes(2)));
    // Below the status, with the other notices of what failed beside the backups.
    QTRY_VERIFY2(noticeText(program).contains(QStringLiteral("Eine E-Mail-Benachrichtigung wurde nicht gesendet: ") + unreachable),
                 qPrintable(noticeText(program)));
    QVERIFY(statusText(program).startsWith(QStringLiteral("Fehler: Die Datenbank ist gesperrt.")));
    const QList<RecordingMailDelivery::Sent> tried = program.mail.sentSoFar();
    QCOMPARE(tried.size(), 1);
    QVERIFY(tried[0].message.contains("Subject: KM_Backup: Backup von daten.mdb fehlgeschlagen\r\n"));
    QCOMPARE(tried[0].password, QStringLiteral("geheim"));
    QCOMPARE(readLog(dir.path()).last().value(1), QStringLiteral("Benachrichtigung"));

    // The next hour's check finds the server again: the notice goes from the window.
    program.mail.result = {std::nullopt, QStringLiteral("250 Ok")};
    program.application.notifier().check();
    QVERIFY(program.application.notifier().waitUntilIdle(std::chrono::minutes(2)));
    QTRY_VERIFY2(!noticeText(program).contains(QStringLiteral("E-Mail")), qPrintable(noticeText(program)));
    QCOMPARE(program.mail.sentSoFar().size(), 2);

    // "Datei" → "Benachrichtigung …" opens the mail settings over the window.
    program.application.frmSettings()->findChild<QAction*>("mnuNotification")->trigger();
    QVERIFY(program.application.notificationDialog());
    QTRY_VERIFY(program.application.notificationDialog()->isVisible());
    QCOMPARE(program.application.notificationDialog()->findChild<QLineEdit*>("txtMailServer")->text(),
             QStringLiteral("mail.kestrel.example"));
}

void TestApplication::hoursWithoutBackupAreMailedAtStartUp_data()
{
    // Lines of the log from earlier runs, "DD HH:MM OK|Fehler"; the program starts at 10:30 on
    // the 16th.
    QTest::addColumn<QStringList>("logged");
    QTest::addColumn<QStringList>("subjects");

    const QStringList missing{QStringLiteral("KM_Backup: 3 volle Stunden ohne Backup von daten.mdb")};
    QTest::newRow("not running since yesterday afternoon") << QStringList{"15 16:00 OK", "15 17:00 OK"} << missing;
    QTest::newRow("failed backups this morning are no backups")
        << QStringList{"15 17:00 OK", "16 08:00 Fehler", "16 09:00 Fehler", "16 10:00 Fehler"} << missing;
    QTest::newRow("a good backup this morning") << QStringList{"15 17:00 OK", "16 08:00 OK"} << QStringList{};
}

void TestApplication::hoursWithoutBackupAreMailedAtStartUp()
{
    QFETCH(QStringList, logged);
    QFETCH(QStringList, subjects);

    QTemporaryDir dir;
    const QString database = prepareDatabase(dir.path(), QStringLiteral("daten.mdb"));
    QVERIFY(!database.isEmpty());
    AdvancedSettings mail;
    mail.MailServer = QStringLiteral("mail.kestrel.example");
    mail.MailAbsender = QStringLiteral("backup@kestrel.example");
    mail.MailEmpfaenger = QStringLiteral("it@kestrel.example");
    QVERIFY(!AdvancedSettingsStore(dir.path()).save(mail));
    BackupLog log(dir.path());
    for (const QString& line : logged) {
        const QStringList parts = line.split(u' ');
        BackupLogEntry entry;
        entry.slot = QTime::fromString(parts[1], QStringLiteral("HH:mm"));
        entry.started = wallClock(QDate(2026, 12, parts[0].toInt()), *entry.slot);
        if (parts[2] == QLatin1String("OK"))
            entry.backupPath = database;
        else
            entry.error = QStringLiteral("Fehler: Die Datenbank ist gesperrt.");
        QVERIFY(!log.append(entry));
    }

    Program program(dir.path());
    program.application.Main();
    QVERIFY(program.application.notifier().waitUntilIdle(std::chrono::minutes(2)));

    QStringList sent;
    static const QRegularExpression subject(QStringLiteral("\\r\\nSubject: ([^\\r]*)\\r\\n"));
    for (const RecordingMailDelivery::Sent& message : program.mail.sentSoFar())
        sent.append(subject.match(QString::fromLatin1(message.message)).captured(1));
    QCOMPARE(sent, subjects);
    if (!subjects.isEmpty()) {
        QCOMPARE(program.mail.sentSoFar().first().account.recipients,
                 QStringList{QStringLiteral("it@kestrel.example")});
    }
}

void TestApplication::unreachableSecondFolderIsToldBelowTheStatus()
{
    QTemporaryDir dir;
    QVERIFY(!prepareDatabase(dir.path(), QStringLiteral("kestrel.mdb")).isEmpty());
    const QString usb = QDir::toNativeSeparators(dir.filePath(QStringLiteral("USB")));
    QVERIFY(writeBytes(dir.filePath(QStringLiteral("BCK_Erweitert.ini")), "Zweitziel=" + usb.toLocal8Bit() + "\r\n"));
    Program program(dir.path(), {}, [] { return true; });
    program.application.Main();

    program.clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 0));
    program.application.frmMain()->scheduler().tick();
    QVERIFY(program.application.secondFolderCopies().waitUntilIdle(std::chrono::seconds(30)));
    // Below the status, in red with the other notices of what failed beside the backups.
    QCOMPARE(statusText(program), QStringLiteral("Backup erfolgreich beendet."));
    const QString notice = noticeText(program);
    QVERIFY2(notice.startsWith(QStringLiteral("Der Zweitziel-Ordner „") + usb) &&
                 notice.contains(QStringLiteral("nicht erreichbar")),
             qPrintable(notice));
    // The backup and its day stand, and the icon shows no warning for the second folder.
    QVERIFY(QFile::exists(dir.filePath(QStringLiteral("Backup/Archiv/kestrel_2026-12-16.mdb"))));
    QVERIFY(!program.application.frmTrayIcon()->showsWarning());
    const QList<QStringList> log = readLog(dir.path());
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[1].value(3), QStringLiteral("OK"));
    QCOMPARE(log[2].value(1), QStringLiteral("Zweitziel"));
    QCOMPARE(log[2].value(3), QStringLiteral("Fehler"));

    // "Datei" → "Erweitert …" shows the folder as set.
    program.application.frmSettings()->findChild<QAction*>("mnuAdvanced")->trigger();
    AdvancedDialog* advanced = program.application.advancedDialog();
    QVERIFY(advanced);
    QCOMPARE(advanced->findChild<QLineEdit*>("txtZweitziel")->text(), usb);
}

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    if (argc == 3 && QByteArray(argv[1]) == "--exit-during-pending-events")
        return exitDuringPendingEvents(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && QByteArray(argv[1]) == "--exit-at-step")
        return exitAtStep(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestApplication test;
    const int result = QTest::qExec(&test, argc, argv);
#ifdef _WIN32
    // Under Wine the unloading of the libraries of a process that drew windows now and then
    // never ends (the main thread waits while Mesa's threads sleep): the results are written, so
    // the test ends without it.
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), UINT(result));
#endif
    return result;
}

#include "TestApplication.moc"
