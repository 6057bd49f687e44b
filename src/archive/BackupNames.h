#pragma once

#include "settings/Settings.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <optional>

inline const QString kArchiveFolderName = QStringLiteral("Archiv");

// The names every backup of one database carries, derived from its file name the way the backup
// job names its copies: the base name and extension of the last path component, ".bck" where the
// name has no dot.
class BackupNames {
public:
    explicit BackupNames(const Settings& settings);

    QString baseName() const { return m_base; }
    QString extension() const { return m_extension; }
    // Where the hour files go, and the folder Archiv inside it.
    QString backupFolder() const { return m_folder; }
    QString archiveFolder() const;

    // "<name>_JJJJ-MM-TT<ext>" in Archiv: the day's newest good backup.
    QString generationPath(const QDate& day) const;
    // The day of a generation's file name, or none for any other name.
    std::optional<QDate> generationDay(const QString& fileName) const;
    // "<name>_HH_MM<ext>": the copy of one hour.
    std::optional<QTime> hourOf(const QString& fileName) const;
    // "<name>_vor_Wiederherstellung_JJJJ-MM-TT_HH_MM<ext>": the database as it was before a
    // restore replaced it.
    QString keptDatabasePath(const QDateTime& when) const;
    bool isKeptDatabase(const QString& fileName) const { return keptDatabaseTime(fileName).has_value(); }
    // The minute a kept database's name gives, or none for any other name.
    std::optional<QDateTime> keptDatabaseTime(const QString& fileName) const;

private:
    QString m_base;
    QString m_extension;
    QString m_folder;
};
