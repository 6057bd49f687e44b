#include "support/TestFiles.h"
#include "app/Application.h"
#include "app/QtMessageBox.h"
#include "backup/BackupFakes.h"
#include "backup/PasswordSource.h"
#include "scheduler/Fakes.h"
#include "support/RecordingMessages.h"
#include "ui/FakeFileDialogs.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>

namespace {


// One program with fakes for everything outside: clock, dialogs, message boxes, database.
struct Program {
    explicit Program(const QString& folder, std::function<void()> endProcess = {},
                     std::function<bool()> trayAvailable = {})
        : application({messages, dialogs, clock, connections, passwords, folder,
                       endProcess ? std::move(endProcess) : [this] { ++ended; },
                       std::move(trayAvailable)})
    {
        clock.current = wallClock(QDate(2026, 12, 16), QTime(10, 30, 0));
    }

    RecordingMessages messages;
    FakeFileDialogs dialogs;
    FakeClock clock;
    ScriptedConnections connections;
    NoPassword passwords;
    int ended = 0;
    Application application;
};

void writeSettings(const QString& folder, const QByteArray& content)
{
    QFile file(folder + QDir::separator() + QStringLiteral("BCK_Settings.ini"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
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

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    if (argc == 3 && QByteArray(argv[1]) == "--exit-during-pending-events")
        return exitDuringPendingEvents(QString::fromLocal8Bit(argv[2]));
    TestApplication test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestApplication.moc"
