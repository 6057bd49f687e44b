/*
 * Runs the whole scheduler against recording fakes and checks what each tick does, in which order,
 * and which hours get backed up. The scheduler remembers things between ticks, such as the last
 * look and whether the prompt was shown, so most tests are short series of ticks on one object.
 * Two simulated weeks with random timing then check that each due hour is backed up exactly once.
 * The last test looks at the real timer of the form.
 */
#include "Fakes.h"
#include "TestScheduler.h"

#include "scheduler/BackupScheduler.h"
#include "scheduler/MainForm.h"

#include <QCoreApplication>
#include <QTest>
#include <QTimer>

#include <random>

namespace {

// These are whole log lines, made of the prefix the recording fakes write and the text the user
// sees; a change in either shows up here.
const QString kNext = QStringLiteral("status green: nächster Backup start : ");
const QString kStarting = QStringLiteral("status green: Backup wird gestartet");
const QString kSucceeded = QStringLiteral("status green: Backup erfolgreich beendet.");
const QString kIncomplete = QStringLiteral("status red: Es sind nicht alle benötigten Felder ausgefüllt.");
const QString kPromptBox = QStringLiteral(
    "box 64: Die Backup-Komponente vom Kestrelmontagen kann nicht korrekt arbeiten.\r\n\r\n"
    "Es sind nicht alle benötigten Felder ausgefüllt.");
const QString kBackupError = QStringLiteral("Fehler: Das System kann den angegebenen Pfad nicht finden. in Zeile 3");

// Members are initialised in the order written, and several keep references to earlier ones, so
// the scheduler has to stay last. For the same reason a Rig must not be copied: the copy's parts
// would refer to the members of the first.
struct Rig {
    Settings settings = completeSettings();
    FakeClock clock;
    QStringList log;
    RecordingView view{log};
    RecordingRunner runner{log, clock};
    RecordingMessages messages;
    std::function<void()> whileBoxOpen;
    BackupScheduler scheduler{settings, clock, view, runner, messages};

    Rig() { logBoxes(messages, log, whileBoxOpen); }

    // What one tick at `now` did.
    QStringList tickAt(const QDateTime& now)
    {
        clock.current = now;
        // Cleared before the tick, so the result holds this tick alone; the runner's list of runs
        // goes on growing.
        log.clear();
        scheduler.tick();
        return log;
    }

    QStringList runs() const
    {
        // Gives the hour a backup is for and the moment it began, such as "07:00 at 15. 07:00:01"
        // for one started a second late.
        QStringList result;
        for (const RecordingRunner::Run& run : runner.runs)
            result << run.slot.toString(QStringLiteral("HH:mm")) + QStringLiteral(" at ")
                    + run.startedAt.toString(QStringLiteral("dd. HH:mm:ss"));
        return result;
    }
};

QList<QDateTime> times(std::initializer_list<const char*> texts, int days = 0)
{
    QList<QDateTime> result;
    for (const char* text : texts)
        result << at(text, days);
    return result;
}

} // namespace

void TestScheduler::tickCarriesOutTheDecision_data()
{
    QTest::addColumn<QString>("von");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("expected");

    const QString lastBackup = QStringLiteral("last backup: /data/Backup/kestrelmontagen_06_00.mdb");
    // The last-backup name is written only while waiting inside the window; the rows before and
    // after it expect the status line alone. As the first tick, 07:00:01 has no earlier look and
    // so catches nothing up.
    QTest::newRow("waiting sets the last-backup field") << "07:00" << at("07:00:01")
                                                        << QStringList{kNext + "15.12.2025 - 08:00:00", lastBackup};
    QTest::newRow("before the window") << "07:00" << at("06:00:00") << QStringList{kNext + "15.12.2025 - 07:00:00"};
    QTest::newRow("after the window") << "07:00" << at("18:00:01") << QStringList{kNext + "16.12.2025 - 07:00:00"};
    QTest::newRow("start invalid") << "7::30" << at("07:00:00")
                                   << QStringList{"status red: Das Feld 'von' ist ungültig. erwartetes Format : hh:mm"};
}

void TestScheduler::tickCarriesOutTheDecision()
{
    QFETCH(QString, von);
    QFETCH(QDateTime, now);
    QFETCH(QStringList, expected);

    Rig rig;
    rig.settings.Von = von;
    QCOMPARE(rig.tickAt(now), expected);
    QVERIFY(rig.messages.shown.isEmpty());
    QVERIFY(!rig.scheduler.tickBusy());
}

void TestScheduler::dueTick_data()
{
    QTest::addColumn<QList<QDateTime>>("ticks");
    QTest::addColumn<QString>("backupResult");
    QTest::addColumn<QString>("elsewhere");
    QTest::addColumn<QStringList>("lastTick");

    // Events are processed between the status and the backup, so the window can show the status
    // before the work begins. The slot is logged as 07:00:00.000 even when the tick comes one or
    // two seconds late.
    const QStringList success{kStarting, "process events", "backup 07:00:00.000", kSucceeded};
    // The error goes to the status and to a box that isn't waited for.
    const QStringList failure{kStarting, "process events", "backup 07:00:00.000", "status red: " + kBackupError,
                              "box 16 stays open: " + kBackupError};
    const QString elsewhere = QStringLiteral("Das Backup für 07:00 wurde bereits von SERVER gesichert (Dienst).");
    QTest::newRow("on the hour, success") << times({"07:00:00"}) << "" << "" << success;
    // The first tick only sets the last look; the second finds that 07:00 has passed since then.
    QTest::newRow("caught up, success") << times({"06:59:59", "07:00:01"}) << "" << "" << success;
    QTest::newRow("on the hour, failure") << times({"07:00:00"}) << kBackupError << "" << failure;
    QTest::newRow("caught up, failure") << times({"06:59:59", "07:00:02"}) << kBackupError << "" << failure;
    // A backup made elsewhere is shown in green with its own text in place of the success message.
    QTest::newRow("backed up by another instance, no box")
        << times({"07:00:00"}) << "" << elsewhere
        << QStringList{kStarting, "process events", "backup 07:00:00.000", "status green: " + elsewhere};
}

void TestScheduler::dueTick()
{
    QFETCH(QList<QDateTime>, ticks);
    QFETCH(QString, backupResult);
    QFETCH(QString, elsewhere);
    QFETCH(QStringList, lastTick);

    Rig rig;
    rig.runner.result = backupResult;
    rig.runner.backedUpElsewhere = elsewhere;
    QStringList log;
    // Just the log of the last tick is kept; the earlier ones lead up to it.
    for (const QDateTime& now : ticks)
        log = rig.tickAt(now);
    QCOMPARE(log, lastTick);
    QVERIFY(!rig.scheduler.tickBusy());
}

void TestScheduler::secondTickInTheSameSecond()
{
    Rig rig;
    // Changes the settings during the backup, to check that the scheduler reads the name again on
    // the next tick and doesn't keep a copy.
    rig.runner.whileRunning = [&rig] { rig.settings.LastBackupName = QStringLiteral("/data/Backup/kestrelmontagen_07_00.mdb"); };
    rig.tickAt(at("07:00:00"));
    // 07:00:00 is done, so the second tick in that second behaves as if the hour were over and
    // names 08:00.
    QCOMPARE(rig.tickAt(at("07:00:00")), (QStringList{kNext + "15.12.2025 - 08:00:00",
                                                     "last backup: /data/Backup/kestrelmontagen_07_00.mdb"}));
    // At the end of the window the same rule leads to the next day, without the last-backup line.
    rig.tickAt(at("18:00:00"));
    QCOMPARE(rig.tickAt(at("18:00:00")), QStringList{kNext + "16.12.2025 - 07:00:00"});
    QCOMPARE(rig.runs(), (QStringList{"07:00 at 15. 07:00:00", "18:00 at 15. 18:00:00"}));
}

void TestScheduler::nestedTickDoesNothing_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("event processing before the backup") << "processing";
    QTest::newRow("prompt box") << "prompt";
    QTest::newRow("error box of the prompt") << "prompt error";
}

void TestScheduler::nestedTickDoesNothing()
{
    QFETCH(QString, where);

    Rig rig;
    bool nestedRan = false;
    QStringList nestedLog;
    // Called from inside a running tick, the way a timer can fire while events are processed or a
    // box is open. A failing QVERIFY leaves only the lambda, which then doesn't set nestedRan, and
    // the check after the outer tick fails as well.
    const auto nestedTick = [&] {
        QVERIFY(rig.scheduler.tickBusy());
        const qsizetype before = rig.log.size();
        // Moves on by a second, so that the nested tick isn't skipped merely for falling into a
        // second already handled.
        rig.clock.current = rig.clock.current.addSecs(1);
        rig.scheduler.tick();
        nestedLog = rig.log.mid(before);
        nestedRan = true;
    };
    if (where == "processing") {
        rig.view.whileProcessing = nestedTick;
    } else {
        // An empty Filename makes the settings incomplete, which is what leads to the prompt.
        rig.settings.Filename.clear();
        if (where == "prompt error")
            rig.view.bringUpFailures = {Failure{5, QStringLiteral("Zugriff verweigert")}};
        rig.whileBoxOpen = nestedTick;
    }

    rig.tickAt(at("07:00:00"));
    QVERIFY(nestedRan);
    QCOMPARE(nestedLog, QStringList());
    // In the error case the failure box replaces the prompt, so either way exactly one box opens.
    QCOMPARE(rig.messages.shown.size(), where == "processing" ? 0 : 1);
    QVERIFY(!rig.scheduler.tickBusy());
    // The busy state must end with the outer tick, or the schedule would stand still from then on.
    QVERIFY(!rig.tickAt(at("07:00:05")).isEmpty());
}

void TestScheduler::promptOncePerRun()
{
    Rig rig;
    rig.settings.Filename.clear();
    // Starts as true so that the check below also fails if the hook didn't run at all.
    bool shownWhileOpen = true;
    rig.whileBoxOpen = [&rig, &shownWhileOpen] { shownWhileOpen = rig.scheduler.promptShown(); };

    QCOMPARE(rig.tickAt(at("07:00:00")), (QStringList{kIncomplete, "bring up", kPromptBox}));
    QCOMPARE(rig.messages.shown.constLast().icon, MessageIcon::Information);
    // The prompt counts as shown only once its box has been closed.
    QVERIFY(!shownWhileOpen);
    QVERIFY(rig.scheduler.promptShown());

    QCOMPARE(rig.tickAt(at("07:00:01")), QStringList{kIncomplete});
    QCOMPARE(rig.tickAt(at("07:00:02")), QStringList{kIncomplete});

    rig.settings.Filename = QStringLiteral("/data/kestrelmontagen.mdb");
    // The hour 07:00 passed while the settings were incomplete and isn't made up for afterwards.
    QCOMPARE(rig.tickAt(at("07:00:03")), (QStringList{kNext + "15.12.2025 - 08:00:00",
                                                     "last backup: /data/Backup/kestrelmontagen_06_00.mdb"}));
    // Settings that become incomplete a second time change the status but open no further box,
    // although they were complete in between.
    rig.settings.Bis.clear();
    QCOMPARE(rig.tickAt(at("07:00:04")), QStringList{kIncomplete});
    QCOMPARE(rig.messages.shown.size(), 1);
}

void TestScheduler::failureInPromptIsShownAndRetried()
{
    Rig rig;
    rig.settings.TargetDir.clear();
    // Just one failure is queued, so the second call of bringUpSettingsWindow succeeds.
    rig.view.bringUpFailures = {Failure{5, QStringLiteral("Zugriff verweigert")}};

    QCOMPARE(rig.tickAt(at("07:00:00")), (QStringList{kIncomplete, "bring up", "box 0: Fehler: 5 Zugriff verweigert"}));
    QCOMPARE(rig.messages.shown.constLast().icon, MessageIcon::None);
    // A prompt that failed doesn't count as shown, so the next tick tries again.
    QVERIFY(!rig.scheduler.promptShown());
    QVERIFY(!rig.scheduler.tickBusy());

    QCOMPARE(rig.tickAt(at("07:00:01")), (QStringList{kIncomplete, "bring up", kPromptBox}));
    QVERIFY(rig.scheduler.promptShown());
}

void TestScheduler::catchUp_data()
{
    QTest::addColumn<QString>("von");
    QTest::addColumn<QString>("bis");
    QTest::addColumn<QList<QDateTime>>("ticks");
    QTest::addColumn<QStringList>("runs");

    QTest::newRow("hit") << "07:00" << "18:00" << times({"06:59:59", "07:00:00", "07:00:01"})
                         << QStringList{"07:00 at 15. 07:00:00"};
    QTest::newRow("ticks on either side of the hour") << "07:00" << "18:00" << times({"06:59:59", "07:00:01", "07:00:02"})
                                                      << QStringList{"07:00 at 15. 07:00:01"};
    // Five seconds is the longest delay still caught up; the next row, with six, loses the hour.
    QTest::newRow("five seconds late") << "07:00" << "18:00" << times({"06:59:59", "07:00:05"})
                                       << QStringList{"07:00 at 15. 07:00:05"};
    QTest::newRow("six seconds late") << "07:00" << "18:00" << times({"06:59:59", "07:00:06"}) << QStringList{};
    // After a long gap the missed hour is dropped, not backed up late, and the schedule goes on
    // with 08:00.
    QTest::newRow("asleep over the hour") << "07:00" << "18:00" << times({"06:30:00", "07:10:00", "07:10:01", "08:00:00"})
                                          << QStringList{"08:00 at 15. 08:00:00"};
    // Without an earlier look there is nothing to tell that the hour was passed during this run.
    QTest::newRow("first tick of the run is late") << "07:00" << "18:00" << times({"07:00:01"}) << QStringList{};
    QTest::newRow("two ticks in the hour's second") << "07:00" << "18:00" << times({"07:00:00", "07:00:00", "07:00:01"})
                                                    << QStringList{"07:00 at 15. 07:00:00"};
    // 07:00:02 is within the limit, but the hour was already backed up on time.
    QTest::newRow("late tick after a hit") << "07:00" << "18:00" << times({"06:59:59", "07:00:00", "07:00:02"})
                                           << QStringList{"07:00 at 15. 07:00:00"};
    QTest::newRow("window end") << "07:00" << "18:00" << times({"17:59:59", "18:00:03", "18:00:04"})
                                << QStringList{"18:00 at 15. 18:00:03"};
    // Catching up obeys the window too: 19:00 is skipped, and the next morning's late tick is the
    // first to run.
    QTest::newRow("hour after the window") << "07:00" << "18:00"
                                           << (times({"18:59:59", "19:00:01"}) << times({"06:59:59", "07:00:01"}, 1))
                                           << QStringList{"07:00 at 16. 07:00:01"};
    QTest::newRow("window from 07:30") << "07:30" << "18:00" << times({"06:59:59", "07:00:01", "07:59:59", "08:00:01"})
                                       << QStringList{"08:00 at 15. 08:00:01"};
    QTest::newRow("12 to 12") << "12:00" << "12:00" << times({"10:59:59", "11:00:01", "11:59:59", "12:00:01"})
                              << QStringList{"12:00 at 15. 12:00:01"};
    QTest::newRow("20 to 6 never") << "20:00" << "06:00" << times({"05:59:59", "06:00:01", "19:59:59", "20:00:01"})
                                   << QStringList{};
    // The tick before is on the previous day, so the passed hour has to be found across the change
    // of date; the run belongs to the 16th.
    QTest::newRow("midnight") << "0" << "23:59" << (times({"23:59:59"}) << at("00:00:01", 1))
                              << QStringList{"00:00 at 16. 00:00:01"};
}

void TestScheduler::catchUp()
{
    QFETCH(QString, von);
    QFETCH(QString, bis);
    QFETCH(QList<QDateTime>, ticks);
    QFETCH(QStringList, runs);

    Rig rig;
    rig.settings.Von = von;
    rig.settings.Bis = bis;
    for (const QDateTime& now : ticks)
        rig.tickAt(now);
    QCOMPARE(rig.runs(), runs);
}

// Nobody answers the box of a failed hour: the next hours are backed up on time all the same.
void TestScheduler::failureBoxDoesNotHoldTheSchedule()
{
    Rig rig;
    rig.runner.result = kBackupError;
    rig.tickAt(at("10:00:00"));
    QVERIFY(!rig.scheduler.tickBusy());
    // A tick between the hours, while the box is still open, must not start a run.
    rig.tickAt(at("10:30:00"));
    rig.tickAt(at("11:00:00"));
    rig.runner.result.clear();
    QCOMPARE(rig.tickAt(at("12:00:00")), (QStringList{kStarting, "process events", "backup 12:00:00.000",
                                                      kSucceeded}));

    QCOMPARE(rig.runs(), (QStringList{"10:00 at 15. 10:00:00", "11:00 at 15. 11:00:00",
                                      "12:00 at 15. 12:00:00"}));
    // The two failed hours leave one box each; the box of 10:00 doesn't suppress that of 11:00.
    QCOMPARE(rig.messages.shown.size(), 2);
    for (const RecordingMessages::Shown& box : rig.messages.shown) {
        QVERIFY(!box.waited);
        QCOMPARE(box.icon, MessageIcon::Critical);
    }
}

namespace {

// Real time in milliseconds since the start of the week; the tick sees whole seconds.
class SimulatedClock final : public Clock {
public:
    // Division drops the rest: 437 ms is still 00:00:00 and 1999 ms is 00:00:01.
    QDateTime now() const override { return at("00:00:00").addSecs(elapsedMs / 1000); }
    qint64 elapsedMs = 0;
};

class QuietView final : public SchedulerView {
public:
    void setStatus(const QString&, StatusColour) override {}
    void setLastBackupName(const QString&) override {}
    MaybeFailure bringUpSettingsWindow() override { return std::nullopt; }
    void processPendingEvents() override {}
};

// A week of ticks on a clock the test moves on, with backups that take their time.
struct SimulatedWeek {
    static constexpr qint64 kLengthMs = 7LL * 24 * 60 * 60 * 1000;
    Settings settings = completeSettings();
    SimulatedClock clock;
    QuietView view;
    QStringList backupLog;
    RecordingRunner runner{backupLog, clock};
    RecordingMessages messages;
    BackupScheduler scheduler{settings, clock, view, runner, messages};
    std::mt19937 random;
    // In milliseconds. The clock is moved on by this much inside runBackup, so a tick ends later
    // than it began.
    std::uniform_int_distribution<int> backupDuration{50, 2500};

    explicit SimulatedWeek(unsigned seed) : random(seed)
    {
        // Captures this, so the object must stay where it is; a copy's hook would move the clock
        // of the first.
        runner.whileRunning = [this] { clock.elapsedMs += backupDuration(random); };
        // Starts off the whole second, so ticks fall at odd points within their seconds.
        clock.elapsedMs = 437;
    }

    // Every full hour of the window, 07:00 to 18:00, on each of the seven days.
    static QList<QDateTime> dueHours()
    {
        // Seven days of twelve hours each make 84 entries.
        QList<QDateTime> hours;
        for (int day = 0; day < 7; ++day)
            for (int hour = 7; hour <= 18; ++hour)
                hours << wallClock(QDate(2025, 12, 15).addDays(day), QTime(hour, 0));
        return hours;
    }

    QList<QDateTime> backedUpHours() const
    {
        QList<QDateTime> hours;
        // The date comes from the start and the time from the slot. That fits because no hour of
        // this window is midnight, so a start a few seconds late is still on the same day.
        for (const RecordingRunner::Run& run : runner.runs)
            hours << wallClock(run.startedAt.date(), run.slot);
        return hours;
    }

    // How many seconds after its hour each backup started.
    QList<qint64> lateness() const
    {
        QList<qint64> seconds;
        for (const RecordingRunner::Run& run : runner.runs)
            seconds << wallClock(run.startedAt.date(), run.slot).secsTo(run.startedAt);
        return seconds;
    }
};

} // namespace

void TestScheduler::weekOfIrregularTicks()
{
    // The fixed seed repeats the same run with one standard library. Distributions may differ
    // between libraries, so the checks below ask for ranges and not for exact counts.
    SimulatedWeek week(20251215);
    std::uniform_int_distribution<int> drift(-35, 45);          // a timer's usual scatter around 1000 ms
    std::bernoulli_distribution delayed(0.05);                   // now and then the event loop is busy...
    std::uniform_int_distribution<int> delay(1000, 1900);        // ...and a whole second goes by untouched
    while (week.clock.elapsedMs < SimulatedWeek::kLengthMs) {
        week.scheduler.tick();
        // The longest gap between ticks away from a backup is 1000 + 45 + 1900 = 2945 ms, well
        // within the late limit, so no hour may be lost.
        week.clock.elapsedMs += 1000 + drift(week.random) + (delayed(week.random) ? delay(week.random) : 0);
    }

    // Equal lists mean that no hour was missed, doubled or out of order.
    QCOMPARE(week.backedUpHours(), SimulatedWeek::dueHours());
    QVERIFY(week.messages.shown.isEmpty());
    int onTheSecond = 0;
    int caughtUp = 0;
    for (const qint64 late : week.lateness()) {
        // A negative value would be a backup started ahead of its hour.
        QVERIFY2(late >= 0 && late <= BackupScheduler::kLateTickLimitSeconds, qPrintable(QString::number(late)));
        (late == 0 ? onTheSecond : caughtUp) += 1;
    }
    // The generated ticks must have missed some hh:00:00 seconds, or the week proves nothing.
    QVERIFY(caughtUp > 0);
    QVERIFY(onTheSecond > 0);
    qInfo("%d backups on the hour's second, %d caught up", onTheSecond, caughtUp);
}

void TestScheduler::millisecondsToNextLook_data()
{
    QTest::addColumn<QString>("now");
    QTest::addColumn<int>("wait");
    // The rows fit one rule: in the first five seconds of an hour look again after one second,
    // otherwise after four seconds or at the next full hour, whichever comes first.
    QTest::newRow("on the hour") << "06:00:00" << 1000;
    QTest::newRow("an hour may still be late") << "06:00:04" << 1000;
    // At 06:00:05 the next look would be beyond the five late seconds, so the short steps end
    // here.
    QTest::newRow("past the late ticks") << "06:00:05" << 4000;
    QTest::newRow("between the hours") << "06:30:00" << 4000;
    QTest::newRow("one interval before the hour") << "06:59:56" << 4000;
    // Three seconds are left until 07:00, so the wait is cut from 4000 to 3000 to land on it.
    QTest::newRow("aimed at the hour") << "06:59:57" << 3000;
    QTest::newRow("the last second") << "06:59:59" << 1000;
    QTest::newRow("before midnight") << "23:59:58" << 2000;
}

void TestScheduler::millisecondsToNextLook()
{
    QFETCH(QString, now);
    QFETCH(int, wait);
    QCOMPARE(BackupScheduler::millisecondsToNextLook(at(qPrintable(now))), wait);
}

// The run without a window looks at each full hour and every few seconds between. A week of it,
// with a timer that scatters, an event loop that is sometimes busy, backups that take their time
// and now and then run on until just past the next hour, and a wall clock set forward now and
// then to just before or just after an hour, right after a look: the longest wait lies ahead then.
void TestScheduler::weekOfLooksBetweenTheHours()
{
    SimulatedWeek week(20261217);
    const QDateTime start = at("00:00:00"); // where the simulated clock begins
    std::uniform_int_distribution<int> scatter(-5, 45);
    std::bernoulli_distribution delayed(0.05);
    std::uniform_int_distribution<int> delay(1000, 1900);
    std::bernoulli_distribution setForward(0.003);
    // Milliseconds before the hour, with negative values after it. At worst the clock lands 1900
    // ms past the hour with a wait of 4000 + 45 ms still to come: 5945 ms, which is five whole
    // seconds and just within the limit.
    std::uniform_int_distribution<int> beforeTheHour(-1900, 10000);
    std::bernoulli_distribution runsLong(0.25);
    std::uniform_int_distribution<int> pastTheHour(0, 2000);
    int longBackups = 0;
    week.runner.whileRunning = [&] {
        // Three backups in four take the ordinary time; the others run into the next hour.
        if (!runsLong(week.random)) {
            week.clock.elapsedMs += week.backupDuration(week.random);
            return;
        }
        const QDateTime nextHour = fullHourOf(week.clock.now()).addSecs(3600);
        // Sets the clock outright instead of adding to it: up to two seconds past the next hour,
        // which then has to be caught up by the following look.
        week.clock.elapsedMs = start.msecsTo(nextHour) + pastTheHour(week.random);
        ++longBackups;
    };
    int looks = 0;
    int stepsForward = 0;
    while (week.clock.elapsedMs < SimulatedWeek::kLengthMs) {
        week.scheduler.tick();
        ++looks;
        // Asked after the tick, since a backup may have moved the clock on. Just past an hour this
        // gives the short wait, so the hour overrun by a long backup is still reached in time.
        const int wait = BackupScheduler::millisecondsToNextLook(week.clock.now());
        bool stepped = false;
        if (setForward(week.random)) {
            const QDateTime nextHour = fullHourOf(week.clock.now()).addSecs(3600);
            const qint64 target = start.msecsTo(nextHour) - beforeTheHour(week.random);
            // Near the end of an hour the target may already be behind the clock; such a step is
            // left out, because the clock may only go forward.
            if (target > week.clock.elapsedMs) {
                week.clock.elapsedMs = target;
                stepped = true;
                ++stepsForward;
            }
        }
        // A step and a busy event loop are not combined: up to 1900 ms more on top of the worst
        // step would exceed the late limit.
        week.clock.elapsedMs += wait + scatter(week.random) +
                                (delayed(week.random) && !stepped ? delay(week.random) : 0);
    }

    QCOMPARE(week.backedUpHours(), SimulatedWeek::dueHours());
    QVERIFY(week.messages.shown.isEmpty());
    int onTheSecond = 0;
    for (const qint64 late : week.lateness()) {
        QVERIFY2(late >= 0 && late <= BackupScheduler::kLateTickLimitSeconds, qPrintable(QString::number(late)));
        onTheSecond += late == 0 ? 1 : 0;
    }
    // Without a step and a long backup among the random events, the week wouldn't have covered
    // these cases.
    QVERIFY(stepsForward > 0);
    QVERIFY(longBackups > 0);
    // Aimed at the hour: far more backups start on its very second than waits of a fixed length
    // would give (one in four).
    QVERIFY2(onTheSecond > week.runner.runs.size() / 3, qPrintable(QString::number(onTheSecond)));
    // Far fewer looks than seconds: what the waits are for.
    QVERIFY2(looks < SimulatedWeek::kLengthMs / 1000 / 3, qPrintable(QString::number(looks)));
    qInfo("%d looks in a week, %d backups on the hour's second, %d set forward, %d ran past the next hour",
          looks, onTheSecond, stepsForward, longBackups);
}

void TestScheduler::mainFormTicksEverySecond()
{
    const Settings settings = completeSettings();
    FakeClock clock;
    // Just past the hour, so the first tick only reports that it is waiting and starts no backup.
    clock.current = at("07:00:01");
    QStringList log;
    RecordingView view(log);
    RecordingRunner runner(log, clock);
    RecordingMessages messages;

    MainForm form(settings, clock, view, runner, messages);
    const QTimer* timer = form.findChild<QTimer*>(QStringLiteral("Timer1"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 1000);
    // Qt's default coarse timer may be off by five per cent, which would make ticks miss the
    // hour's second more often.
    QCOMPARE(timer->timerType(), Qt::PreciseTimer);
    QVERIFY(!timer->isSingleShot());
    QVERIFY(timer->isActive());

    // Runs the event loop until the form has ticked or the wait times out. Later ticks may add
    // lines, so only the first is compared.
    QTRY_VERIFY(!log.isEmpty());
    QCOMPARE(log.constFirst(), kNext + "15.12.2025 - 08:00:00");
}

// The one main function for the tests of both source files. It creates a QCoreApplication, which
// is enough for the timer and needs no display.
QTEST_GUILESS_MAIN(TestScheduler)
