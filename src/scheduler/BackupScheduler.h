#pragma once

#include "core/Clock.h"
#include "core/Failure.h"
#include "core/MessagePort.h"
#include "scheduler/BackupRunner.h"
#include "scheduler/ScheduleDecision.h"
#include "scheduler/SchedulerView.h"
#include "settings/Settings.h"

#include <QDateTime>

#include <functional>
#include <optional>

inline const QString kPromptForSettingsText =
    QStringLiteral("Die Backup-Komponente vom Kestrelmontagen kann nicht korrekt arbeiten.\r\n\r\n"
                   "Es sind nicht alle benötigten Felder ausgefüllt.");

// The once-a-second tick of frmMain: decides afresh from the clock and the settings, starts a
// due backup, keeps the status line current and asks once per run for missing settings.
class BackupScheduler {
public:
    BackupScheduler(const Settings& settings, const Clock& clock, SchedulerView& view, BackupRunner& runner,
                    MessagePort& messages);
    BackupScheduler(const BackupScheduler&) = delete;
    BackupScheduler& operator=(const BackupScheduler&) = delete;

    // The handler of Timer1. A tick that arrives while another is unfinished (from inside the
    // settings prompt or the event processing before a backup) returns at once.
    void tick();

    // Runs a backup started by hand with TickBusy set, as a scheduled one runs: no scheduled
    // backup starts inside it, and no tick rewrites the status line meanwhile.
    QString runBackupByHand(const std::function<QString()>& job);

    bool tickBusy() const { return TickBusy; }
    bool promptShown() const { return PromptShown; }

    // A tick at most this late after a full hour still makes that hour's backup.
    static constexpr qint64 kLateTickLimitSeconds = 5;

    // For a run that need not tick every second: how long it may wait after a tick at `now`
    // (whole seconds) before the next one. It wakes at the next full hour and looks every second
    // while an hour may still be late (a backup that ended just after it); between, it never
    // waits so long that a clock set forward to just before or after an hour misses it.
    static int millisecondsToNextLook(const QDateTime& now);
    static constexpr qint64 kLookIntervalSeconds = kLateTickLimitSeconds - 1;

private:
    void handleTick(const QDateTime& now);
    std::optional<QDateTime> dueSlot(const QDateTime& now, const ScheduleDecision& decision) const;
    void runScheduledBackup(const QDateTime& slot);
    MaybeFailure PromptForSettings();
    void showMessage(const QString& text, MessageIcon icon);

    const Settings& m_settings;
    const Clock& m_clock;
    SchedulerView& m_view;
    BackupRunner& m_runner;
    MessagePort& m_messages;

    bool TickBusy = false;
    bool PromptShown = false;

    // When the previous handled tick decided, moved on to the moment its last message box closed.
    std::optional<QDateTime> m_previousTick;
    QDateTime m_thisTick;
    // The last full hour a scheduled backup was started for.
    QDateTime m_lastSlot;
};
