#pragma once

#include "backup/BackgroundWork.h"
#include "backup/FileCopy.h"

#include <QString>
#include <QTime>

#include <functional>
#include <optional>

class Clock;
class DatabaseConnections;
class DatabaseFileCheck;
class LastBackupField;
class PasswordSource;
struct Settings;

// The parts of the database's name that every backup of it carries: the base name and the
// extension of the last path component, ".bck" where that has no dot.
struct BackupNameParts {
    QString baseName;
    QString extension;
};
BackupNameParts backupNameParts(const QString& databasePath);

// One backup of the database file: prove that the database is whole and opens (without a
// password, then with the database password), then copy it into the backup folder under a name
// that carries the hour and minute of the run, and prove the copy before it replaces the last.
// The file is checked before any driver sees it; a driver that gives no answer ends the check
// at once. The check of the file and the copy run through `work`; the job reads the database and
// backup folder once at its start, so a save of the settings meanwhile changes nothing half-way.
class BackupJob {
public:
    // `copyWaits` gives the pauses and waits of the copy; its judgement and notices are the job's.
    BackupJob(Settings& settings, DatabaseConnections& connections, DatabaseFileCheck& fileCheck,
              PasswordSource& passwords, LastBackupField& lastBackupField, const Clock& clock,
              BackgroundWork& work = workInPlace(), CopyOptions copyWaits = {});

    // "" on success, otherwise "Fehler: <description> in Zeile <step>". With a slot, the backup
    // file is named for the slot's hour and minute; without, for the time of the naming step.
    QString RunBackup(std::optional<QTime> slot = std::nullopt);

    // Runs before the copy with the database's size, so that older backups can make room for it.
    void setBeforeCopy(std::function<void(qint64 bytes)> beforeCopy)
    {
        m_beforeCopy = std::move(beforeCopy);
    }

private:
    Settings& m_settings;
    DatabaseConnections& m_connections;
    DatabaseFileCheck& m_fileCheck;
    PasswordSource& m_passwords;
    LastBackupField& m_lastBackupField;
    const Clock& m_clock;
    std::function<void(qint64 bytes)> m_beforeCopy;
    BackgroundWork& m_work;
    CopyOptions m_copyWaits;
};
