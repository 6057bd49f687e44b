// generation_ms: median time to make the day's generation in Archiv right after the backup of a
// 1 GiB database, thinning included (a hard link where the file system has them).
// restore_ratio_vs_cp: median time of putting a 1 GiB backup in place of the database, its whole
// way (the checks that no one has it open, keeping the database as it was, temporary file,
// flush, comparison, check, rename), divided by the median time of `cp BACKUP DB && sync DB`
// into the same folder, the two run in turn. restore_kept_by_copy_ratio_vs_cp: the same where
// the database must be kept by a copy (backup folder on another file system).
// An optional argument gives the file size in MiB instead.
#include "archive/Generations.h"
#include "archive/Restore.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "core/Clock.h"
#include "core/SystemError.h"
#include "lib/CopyBench.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

using bench::AcceptingCheck;
using bench::cpAndSync;
using bench::makeFile;
using bench::median;

constexpr int kRuns = 5;

class SteppingClock final : public Clock {
public:
    QDateTime current = wallClock(QDate(2026, 12, 1), QTime(10, 0, 0));
    QDateTime now() const override { return current; }
};

void settle()
{
    ::sync();
}

int fail(const char* what, const MaybeFailure& failure)
{
    std::fprintf(stderr, "bench_archive: %s: %s\n", what, failure ? qPrintable(failure->message()) : "");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;

    // Beside the benchmark, not in /tmp, which may be a RAM disk where flushing costs nothing.
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/archive-bench-XXXXXX"));
    if (!work.isValid() || mebibytes <= 0) {
        std::fprintf(stderr, "bench_archive: no work folder\n");
        return 1;
    }
    const qint64 needed = 5 * mebibytes * 1024 * 1024 + (256 << 20);
    if (QStorageInfo(work.path()).bytesAvailable() < needed) {
        std::fprintf(stderr, "bench_archive: needs %lld MiB free in %s\n",
                     static_cast<long long>(needed >> 20), qPrintable(work.path()));
        return 1;
    }
    QDir(work.path()).mkpath(QStringLiteral("Daten"));
    QDir(work.path()).mkpath(QStringLiteral("Backup"));
    Settings settings;
    settings.Filename = work.filePath(QStringLiteral("Daten/kestrelmontagen.mdb"));
    settings.TargetDir = work.filePath(QStringLiteral("Backup")) + QDir::separator();
    const QString hourFile = work.filePath(QStringLiteral("Backup/kestrelmontagen_10_00.mdb"));
    const QString cpTarget = work.filePath(QStringLiteral("Daten/cp-copy.mdb"));
    if (!makeFile(settings.Filename, mebibytes, 42)) {
        std::fprintf(stderr, "bench_archive: cannot write %s\n", qPrintable(settings.Filename));
        return 1;
    }

    AcceptingCheck check;
    SteppingClock clock;
    Generations generations(settings, check, clock, nullptr);
    Restore restore(settings, check, clock, nullptr, generations);

    // The generation of each day, right after that day's backup.
    QList<double> generationMs;
    for (int run = -1; run < kRuns; ++run) {
        if (const MaybeFailure failure = copyFileReplacing(settings.Filename, hourFile))
            return fail("backup", failure);
        settle();
        clock.current = clock.current.addDays(1);
        QElapsedTimer timer;
        timer.start();
        if (const MaybeFailure failure = generations.recordBackup(hourFile, clock.current.date()))
            return fail("generation", failure);
        if (run >= 0)
            generationMs.append(timer.nsecsElapsed() / 1e6);
    }

    // Restores, each in place of the database the one before left, against cp of the same file.
    const auto measureRestore = [&](QList<double>& restoreSeconds, QList<double>& cpSeconds) -> bool {
        for (int run = -1; run < kRuns; ++run) {
            settle();
            clock.current = clock.current.addSecs(60);
            QElapsedTimer timer;
            timer.start();
            if (const MaybeFailure failure = restore.replaceDatabase(hourFile)) {
                fail("restore", failure);
                return false;
            }
            const double seconds = timer.nsecsElapsed() / 1e9;
            settle();
            double baseline = 0;
            if (!cpAndSync(hourFile, cpTarget, baseline))
                return false;
            if (run >= 0) {
                restoreSeconds.append(seconds);
                cpSeconds.append(baseline);
            }
            // The kept databases would fill the disk.
            for (const QString& name : QDir(work.filePath(QStringLiteral("Backup")))
                                           .entryList({QStringLiteral("*_vor_Wiederherstellung_*")}))
                QFile::remove(work.filePath(QStringLiteral("Backup/") + name));
        }
        return true;
    };
    QList<double> linkedRestore, linkedCp, copiedRestore, copiedCp;
    if (!measureRestore(linkedRestore, linkedCp))
        return 1;
    restore.setLinkMaker([](const QString&, const QString&) { return windowsFailure(WindowsError::NotSameDevice); });
    if (!measureRestore(copiedRestore, copiedCp))
        return 1;

    std::printf("generation_ms: %.3f\n", median(generationMs));
    std::printf("restore_median_s: %.3f\n", median(linkedRestore));
    std::printf("restore_cp_median_s: %.3f\n", median(linkedCp));
    std::printf("restore_ratio_vs_cp: %.3f\n", median(linkedRestore) / median(linkedCp));
    std::printf("restore_kept_by_copy_ratio_vs_cp: %.3f\n", median(copiedRestore) / median(copiedCp));
    return 0;
}
