// copy_ratio_vs_cp: median time of the backup copy of a 1 GiB file, its whole way into the slot
// (unnamed temporary file, flush, comparison with the source read again while every page is
// judged, rename), divided by
// the median time of `cp SRC DST && sync DST` on the same file into the same folder, the two
// run in turn. copy_peak_rss_mib: peak resident memory during the copy.
// An optional argument gives the file size in MiB instead.
#include "accessfile/AccessPageJudge.h"
#include "backup/FileCopy.h"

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

constexpr int kRuns = 5;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A database to copy: the Jet 3 fixture's header, then its other pages over and over, so that
// the judgement of every page during the comparison has pages to judge; random bytes where the
// fixture is missing.
bool makeSource(const QString& path, qint64 mebibytes)
{
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(42);
    QFile fixture(QStringLiteral(KMB_FIXTURES_DIR "/nwind-jet3.mdb"));
    const QByteArray database = fixture.open(QIODevice::ReadOnly) ? fixture.readAll() : QByteArray();
    constexpr qsizetype kPage = 2048;
    qsizetype nextPage = 0;
    const auto fillFromDatabase = [&] {
        for (qsizetype at = 0; at < block.size(); at += kPage) {
            block.replace(at, kPage, database.mid(nextPage * kPage, kPage));
            nextPage = nextPage + 1 < database.size() / kPage ? nextPage + 1 : 1;
        }
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (qint64 i = 0; ok && i < mebibytes; ++i) {
        if (database.size() >= 2 * kPage)
            fillFromDatabase();
        else
            generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        ok = ::write(fd, block.constData(), block.size()) == block.size();
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Peak resident memory since the last reset, in MiB (VmHWM).
double peakRssMib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toDouble() / 1024.0;
    }
    return -1;
}

// Lets the peak measure the copy alone, not the making of the source file.
void resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

// Nothing of one run's writing may still be under way when the next starts.
void settle()
{
    ::sync();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mebibytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;

    // Beside the benchmark, not in /tmp, which may be a RAM disk where flushing costs nothing.
    QTemporaryDir work(QCoreApplication::applicationDirPath() +
                       QStringLiteral("/copy-bench-XXXXXX"));
    if (!work.isValid() || mebibytes <= 0) {
        std::fprintf(stderr, "bench_copy: no work folder\n");
        return 1;
    }
    const qint64 needed = 3 * mebibytes * 1024 * 1024 + (256 << 20);
    if (QStorageInfo(work.path()).bytesAvailable() < needed) {
        std::fprintf(stderr, "bench_copy: needs %lld MiB free in %s\n",
                     static_cast<long long>(needed >> 20), qPrintable(work.path()));
        return 1;
    }
    const QString source = work.filePath(QStringLiteral("kestrelmontagen.mdb"));
    const QString slot = work.filePath(QStringLiteral("kestrelmontagen_07_00.mdb"));
    const QString cpTarget = work.filePath(QStringLiteral("cp-copy.mdb"));
    if (!makeSource(source, mebibytes)) {
        std::fprintf(stderr, "bench_copy: cannot write %s\n", qPrintable(source));
        return 1;
    }

    QList<double> jobSeconds;
    QList<double> cpSeconds;
    double peak = 0;
    // From the second run on both replace the file of the run before, as a backup replaces
    // yesterday's: cp by truncating it, the job by renaming over it.
    for (int run = -1; run < kRuns; ++run) { // run -1 warms up and is not counted
        settle();

        resetPeakRss();
        QElapsedTimer timer;
        timer.start();
        // The judgement of every page rides on the comparison, as in a backup.
        AccessPageJudge judge;
        CopyOptions options;
        options.compared = [&judge](qint64 offset, const char* data, qint64 length) {
            if (offset == 0)
                judge.restart();
            judge.feed(data, length);
        };
        if (const MaybeFailure failure = copyFileReplacing(source, slot, options)) {
            std::fprintf(stderr, "bench_copy: %s\n", qPrintable(failure->message()));
            return 1;
        }
        const double job = timer.nsecsElapsed() / 1e9;
        if (const MaybeFailure judged = judge.finish())
            std::fprintf(stderr, "bench_copy: the pages were judged damaged: %s\n",
                         qPrintable(judged->message()));
        peak = std::max(peak, peakRssMib());
        settle();

        QProcess cp;
        timer.start();
        cp.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("cp \"$0\" \"$1\" && sync \"$1\""), source,
                  cpTarget});
        if (!cp.waitForFinished(-1) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode()) {
            std::fprintf(stderr, "bench_copy: cp failed: %s\n",
                         cp.readAllStandardError().constData());
            return 1;
        }
        const double baseline = timer.nsecsElapsed() / 1e9;

        if (run >= 0) {
            jobSeconds.append(job);
            cpSeconds.append(baseline);
        }
    }

    std::printf("copy_job_median_s: %.3f\n", median(jobSeconds));
    std::printf("copy_cp_median_s: %.3f\n", median(cpSeconds));
    std::printf("copy_ratio_vs_cp: %.3f\n", median(jobSeconds) / median(cpSeconds));
    std::printf("copy_peak_rss_mib: %.1f\n", peak);
    return 0;
}
