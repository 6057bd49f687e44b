#pragma once

#include <QString>
#include <QTime>

// Runs one backup for the full hour `slot` (its hour and minute name the backup file); returns
// "" on success, otherwise the error text to show.
class BackupRunner {
public:
    virtual ~BackupRunner() = default;
    virtual QString runBackup(const QTime& slot) = 0;
};
