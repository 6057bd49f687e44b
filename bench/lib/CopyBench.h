#pragma once

// What the benchmarks of a copy against `cp && sync` share: random files to copy, a check that
// takes them, the baseline and the median.
#include "backup/DatabaseFileCheck.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace bench {

// Random bytes are no Access file: the benchmark measures the copying, not the check.
class AcceptingCheck final : public DatabaseFileCheck {
public:
    MaybeFailure checkFile(const QString&) override { return std::nullopt; }
    MaybeFailure checkOpenFile(qintptr) override { return std::nullopt; }
};

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `mebibytes` of random bytes, on the disk when it returns.
inline bool makeFile(const QString& path, qint64 mebibytes, quint32 seed)
{
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (qint64 i = 0; ok && i < mebibytes; ++i) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        ok = ::write(fd, block.constData(), block.size()) == block.size();
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The baseline: `cp FROM TO && sync TO`, timed as a whole.
inline bool cpAndSync(const QString& from, const QString& to, double& seconds)
{
    QProcess cp;
    QElapsedTimer timer;
    timer.start();
    cp.start(QStringLiteral("sh"),
             {QStringLiteral("-c"), QStringLiteral("cp \"$0\" \"$1\" && sync \"$1\""), from, to});
    if (!cp.waitForFinished(-1) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode()) {
        std::fprintf(stderr, "cp failed: %s\n", cp.readAllStandardError().constData());
        return false;
    }
    seconds = timer.nsecsElapsed() / 1e9;
    return true;
}

} // namespace bench
