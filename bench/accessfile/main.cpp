// check_ms_nwind: median wall time of the structural check of nwind-jet3.mdb (3 MB, Jet 3), in
// ms, with the file in the page cache. check_ms_corpus_max: the same for every database of the
// access corpus, the slowest one's median (its name goes to standard error).
// check_ms_crafted_max: the same for the crafted files, each of which the check must refuse.
// An optional argument names another database to time instead.
#include "accessfile/AccessFileCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace
{

constexpr int kRuns = 51;
constexpr int kCorpusRuns = 11;

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median time of the check in ms, or nothing when its verdict is not the one expected.
std::optional<double> timeCheck(const QString& path, int runs, bool refused = false)
{
    QList<double> milliseconds;
    for (int run = -1; run < runs; ++run) { // run -1 fills the page cache and is not counted
        QElapsedTimer timer;
        timer.start();
        const MaybeFailure failure = checkAccessFile(path);
        const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        if (refused && !failure) {
            std::fprintf(stderr, "bench_accessfile: %s: accepted\n", qPrintable(path));
            return std::nullopt;
        }
        if (failure && !refused) {
            std::fprintf(stderr, "bench_accessfile: %s: %s\n", qPrintable(path),
                         qPrintable(failure->message()));
            return std::nullopt;
        }
        if (run >= 0)
            milliseconds.append(elapsed);
    }
    return median(milliseconds);
}

// Prints check_ms_<what>_max, the slowest file's median; false when a verdict was not the one
// expected.
bool printSlowest(const char* what, const QStringList& files, bool refused)
{
    double slowest = 0;
    QString slowestFile;
    for (const QString& file : files) {
        const std::optional<double> ms = timeCheck(file, kCorpusRuns, refused);
        if (!ms)
            return false;
        if (*ms > slowest) {
            slowest = *ms;
            slowestFile = file;
        }
    }
    std::fprintf(stderr, "bench_accessfile: slowest %s file: %s\n", what,
                 qPrintable(QDir(QStringLiteral(KMB_FIXTURES_DIR)).relativeFilePath(slowestFile)));
    std::printf("check_ms_%s_max: %.2f\n", what, slowest);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QDir fixtures(QStringLiteral(KMB_FIXTURES_DIR));
    if (argc > 1) {
        const std::optional<double> ms = timeCheck(QString::fromLocal8Bit(argv[1]), kRuns);
        if (!ms)
            return 1;
        std::printf("check_ms: %.2f\n", *ms);
        return 0;
    }

    const QString nwind = fixtures.filePath(QStringLiteral("nwind-jet3.mdb"));
    if (!QFile::exists(nwind)) {
        std::printf("check_ms_nwind: skipped (%s not found)\n", qPrintable(nwind));
    } else {
        const std::optional<double> ms = timeCheck(nwind, kRuns);
        if (!ms)
            return 1;
        std::printf("check_ms_nwind: %.2f\n", *ms);
        std::fflush(stdout);
    }

    QFile manifest(fixtures.filePath(QStringLiteral("access-corpus/MANIFEST.tsv")));
    if (!manifest.open(QIODevice::ReadOnly)) {
        std::printf("check_ms_corpus_max: skipped (%s not found)\n",
                    qPrintable(manifest.fileName()));
        return 0;
    }
    manifest.readLine(); // the column names
    QStringList corpus;
    while (!manifest.atEnd()) {
        const QString file =
            QString::fromUtf8(manifest.readLine()).section(QLatin1Char('\t'), 0, 0).trimmed();
        if (!file.isEmpty())
            corpus.append(fixtures.filePath(QStringLiteral("access-corpus/") + file));
    }
    if (!printSlowest("corpus", corpus, false))
        return 1;

    const QDir crafted(fixtures.filePath(QStringLiteral("crafted")));
    QStringList craftedFiles;
    for (const QString& file : crafted.entryList({QStringLiteral("*.mdb")}, QDir::Files))
        craftedFiles.append(crafted.filePath(file));
    if (craftedFiles.isEmpty()) {
        std::printf("check_ms_crafted_max: skipped (%s not found)\n", qPrintable(crafted.path()));
        return 0;
    }
    if (!printSlowest("crafted", craftedFiles, true))
        return 1;
    return 0;
}
