// A second writer of one backup log: waits for a line on its input, so that two of them start
// together, then appends its numbered lines, each as one backup job. After each line it looks
// at BCK_Backup.1.log, since a later rotation would hide an older log lost meanwhile.
#include "history/BackupLog.h"

#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const int writer = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    const qint64 rotateAt = std::atoll(argv[4]);
    const BackupLog log(folder, rotateAt);
    std::getchar();
    for (int line = 0; line < lines; ++line) {
        BackupLogEntry entry;
        entry.started = QDateTime(QDate(2026, 12, 16), QTime(10, 0));
        entry.error = QStringLiteral("Fehler: Schreiber %1 Zeile %2").arg(writer).arg(line);
        if (const MaybeFailure failure = log.append(entry)) {
            std::fprintf(stderr, "%s\n", qPrintable(failure->message()));
            return 1;
        }
        // Only a full log is ever moved there; anything smaller replaced the older log.
        const QFileInfo older(log.olderPath());
        if (older.exists() && older.size() < rotateAt) {
            std::fprintf(stderr, "BCK_Backup.1.log has %lld bytes\n", older.size());
            return 1;
        }
    }
    return 0;
}
