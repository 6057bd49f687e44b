// second_copy_ratio_vs_cp: median time of bringing the second backup folder up to date after a
// backup of a 1 GiB database, its whole way (a look at both folders, the room rule, temporary
// file, flush, comparison with the generation read again, check, rename, the day's time kept,
// thinning), divided by the median time of `cp GENERATION DST && sync DST` of the same file into
// the same folder, the two run in turn. second_copy_median_s and second_cp_median_s are the two
// medians. An optional argument gives the file size in MiB instead.
#include "archive/SecondFolder.h"
#include "core/Clock.h"
#include "lib/CopyBench.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cstdio>

#include <unistd.h>

namespace {

using bench::median;

constexpr int kRuns = 5;

class FixedClock final : public Clock {
public:
    QDateTime current = wallClock(QDate(2026, 12, 16), QTime(10, 0, 5));
    QDateTime now() const override { return current; }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;

    // Beside the benchmark, not in /tmp, which may be a RAM disk where flushing costs nothing.
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/second-bench-XXXXXX"));
    if (!work.isValid() || mebibytes <= 0) {
        std::fprintf(stderr, "bench_second: no work folder\n");
        return 1;
    }
    const qint64 needed = 4 * mebibytes * 1024 * 1024 + (256 << 20);
    if (QStorageInfo(work.path()).bytesAvailable() < needed) {
        std::fprintf(stderr, "bench_second: needs %lld MiB free in %s\n",
                     static_cast<long long>(needed >> 20), qPrintable(work.path()));
        return 1;
    }
    QDir(work.path()).mkpath(QStringLiteral("Backup/Archiv"));
    QDir(work.path()).mkpath(QStringLiteral("NAS"));
    Settings settings;
    settings.Filename = work.filePath(QStringLiteral("Daten/kestrelmontagen.mdb"));
    settings.TargetDir = work.filePath(QStringLiteral("Backup")) + QDir::separator();
    const QString second = work.filePath(QStringLiteral("NAS"));
    const QString generation =
        work.filePath(QStringLiteral("Backup/Archiv/kestrelmontagen_2026-12-16.mdb"));
    const QString cpTarget = work.filePath(QStringLiteral("NAS/cp-copy.mdb"));
    if (!bench::makeFile(generation, mebibytes, 42)) {
        std::fprintf(stderr, "bench_second: cannot write %s\n", qPrintable(generation));
        return 1;
    }

    bench::AcceptingCheck check;
    FixedClock clock;
    SecondFolder folder(settings, second, check, clock, nullptr);
    QList<double> copySeconds;
    QList<double> cpSeconds;
    QDateTime written = QDateTime(QDate(2026, 12, 16), QTime(10, 0, 3));
    for (int run = -1; run < kRuns; ++run) {
        // Each run a later backup of the day, which replaces the day's copy there.
        written = written.addSecs(3600);
        QFile file(generation);
        if (!file.open(QIODevice::ReadWrite) ||
            !file.setFileTime(written, QFileDevice::FileModificationTime)) {
            std::fprintf(stderr, "bench_second: cannot date %s\n", qPrintable(generation));
            return 1;
        }
        file.close();
        ::sync();
        QElapsedTimer timer;
        timer.start();
        const SecondFolder::Outcome outcome = folder.update(clock.current.date());
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (outcome.failure || outcome.copied.size() != 1) {
            std::fprintf(stderr, "bench_second: the copy failed: %s\n",
                         outcome.failure ? qPrintable(outcome.failure->message()) : "nothing copied");
            return 1;
        }
        ::sync();
        double baseline = 0;
        if (!bench::cpAndSync(generation, cpTarget, baseline))
            return 1;
        if (run >= 0) {
            copySeconds.append(seconds);
            cpSeconds.append(baseline);
        }
    }

    std::printf("second_copy_median_s: %.3f\n", median(copySeconds));
    std::printf("second_cp_median_s: %.3f\n", median(cpSeconds));
    std::printf("second_copy_ratio_vs_cp: %.3f\n", median(copySeconds) / median(cpSeconds));
    return 0;
}
