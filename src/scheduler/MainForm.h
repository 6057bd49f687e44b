#pragma once

#include "scheduler/BackupScheduler.h"

#include <QObject>
#include <QTimer>

// frmMain: never shown; carries Timer1 and the scheduler's flags from start-up to exit. Ticking
// starts when it is constructed and stops when it is destroyed.
class MainForm final : public QObject {
    Q_OBJECT

public:
    MainForm(const Settings& settings, const Clock& clock, SchedulerView& view, BackupRunner& runner,
             MessagePort& messages, QObject* parent = nullptr);
    ~MainForm() override;

    BackupScheduler& scheduler() { return m_scheduler; }

private:
    BackupScheduler m_scheduler;
    QTimer Timer1; // declared after the scheduler, so it stops before the scheduler goes
};
