#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QTime>

class BackupLog;

// The backups of the last days at a glance: one row per day, newest first, one column per full
// hour of the backup window.
struct HistoryGrid {
    enum class Cell { None, Succeeded, Failed };

    QList<QDate> days;
    QList<int> hours;
    // cells[row][column] and the text shown over it (the failure of a red one).
    QList<QList<Cell>> cells;
    QList<QList<QString>> toolTips;
    // Why the grid is empty or incomplete; empty when the log was read whole.
    QString note;

    static constexpr int kDays = 14;
};

// Built from the log alone (BCK_Backup.1.log, then BCK_Backup.log): a cell shows the outcome of
// the last backup job, scheduled, manual, by the service or by a command, that ran in that hour;
// an hour that another instance had backed up counts as good. A missing or damaged log gives
// an empty grid and a note, never a failure. `von` and `bis` are the settings' window; where
// they are no times, the grid spans the whole day.
HistoryGrid buildHistoryGrid(const BackupLog& log, const QDate& today, const QString& von,
                             const QString& bis);
