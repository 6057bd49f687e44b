/*
 * Turns the current time and the settings into one verdict: a backup is due now, it starts later,
 * or a field is unusable. decideSchedule checks the fields, builds today's window and places the
 * next full hour in it; statusText and statusColour then turn the outcome into the status line.
 * Nothing is kept between calls, so each decision rests on its arguments alone.
 */
#include "scheduler/ScheduleDecision.h"

#include "core/Clock.h"
#include "scheduler/WindowTime.h"

bool SettingsComplete(const Settings& settings)
{
    return !settings.Filename.isEmpty() && !settings.TargetDir.isEmpty() && !settings.Von.isEmpty()
        && !settings.Bis.isEmpty();
}

QDateTime fullHourOf(const QDateTime& now)
{
    return wallClock(now.date(), QTime(now.time().hour(), 0));
}

ScheduleDecision decideSchedule(const QDateTime& now, const Settings& settings)
{
    ScheduleDecision decision;
    if (!SettingsComplete(settings)) {
        decision.outcome = ScheduleOutcome::SettingsIncomplete;
        return decision;
    }
    // Von is judged before Bis, so with both unreadable only 'von' is reported, and both window
    // times stay invalid.
    const std::optional<QTime> start = parseWindowTime(settings.Von);
    if (!start) {
        decision.outcome = ScheduleOutcome::StartInvalid;
        return decision;
    }
    const std::optional<QTime> end = parseWindowTime(settings.Bis);
    if (!end) {
        decision.outcome = ScheduleOutcome::EndInvalid;
        return decision;
    }

    const QDate today = now.date();
    decision.windowStart = wallClock(today, *start);
    decision.windowEnd = wallClock(today, *end);

    QDateTime nextFullHour = fullHourOf(now);
    // On the exact hour nothing is added: 07:00:00 stays 07:00 and can be Due, while 07:00:01
    // moves on to 08:00.
    if (nextFullHour < now)
        nextFullHour = nextFullHour.addSecs(60 * 60);

    if (nextFullHour < decision.windowStart) {
        decision.outcome = ScheduleOutcome::BeforeWindow;
        decision.nextStart = decision.windowStart;
    } else if (nextFullHour > decision.windowEnd) {
        decision.outcome = ScheduleOutcome::AfterWindow;
        // With a window from 07:00 to 18:00, 18:00:00 still counts as inside, but 18:00:01 gives
        // 19:00 and so 07:00 tomorrow.
        decision.nextStart = decision.windowStart.addDays(1);
    } else {
        decision.outcome = nextFullHour == now ? ScheduleOutcome::Due : ScheduleOutcome::WaitingInWindow;
        decision.nextStart = nextFullHour;
    }
    return decision;
}

QString displayForm(const QDateTime& value)
{
    return value.toString(QStringLiteral("dd.MM.yyyy - HH:mm:ss"));
}

QString statusText(const ScheduleDecision& decision)
{
    switch (decision.outcome) {
    case ScheduleOutcome::SettingsIncomplete:
        return kFieldsMissingText;
    case ScheduleOutcome::StartInvalid:
        return QStringLiteral("Das Feld 'von' ist ungültig. erwartetes Format : hh:mm");
    case ScheduleOutcome::EndInvalid:
        return QStringLiteral("Das Feld 'bis' ist ungültig. erwartetes Format : hh:mm");
    case ScheduleOutcome::Due:
        return kBackupStartingText;
    case ScheduleOutcome::WaitingInWindow:
    case ScheduleOutcome::BeforeWindow:
    case ScheduleOutcome::AfterWindow:
        break;
    }
    // HeadlessProgram recognises this line by its own copy of the prefix, together with dark
    // green, and so avoids printing every new start; a changed wording must be changed there too.
    return QStringLiteral("nächster Backup start : ") + displayForm(decision.nextStart);
}

StatusColour statusColour(ScheduleOutcome outcome)
{
    switch (outcome) {
    case ScheduleOutcome::SettingsIncomplete:
    case ScheduleOutcome::StartInvalid:
    case ScheduleOutcome::EndInvalid:
        return StatusColour::Red;
    case ScheduleOutcome::Due:
    case ScheduleOutcome::WaitingInWindow:
    case ScheduleOutcome::BeforeWindow:
    case ScheduleOutcome::AfterWindow:
        break;
    }
    return StatusColour::DarkGreen;
}
