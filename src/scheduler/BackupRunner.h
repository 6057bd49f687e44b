#pragma once

#include <QString>
#include <QTime>

// How a scheduled backup ended: `error` is "" on success, otherwise the text to show. When
// another instance had backed up the hour, `backedUpElsewhere` says so and no error is shown.
struct SlotResult {
    SlotResult(QString errorText = {}) : error(std::move(errorText)) {}

    QString error;
    QString backedUpElsewhere;
};

// Runs one backup for the full hour `slot` (its hour and minute name the backup file).
class BackupRunner {
public:
    virtual ~BackupRunner() = default;
    virtual SlotResult runBackup(const QTime& slot) = 0;
};
