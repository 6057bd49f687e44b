// The test-open of nwind-jet3.mdb (create, open, close, release) through the helper process, as
// every backup makes it, against the same open by the ODBC session in this process, taken in
// turns in the same run; medians in ms:
//   odbc_open_in_process_ms      the session in this process (the baseline)
//   odbc_open_child_ms           through KM_Backup_odbc, its start included
//   odbc_open_child_overhead_ms  the difference: what the helper's process costs
#include "backup/ConnectionText.h"
#include "backup/HelperConnections.h"
#include "odbc32/OdbcSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRuns = 31;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(const QElapsedTimer& timer)
{
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

bool openInProcess(const QString& text)
{
    OdbcSession session;
    std::string bytes = text.toStdString();
    const bool opened = session.create().ok && session.open(bytes).ok;
    return session.close().ok && session.release().ok && opened;
}

bool openInChild(const QString& text)
{
    HelperConnections helper(QStringLiteral(KMB_PROGRAM_DIR), HelperConnections::ownBitnessProgram());
    const bool opened = !helper.create() && !helper.open(text);
    return !helper.close() && !helper.release() && opened;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QString database = QDir(QStringLiteral(KMB_FIXTURES_DIR)).filePath("nwind-jet3.mdb");
    if (!QFile::exists(database)) {
        std::fprintf(stderr, "bench_odbc_child: fixture missing: %s\n", qPrintable(database));
        return EXIT_FAILURE;
    }
    const QString text = connectionText(database, QString());

    QList<double> inProcess;
    QList<double> child;
    for (int run = -1; run < kRuns; ++run) { // run -1 fills the caches and is not counted
        QElapsedTimer timer;
        timer.start();
        if (!openInProcess(text)) {
            std::fprintf(stderr, "bench_odbc_child: the database does not open in this process "
                                 "(is the driver registered? scripts/setup)\n");
            return EXIT_FAILURE;
        }
        const double here = milliseconds(timer);
        timer.restart();
        if (!openInChild(text)) {
            std::fprintf(stderr, "bench_odbc_child: the database does not open through %s\n",
                         qPrintable(HelperConnections::ownBitnessProgram()));
            return EXIT_FAILURE;
        }
        const double there = milliseconds(timer);
        if (run >= 0) {
            inProcess.append(here);
            child.append(there);
        }
    }
    const double baseline = median(inProcess);
    const double throughChild = median(child);
    std::printf("odbc_open_in_process_ms: %.1f\n", baseline);
    std::printf("odbc_open_child_ms: %.1f\n", throughChild);
    std::printf("odbc_open_child_overhead_ms: %.1f\n", throughChild - baseline);
    return EXIT_SUCCESS;
}
