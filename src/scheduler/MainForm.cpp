#include "scheduler/MainForm.h"

MainForm::MainForm(const Settings& settings, const Clock& clock, SchedulerView& view, BackupRunner& runner,
                   MessagePort& messages, QObject* parent)
    : QObject(parent)
    , m_scheduler(settings, clock, view, runner, messages)
    , Timer1(this)
{
    setObjectName(QStringLiteral("frmMain"));
    Timer1.setObjectName(QStringLiteral("Timer1"));
    // A coarse timer may fire up to 5 % late and would skip seconds far more often.
    Timer1.setTimerType(Qt::PreciseTimer);
    Timer1.setInterval(1000);
    connect(&Timer1, &QTimer::timeout, this, [this] { m_scheduler.tick(); });
    Timer1.start();
}

MainForm::~MainForm()
{
    Timer1.stop();
}
