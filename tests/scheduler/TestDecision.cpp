/*
 * Checks the two pure steps beneath a tick: reading a window time from text, and deciding from a
 * moment and the settings what the schedule does. Each row of the tables is one call without a
 * scheduler or any memory of earlier ticks, so catching up on a missed hour plays no part here.
 * The decision is compared by its outcome and also by the status text and colour derived from it.
 */
#include "Fakes.h"
#include "TestScheduler.h"

#include "scheduler/ScheduleDecision.h"
#include "scheduler/WindowTime.h"

#include <QTest>

Q_DECLARE_METATYPE(ScheduleOutcome)

void TestScheduler::parseWindowTime_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QTime>("expected"); // invalid: rejected

    // A default QTime is invalid, which the test method takes to mean that no value may come back.
    const QTime rejected;
    QTest::newRow("hh:mm") << "07:00" << QTime(7, 0);
    QTest::newRow("h:mm") << "7:00" << QTime(7, 0);
    QTest::newRow("h:m") << "7:5" << QTime(7, 5);
    QTest::newRow("hour alone") << "7" << QTime(7, 0);
    // Spaces around the whole value are dropped; the rows further down show that spaces next to
    // the colon or between digits, and a tab, are not.
    QTest::newRow("blanks before") << "   7:30" << QTime(7, 30);
    QTest::newRow("blanks before hour alone") << " 7" << QTime(7, 0);
    QTest::newRow("first minute of the day") << "0" << QTime(0, 0);
    QTest::newRow("last minute of the day") << "23:59" << QTime(23, 59);
    // Digits are read as a number, not by position: "007" is 7 and "005" is 5. That is also why
    // "0700" below is hour 700 and is rejected.
    QTest::newRow("leading zeros") << "007:005" << QTime(7, 5);
    QTest::newRow("blanks after") << "18:00  " << QTime(18, 0);
    QTest::newRow("blanks on both sides") << " 9 " << QTime(9, 0);

    QTest::newRow("hour 24") << "24:00" << rejected;
    QTest::newRow("minute 60") << "07:60" << rejected;
    QTest::newRow("0700 is hour 700") << "0700" << rejected;
    QTest::newRow("seconds") << "07:00:00" << rejected;
    QTest::newRow("empty") << "" << rejected;
    QTest::newRow("blanks only") << "   " << rejected;
    QTest::newRow("colon at the end") << "7:" << rejected;
    QTest::newRow("two colons") << "7::30" << rejected;
    QTest::newRow("no hour") << ":30" << rejected;
    QTest::newRow("blank before colon") << "7 :30" << rejected;
    QTest::newRow("blank after colon") << "7: 30" << rejected;
    QTest::newRow("blank inside minute") << "7:3 0" << rejected;
    QTest::newRow("letters") << "7h30" << rejected;
    QTest::newRow("trailing letters") << "07:00 Uhr" << rejected;
    QTest::newRow("full stop") << "7.30" << rejected;
    QTest::newRow("comma") << "7,30" << rejected;
    QTest::newRow("tab before") << "\t7:00" << rejected;
    QTest::newRow("sign") << "+7" << rejected;
    // A value too big for an integer has to be rejected, not wrapped round into a valid hour,
    // while the zeros of the next row add nothing to the number however many there are.
    QTest::newRow("endless digits") << "99999999999999999999999" << rejected;
    QTest::newRow("endless zeros then hour") << "0000000000000000000000007:00" << QTime(7, 0);
    // U+0667 is a digit to Unicode, but only 0 to 9 are accepted.
    QTest::newRow("arabic-indic digit") << QStringLiteral("\u0667:00") << rejected;
}

void TestScheduler::parseWindowTime()
{
    QFETCH(QString, value);
    QFETCH(QTime, expected);

    // The leading colons are needed: inside the class the plain name means this test method, which
    // hides the free function.
    const std::optional<QTime> parsed = ::parseWindowTime(value);
    QCOMPARE(parsed.has_value(), expected.isValid());
    if (parsed)
        QCOMPARE(*parsed, expected);
}

// The rows follow one rule. Take the present full hour if the time is exactly on it, otherwise the
// next one. If that hour is earlier than the start, the outcome is BeforeWindow; if later than the
// end, AfterWindow; if it lies within and is now, Due; otherwise WaitingInWindow. With 07:00 to
// 18:00, 06:59:59 looks at 07:00 and is waiting already, while 18:00:01 looks at 19:00 and is past
// the window. Both ends belong to the window.
void TestScheduler::decision_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("values"); // Filename, TargetDir, Von, Bis
    QTest::addColumn<ScheduleOutcome>("outcome");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");

    using O = ScheduleOutcome;
    const QString db = QStringLiteral("/data/kestrelmontagen.mdb");
    const QString dir = QStringLiteral("/data/Backup/");
    const QStringList defaults{db, dir, "07:00", "18:00"};
    const QString next = QStringLiteral("nächster Backup start : ");
    const QString incomplete = QStringLiteral("Es sind nicht alle benötigten Felder ausgefüllt.");
    const QString vonInvalid = QStringLiteral("Das Feld 'von' ist ungültig. erwartetes Format : hh:mm");
    const QString bisInvalid = QStringLiteral("Das Feld 'bis' ist ungültig. erwartetes Format : hh:mm");
    const QString starting = QStringLiteral("Backup wird gestartet");

    QTest::newRow("defaults 00:00:00") << at("00:00:00") << defaults << O::BeforeWindow << next + "15.12.2025 - 07:00:00" << "green";
    QTest::newRow("defaults 06:59:59") << at("06:59:59") << defaults << O::WaitingInWindow << next + "15.12.2025 - 07:00:00" << "green";
    QTest::newRow("defaults 07:00:00") << at("07:00:00") << defaults << O::Due << starting << "green";
    QTest::newRow("defaults 07:00:01") << at("07:00:01") << defaults << O::WaitingInWindow << next + "15.12.2025 - 08:00:00" << "green";
    QTest::newRow("defaults 17:59:59") << at("17:59:59") << defaults << O::WaitingInWindow << next + "15.12.2025 - 18:00:00" << "green";
    QTest::newRow("defaults 18:00:00") << at("18:00:00") << defaults << O::Due << starting << "green";
    QTest::newRow("defaults 18:00:01") << at("18:00:01") << defaults << O::AfterWindow << next + "16.12.2025 - 07:00:00" << "green";
    QTest::newRow("defaults 23:00:00") << at("23:00:00") << defaults << O::AfterWindow << next + "16.12.2025 - 07:00:00" << "green";
    // The next full hour is midnight of the following day. It must count as later than 18:00 and
    // not as 00:00 of today, which would give BeforeWindow.
    QTest::newRow("defaults 23:00:01") << at("23:00:01") << defaults << O::AfterWindow << next + "16.12.2025 - 07:00:00" << "green";
    QTest::newRow("year end") << wallClock(QDate(2025, 12, 31), QTime(18, 0, 1)) << defaults << O::AfterWindow
                              << next + "01.01.2026 - 07:00:00" << "green";
    QTest::newRow("leap day") << wallClock(QDate(2024, 2, 28), QTime(23, 30)) << defaults << O::AfterWindow
                              << next + "29.02.2024 - 07:00:00" << "green";

    // Backups start on full hours only. Before the window the text names the start as entered,
    // 07:30, but from 07:00:01 on it names 08:00, the first hour that is really due.
    const QStringList from0730{db, dir, "07:30", "18:00"};
    QTest::newRow("from 07:30 at 06:59:59") << at("06:59:59") << from0730 << O::BeforeWindow << next + "15.12.2025 - 07:30:00" << "green";
    QTest::newRow("from 07:30 at 07:00:00") << at("07:00:00") << from0730 << O::BeforeWindow << next + "15.12.2025 - 07:30:00" << "green";
    QTest::newRow("from 07:30 at 07:00:01") << at("07:00:01") << from0730 << O::WaitingInWindow << next + "15.12.2025 - 08:00:00" << "green";
    QTest::newRow("from 07:30 at 08:00:00") << at("08:00:00") << from0730 << O::Due << starting << "green";

    const QStringList to1830{db, dir, "07:00", "18:30"};
    QTest::newRow("to 18:30 at 18:00:00") << at("18:00:00") << to1830 << O::Due << starting << "green";
    QTest::newRow("to 18:30 at 18:00:01") << at("18:00:01") << to1830 << O::AfterWindow << next + "16.12.2025 - 07:00:00" << "green";

    // A window of a single moment still holds one backup, at 12:00:00.
    const QStringList noon{db, dir, "12:00", "12:00"};
    QTest::newRow("12 to 12 at 11:00:01") << at("11:00:01") << noon << O::WaitingInWindow << next + "15.12.2025 - 12:00:00" << "green";
    QTest::newRow("12 to 12 at 12:00:00") << at("12:00:00") << noon << O::Due << starting << "green";
    QTest::newRow("12 to 12 at 12:00:01") << at("12:00:01") << noon << O::AfterWindow << next + "16.12.2025 - 12:00:00" << "green";
    QTest::newRow("12 to 12 at 10:59:59") << at("10:59:59") << noon << O::BeforeWindow << next + "15.12.2025 - 12:00:00" << "green";

    // A window that runs past midnight isn't supported: no hour is both at or after 20:00 and at
    // or before 06:00, so Due can't occur. The outcome changes straight from BeforeWindow to
    // AfterWindow at 19:00:01, when the hour looked at becomes 20:00.
    const QStringList overnight{db, dir, "20:00", "06:00"};
    QTest::newRow("20 to 6 at 05:00:00") << at("05:00:00") << overnight << O::BeforeWindow << next + "15.12.2025 - 20:00:00" << "green";
    QTest::newRow("20 to 6 at 19:00:00") << at("19:00:00") << overnight << O::BeforeWindow << next + "15.12.2025 - 20:00:00" << "green";
    QTest::newRow("20 to 6 at 19:00:01") << at("19:00:01") << overnight << O::AfterWindow << next + "16.12.2025 - 20:00:00" << "green";
    QTest::newRow("20 to 6 at 20:00:00") << at("20:00:00") << overnight << O::AfterWindow << next + "16.12.2025 - 20:00:00" << "green";

    QTest::newRow("from midnight at 23:00:01") << at("23:00:01") << QStringList{db, dir, "0", "23:59"} << O::AfterWindow
                                               << next + "16.12.2025 - 00:00:00" << "green";

    // Only one fault is reported, the start before the end.
    QTest::newRow("both invalid") << at("07:00:00") << QStringList{db, dir, "24:00", "x"} << O::StartInvalid << vonInvalid << "red";
    QTest::newRow("end invalid") << at("07:00:00") << QStringList{db, dir, "07:00", "07:00:00"} << O::EndInvalid << bisInvalid << "red";
    // A field with nothing but blanks counts as filled, so this is a bad time and not a missing
    // one. For the two names below, blanks even let the backup start.
    QTest::newRow("blanks-only von") << at("07:00:00") << QStringList{db, dir, "  ", "18:00"} << O::StartInvalid << vonInvalid << "red";
    QTest::newRow("blanks-only bis") << at("07:00:00") << QStringList{db, dir, "07:00", " "} << O::EndInvalid << bisInvalid << "red";
    QTest::newRow("blanks-only names are filled") << at("07:00:00") << QStringList{" ", " ", "07:00", "18:00"} << O::Due << starting << "green";

    QTest::newRow("no Filename") << at("07:00:00") << QStringList{"", dir, "07:00", "18:00"} << O::SettingsIncomplete << incomplete << "red";
    QTest::newRow("no TargetDir") << at("07:00:00") << QStringList{db, "", "07:00", "18:00"} << O::SettingsIncomplete << incomplete << "red";
    // Missing fields are reported ahead of invalid ones, whichever field they are in.
    QTest::newRow("no Von, Bis invalid") << at("07:00:00") << QStringList{db, dir, "", "x"} << O::SettingsIncomplete << incomplete << "red";
    QTest::newRow("no Bis") << at("07:00:00") << QStringList{db, dir, "07:00", ""} << O::SettingsIncomplete << incomplete << "red";
}

void TestScheduler::decision()
{
    QFETCH(QDateTime, now);
    QFETCH(QStringList, values);
    QFETCH(ScheduleOutcome, outcome);
    QFETCH(QString, text);
    QFETCH(QString, colour);

    Settings settings;
    // The order matches the comment at the "values" column; a row with its values swapped would
    // still compile.
    settings.Filename = values.at(0);
    settings.TargetDir = values.at(1);
    settings.Von = values.at(2);
    settings.Bis = values.at(3);
    settings.LastBackupName = QStringLiteral("not read");

    const ScheduleDecision decision = decideSchedule(now, settings);
    QCOMPARE(decision.outcome, outcome);
    QCOMPARE(statusText(decision), text);
    QCOMPARE(colourName(statusColour(decision.outcome)), colour);
    // The start is compared directly for Due alone, where the status text doesn't contain it; for
    // the other outcomes with a start, the text already shows it.
    if (outcome == ScheduleOutcome::Due)
        QCOMPARE(decision.nextStart, now);
}
