#pragma once

#include <QString>

// The one settings record of the run. Every part reads and changes its fields directly.
struct Settings {
    QString Filename;       // full path of the database file to back up
    QString TargetDir;      // backup folder; ends in the separator after every save
    QString Von;            // start of the daily window, such as "07:00"
    QString Bis;            // end of the daily window
    QString LastBackupName; // last backup file written in this run; never stored
};
