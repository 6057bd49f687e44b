/*
 * Runs the external `mdb-tables` and `mdb-export` programs on one file and joins their output into
 * one byte string, so that two readings can be compared for equality. The table list comes first,
 * since it decides which exports are started. A failed listing ends the reading, while a failed
 * export only clears `complete`.
 */
#include "MdbToolsOracle.h"

#include <QList>
#include <QProcess>
#include <QStandardPaths>

#include <memory>

namespace
{

// A damaged file can send a reader into a loop: a program that takes this long has failed.
constexpr int kTimeoutMs = 20000;
// Exports run side by side; each is short and mostly waits for its start.
constexpr int kAtOnce = 4;

bool finishedWell(QProcess& process)
{
    // Also false when the program could not be started.
    if (!process.waitForFinished(kTimeoutMs)) {
        process.kill();
        // Reaps the killed program, so that no QProcess is destroyed while still running.
        process.waitForFinished();
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

QString mdbToolsMissing()
{
    for (const char* program : {"mdb-tables", "mdb-export"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return QStringLiteral("%1 not found (package mdbtools)").arg(QLatin1String(program));
    }
    return {};
}

MdbToolsReading readWithMdbTools(const QString& path)
{
    MdbToolsReading reading;
    QProcess tables;
    // `-1` puts each name on its own line, which the split below relies on.
    tables.start(QStringLiteral("mdb-tables"), {QStringLiteral("-1"), QStringLiteral("-S"), path});
    if (!finishedWell(tables))
        return reading;
    const QList<QByteArray> names = tables.readAllStandardOutput().split('\n');
    bool complete = true;
    QList<QByteArray> wanted;
    for (const QByteArray& name : names) {
        if (!name.isEmpty())
            wanted.append(name);
    }
    // Ten tables run as batches starting at 0, 4 and 8, the last with two exports.
    for (qsizetype first = 0; first < wanted.size(); first += kAtOnce) {
        std::vector<std::unique_ptr<QProcess>> running;
        for (qsizetype i = first; i < qMin(first + kAtOnce, wanted.size()); ++i) {
            running.push_back(std::make_unique<QProcess>());
            running.back()->start(QStringLiteral("mdb-export"),
                                  {path, QString::fromUtf8(wanted[i])});
        }
        // Collected in listing order, whichever export ends first; otherwise equal files could
        // give different bytes.
        for (size_t i = 0; i < running.size(); ++i) {
            const bool ok = finishedWell(*running[i]);
            complete = complete && ok;
            reading.exports += "== " + wanted[first + qsizetype(i)] + '\n';
            reading.exports += running[i]->readAllStandardOutput();
        }
    }
    reading.complete = complete;
    return reading;
}
