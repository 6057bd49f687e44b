#include "scheduler/BackupScheduler.h"

#include <algorithm>

BackupScheduler::BackupScheduler(const Settings& settings, const Clock& clock, SchedulerView& view,
                                 BackupRunner& runner, MessagePort& messages)
    : m_settings(settings)
    , m_clock(clock)
    , m_view(view)
    , m_runner(runner)
    , m_messages(messages)
{
}

void BackupScheduler::tick()
{
    if (TickBusy)
        return;
    TickBusy = true;

    const QDateTime now = m_clock.now();
    m_thisTick = now;
    handleTick(now);
    m_previousTick = m_thisTick;

    TickBusy = false;
}

QString BackupScheduler::runBackupByHand(const std::function<QString()>& job)
{
    // Also from inside a tick's settings prompt, which holds TickBusy already.
    const bool wasBusy = TickBusy;
    TickBusy = true;
    const QString result = job();
    TickBusy = wasBusy;
    return result;
}

void BackupScheduler::handleTick(const QDateTime& now)
{
    const ScheduleDecision decision = decideSchedule(now, m_settings);
    switch (decision.outcome) {
    case ScheduleOutcome::SettingsIncomplete:
        m_view.setStatus(statusText(decision), statusColour(decision.outcome));
        if (const MaybeFailure failure = PromptForSettings())
            showMessage(failure->message(), MessageIcon::None);
        return;
    case ScheduleOutcome::StartInvalid:
    case ScheduleOutcome::EndInvalid:
        m_view.setStatus(statusText(decision), statusColour(decision.outcome));
        return;
    case ScheduleOutcome::Due:
    case ScheduleOutcome::WaitingInWindow:
    case ScheduleOutcome::BeforeWindow:
    case ScheduleOutcome::AfterWindow:
        break;
    }

    if (const std::optional<QDateTime> slot = dueSlot(now, decision)) {
        runScheduledBackup(*slot);
        return;
    }

    // A second tick within the very second of an hour already backed up: the next start is the
    // following full hour, which is what the decision one second later sees.
    const ScheduleDecision shown =
        decision.outcome == ScheduleOutcome::Due ? decideSchedule(now.addSecs(1), m_settings) : decision;
    m_view.setStatus(statusText(shown), statusColour(shown.outcome));
    if (shown.outcome == ScheduleOutcome::WaitingInWindow)
        m_view.setLastBackupName(m_settings.LastBackupName);
}

// A one-second timer drifts and is delivered late under load, so ticks can fall on either side
// of hh:00:00. A tick therefore also starts the backup of the full hour it lies in when that hour
// came after the previous handled tick and is at most kLateTickLimitSeconds old; a longer gap
// (sleep) or an hour that passed while the settings prompt held TickBusy is not caught up.
std::optional<QDateTime> BackupScheduler::dueSlot(const QDateTime& now, const ScheduleDecision& decision) const
{
    const QDateTime hour = fullHourOf(now);
    if (hour < decision.windowStart || hour > decision.windowEnd || hour == m_lastSlot)
        return std::nullopt;
    if (hour == now)
        return hour;
    if (m_previousTick && hour > *m_previousTick && hour.secsTo(now) <= kLateTickLimitSeconds)
        return hour;
    return std::nullopt;
}

int BackupScheduler::millisecondsToNextLook(const QDateTime& now)
{
    const QTime time = now.time();
    const qint64 intoHour = time.minute() * 60 + time.second();
    if (intoHour < kLateTickLimitSeconds)
        return 1000;
    return int(std::min(3600 - intoHour, kLookIntervalSeconds) * 1000);
}

void BackupScheduler::runScheduledBackup(const QDateTime& slot)
{
    // Taken before the job runs: a failed hour is not retried, and no hour is backed up twice.
    m_lastSlot = slot;
    m_view.setStatus(kBackupStartingText, StatusColour::DarkGreen);
    m_view.processPendingEvents();
    const SlotResult result = m_runner.runBackup(slot.time());
    const QString& error = result.error;
    if (!result.backedUpElsewhere.isEmpty()) {
        m_view.setStatus(result.backedUpElsewhere, StatusColour::DarkGreen);
    } else if (error.isEmpty()) {
        m_view.setStatus(kBackupSucceededText, StatusColour::DarkGreen);
    } else {
        m_view.setStatus(error, StatusColour::Red);
        // The box stays open without holding the tick: on an unattended PC the next hours are
        // backed up while nobody has answered it yet.
        m_messages.showAndContinue(error, MessageIcon::Critical);
    }
}

MaybeFailure BackupScheduler::PromptForSettings()
{
    if (PromptShown)
        return std::nullopt;
    if (MaybeFailure failure = m_view.bringUpSettingsWindow())
        return failure;
    showMessage(kPromptForSettingsText, MessageIcon::Information);
    PromptShown = true;
    return std::nullopt;
}

void BackupScheduler::showMessage(const QString& text, MessageIcon icon)
{
    m_messages.showMessage(text, icon);
    // Hours that passed while the box was open are not to be caught up by the next tick.
    m_thisTick = m_clock.now();
}
