/*
 * Turns the backup log into a table of days and hours. buildHistoryGrid() first lays out both axes
 * and fills cells and tool tips to match, so the lists agree in size even when it returns early
 * with a note. It then goes through the jobs of the older log and after them the current one;
 * later jobs overwrite earlier ones, so this order decides what a cell shows.
 */
#include "archive/HistoryGrid.h"

#include "history/BackupLog.h"
#include "history/BackupLogReader.h"

namespace {

QTime windowTime(const QString& text)
{
    return QTime::fromString(text, QStringLiteral("HH:mm"));
}

// The full hours a backup is due at: from the first at or after `von` to the last at or
// before `bis`.
QList<int> windowHours(const QString& von, const QString& bis)
{
    const QTime start = windowTime(von);
    const QTime end = windowTime(bis);
    int first = 0;
    int last = 23;
    if (start.isValid() && end.isValid()) {
        // The start is rounded up and the end down: 08:30 to 17:45 gives the hours 9 to 17.
        first = start.hour() + (start.minute() > 0 ? 1 : 0);
        last = end.hour();
        // No full hour is left in a window such as 10:15 to 10:45 (11 > 10), nor in one past
        // midnight such as 22:00 to 06:00; both show the whole day.
        if (first > last) {
            first = 0;
            last = 23;
        }
    }
    QList<int> hours;
    for (int hour = first; hour <= last; ++hour)
        hours.append(hour);
    return hours;
}

} // namespace

HistoryGrid buildHistoryGrid(const BackupLog& log, const QDate& today, const QString& von,
                             const QString& bis)
{
    HistoryGrid grid;
    grid.hours = windowHours(von, bis);
    // Row 0 is today, the last row 13 days back.
    for (int back = 0; back < HistoryGrid::kDays; ++back)
        grid.days.append(today.addDays(-back));
    grid.cells.fill(QList<HistoryGrid::Cell>(grid.hours.size(), HistoryGrid::Cell::None),
                    grid.days.size());
    grid.toolTips.fill(QList<QString>(grid.hours.size()), grid.days.size());

    const LogReading older = readBackupLog(log.olderPath());
    const LogReading current = readBackupLog(log.path());
    // One missing log is normal, for instance before there is an older one; only when both are
    // missing is there nothing to show.
    if (current.state == LogReading::State::Missing && older.state == LogReading::State::Missing) {
        grid.note = QStringLiteral("Es gibt noch kein Backup-Protokoll, daher ist der Verlauf leer.");
        return grid;
    }
    // One damaged log is enough to leave the whole grid empty, even if the other could be read.
    if (current.state == LogReading::State::Damaged || older.state == LogReading::State::Damaged) {
        grid.note = QStringLiteral("Das Backup-Protokoll ist beschädigt oder nicht lesbar, daher "
                                   "ist der Verlauf leer.");
        return grid;
    }
    const int unreadable = older.unreadableLines + current.unreadableLines;
    if (unreadable > 0)
        grid.note = QStringLiteral("%1 Zeile(n) des Backup-Protokolls sind nicht lesbar und fehlen "
                                   "im Verlauf.")
                        .arg(unreadable);

    for (const LogReading* reading : {&older, &current}) {
        for (const LoggedJob& job : reading->jobs) {
            if (!isBackupJob(job))
                continue;
            // A scheduled job belongs to its hour even when it began a few seconds late.
            const int hour = job.slot ? job.slot->hour() : job.started.time().hour();
            // Jobs older than the rows or outside the window's hours have no cell and are skipped.
            const qsizetype row = grid.days.indexOf(job.started.date());
            const qsizetype column = grid.hours.indexOf(hour);
            if (row < 0 || column < 0)
                continue;
            // A job run here overwrites the cell, while a backedUpElsewhere entry fills it only if
            // it is still None and so cannot hide a failure.
            HistoryGrid::Cell& cell = grid.cells[row][column];
            // Another instance's backup of the hour speaks for itself where its line is here too.
            if (!job.backedUpElsewhere)
                cell = job.succeeded ? HistoryGrid::Cell::Succeeded : HistoryGrid::Cell::Failed;
            else if (cell == HistoryGrid::Cell::None)
                cell = HistoryGrid::Cell::Succeeded;
            const QString line = job.started.toString(QStringLiteral("HH:mm:ss ")) + job.kind +
                                 QStringLiteral(": ") +
                                 (job.succeeded ? QStringLiteral("erfolgreich") : job.error);
            QString& tip = grid.toolTips[row][column];
            // The cell keeps one outcome, the tool tip one line per job: a failure at 09:00 and a
            // success at 09:20 give a Succeeded cell with two lines.
            tip = tip.isEmpty() ? line : tip + QLatin1Char('\n') + line;
        }
    }
    return grid;
}
