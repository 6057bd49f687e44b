#pragma once

#include "core/StatusColour.h"
#include "settings/Settings.h"

#include <QDateTime>
#include <QString>

enum class ScheduleOutcome {
    SettingsIncomplete,
    StartInvalid,
    EndInvalid,
    Due,
    WaitingInWindow,
    BeforeWindow,
    AfterWindow,
};

struct ScheduleDecision {
    ScheduleOutcome outcome = ScheduleOutcome::SettingsIncomplete;
    // When the next backup starts (for Due: now itself); invalid for the first three outcomes.
    QDateTime nextStart;
    // Today's window, both ends included; valid once Von and Bis both parse.
    QDateTime windowStart;
    QDateTime windowEnd;
};

// Exact emptiness: a value made only of blanks counts as filled (and then fails the parse).
bool SettingsComplete(const Settings& settings);

// Everything one tick decides, from now (a wallClock() value, whole seconds) and Filename,
// TargetDir, Von and Bis; LastBackupName is not read. No side effects.
ScheduleDecision decideSchedule(const QDateTime& now, const Settings& settings);

// The full hour that now lies in: minutes and seconds dropped.
QDateTime fullHourOf(const QDateTime& now);

// "dd.mm.yyyy - hh:mm:ss", hours 00..23.
QString displayForm(const QDateTime& value);

QString statusText(const ScheduleDecision& decision);
StatusColour statusColour(ScheduleOutcome outcome);

inline const QString kFieldsMissingText = QStringLiteral("Es sind nicht alle benötigten Felder ausgefüllt.");
inline const QString kBackupStartingText = QStringLiteral("Backup wird gestartet");
inline const QString kBackupSucceededText = QStringLiteral("Backup erfolgreich beendet.");
