#pragma once

#include <QString>

// What the backup job needs of the settings window: its last-backup field emptied when the
// database cannot be opened. The window is loaded first if it is closed.
class LastBackupField {
public:
    virtual ~LastBackupField() = default;
    virtual void setLastBackupName(const QString& text) = 0;
};
