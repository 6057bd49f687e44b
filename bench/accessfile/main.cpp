// check_ms_nwind: median wall time of the structural check of nwind-jet3.mdb (3 MB, Jet 3), in
// ms, with the file in the page cache. An optional argument names another database to time.
#include "accessfile/AccessFileCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cstdio>

namespace
{

constexpr int kRuns = 51;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString path =
        argc > 1
            ? QString::fromLocal8Bit(argv[1])
            : QDir(QStringLiteral(KMB_FIXTURES_DIR)).filePath(QStringLiteral("nwind-jet3.mdb"));
    if (!QFile::exists(path)) {
        std::printf("check_ms_nwind: skipped (%s not found)\n", qPrintable(path));
        return 0;
    }
    QList<double> milliseconds;
    for (int run = -1; run < kRuns; ++run) { // run -1 fills the page cache and is not counted
        QElapsedTimer timer;
        timer.start();
        const MaybeFailure failure = checkAccessFile(path);
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (failure) {
            std::fprintf(stderr, "bench_accessfile: %s: %s\n", qPrintable(path),
                         qPrintable(failure->message()));
            return 1;
        }
        if (run >= 0)
            milliseconds.append(elapsed);
    }
    std::printf("%s: %.2f\n", argc > 1 ? "check_ms" : "check_ms_nwind", median(milliseconds));
    return 0;
}
