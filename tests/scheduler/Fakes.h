/*
 * Stands in for the scheduler's clock, view and backup runner, and writes what is asked of them as
 * lines of text. The view, the runner and the box hooks hold references to a list owned by the
 * test, which must outlive them. Hooks let a test act in the middle of a call, such as ticking
 * again or moving the clock on.
 */
#pragma once

#include "core/Clock.h"
#include "scheduler/BackupRunner.h"
#include "scheduler/SchedulerView.h"
#include "support/RecordingMessages.h"

#include <QList>
#include <QStringList>

#include <functional>

// Every call on the scheduler's ports goes into one log, so tests see the order across ports.

class FakeClock final : public Clock {
public:
    QDateTime current;
    QDateTime now() const override { return current; }
};

// An unnamed colour comes out as six hex digits, 0xff as "colour 0000ff", so a failed comparison
// shows which value arrived.
inline QString colourName(StatusColour colour)
{
    switch (colour) {
    case StatusColour::DarkGreen:
        return QStringLiteral("green");
    case StatusColour::Red:
        return QStringLiteral("red");
    }
    return QStringLiteral("colour %1").arg(quint32(colour), 6, 16, QLatin1Char('0'));
}

class RecordingView final : public SchedulerView {
public:
    explicit RecordingView(QStringList& log) : m_log(log) {}

    void setStatus(const QString& text, StatusColour colour) override
    {
        m_log << QStringLiteral("status %1: %2").arg(colourName(colour), text);
    }
    void setLastBackupName(const QString& text) override { m_log << QStringLiteral("last backup: ") + text; }
    MaybeFailure bringUpSettingsWindow() override
    {
        m_log << QStringLiteral("bring up");
        return bringUpFailures.isEmpty() ? std::nullopt : bringUpFailures.takeFirst();
    }
    void processPendingEvents() override
    {
        m_log << QStringLiteral("process events");
        // The call is already logged here, so whatever the hook causes comes after it in the log.
        if (whileProcessing)
            whileProcessing();
    }

    // Results of the next calls of bringUpSettingsWindow; success once used up.
    QList<MaybeFailure> bringUpFailures;
    std::function<void()> whileProcessing;

private:
    QStringList& m_log;
};

class RecordingRunner final : public BackupRunner {
public:
    struct Run {
        QTime slot;
        QDateTime startedAt;
    };

    RecordingRunner(QStringList& log, const Clock& clock) : m_log(log), m_clock(clock) {}

    SlotResult runBackup(const QTime& slot) override
    {
        m_log << QStringLiteral("backup ") + slot.toString(QStringLiteral("HH:mm:ss.zzz"));
        // Noted before the hook runs, because a hook may move the clock on; startedAt thus stays
        // the start of the backup, not its end.
        runs.append({slot, m_clock.now()});
        if (whileRunning)
            whileRunning();
        // Read after the hook, which may still change the result. An empty string counts as
        // success in the tests.
        SlotResult outcome(result);
        outcome.backedUpElsewhere = backedUpElsewhere;
        return outcome;
    }

    QString result;
    QString backedUpElsewhere;
    QList<Run> runs;
    std::function<void()> whileRunning;

private:
    QStringList& m_log;
    const Clock& m_clock;
};

// Puts every box into the log as "box <style>: <text>" before the test's own hook runs.
inline void logBoxes(RecordingMessages& messages, QStringList& log, std::function<void()>& hook)
{
    // The lambdas keep references, so all three arguments must outlive the messages. The hook is
    // looked up when a box opens and can therefore be set later.
    messages.whileOpen = [&messages, &log, &hook] {
        const RecordingMessages::Shown& box = messages.shown.constLast();
        log << QStringLiteral("box %1: %2").arg(QString::number(int(box.icon)), box.text);
        if (hook)
            hook();
    };
    messages.whenShownWithoutWaiting = [&messages, &log] {
        const RecordingMessages::Shown& box = messages.shown.constLast();
        log << QStringLiteral("box %1 stays open: %2").arg(QString::number(int(box.icon)), box.text);
    };
}
