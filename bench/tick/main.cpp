// tick_us: median CPU time of one scheduler tick (decision and status formatting), in µs.
#include "scheduler/BackupScheduler.h"

#include <QList>

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

namespace {

// Counts kernel plus user time of the calling thread, so time spent waiting while other threads
// run stays out of the result. Only the difference between two calls means anything.
double threadCpuMicroseconds()
{
#ifdef _WIN32
    FILETIME creation, exit, kernel, user;
    GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user);
    // A FILETIME is a 64-bit count of 100 ns units split into two halves, so ten units make one
    // microsecond: 25 units give 2.5.
    const auto ticks = [](const FILETIME& t) { return (quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return double(ticks(kernel) + ticks(user)) / 10.0;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
#endif
}

class SteppingClock final : public Clock {
public:
    QDateTime now() const override { return current; }
    QDateTime current;
};

// Keeps the status text alive so the formatting cannot be optimised away.
class SinkView final : public SchedulerView {
public:
    void setStatus(const QString& text, StatusColour colour) override
    {
        checksum += text.size() + quint32(colour);
    }
    void setLastBackupName(const QString& text) override { checksum += text.size(); }
    MaybeFailure bringUpSettingsWindow() override { return std::nullopt; }
    void processPendingEvents() override {}
    quint64 checksum = 0;
};

class NoBackup final : public BackupRunner {
public:
    // Returns a default result at once, so a tick that starts a backup is charged for its decision
    // and not for copying.
    SlotResult runBackup(const QTime&) override { return {}; }
};

class NoMessages final : public MessagePort {
public:
    void showMessage(const QString&, MessageIcon) override {}
    void showAndContinue(const QString&, MessageIcon) override {}
};

} // namespace

int main()
{
    Settings settings;
    settings.Filename = QStringLiteral("C:\\Kestrelmontagen\\kestrelmontagen.mdb");
    settings.TargetDir = QStringLiteral("C:\\Kestrelmontagen\\Backup\\");
    settings.Von = QStringLiteral("07:00");
    settings.Bis = QStringLiteral("18:00");
    settings.LastBackupName = QStringLiteral("C:\\Kestrelmontagen\\Backup\\kestrelmontagen_07_00.mdb");

    SteppingClock clock;
    SinkView view;
    NoBackup runner;
    NoMessages messages;
    BackupScheduler scheduler(settings, clock, view, runner, messages);

    // Batches of consecutive seconds through whole days, so every outcome is in the mix.
    constexpr int kBatches = 301;
    // One reading of the CPU clock covers 2000 ticks, which spreads its cost and coarseness
    // thinly. 301 batches of 2000 seconds are 602000 simulated seconds, from Monday 00:00 to
    // Sunday 23:13:20, just short of a week.
    constexpr int kTicksPerBatch = 2000;
    clock.current = wallClock(QDate(2025, 12, 15), QTime(0, 0));
    QList<double> perTick;
    perTick.reserve(kBatches);
    for (int batch = 0; batch < kBatches; ++batch) {
        const double start = threadCpuMicroseconds();
        for (int i = 0; i < kTicksPerBatch; ++i) {
            scheduler.tick();
            // Stepping the clock lies inside the timed span, so its small cost is part of the
            // reported figure.
            clock.current = clock.current.addSecs(1);
        }
        perTick.append((threadCpuMicroseconds() - start) / kTicksPerBatch);
    }
    std::sort(perTick.begin(), perTick.end());

    // Needs the sorted list; with 301 batches, index 150 has 150 values on either side, so a few
    // disturbed batches barely move it.
    std::printf("tick_us: %.3f\n", perTick.at(perTick.size() / 2));
    return view.checksum == 0 ? 1 : 0; // the ticks must have written something
}
