#pragma once

#include "core/Failure.h"

#include <QDateTime>
#include <QString>

#include <functional>

class BackupLog;
class Clock;
class DatabaseFileCheck;
class Generations;
struct Settings;

// The way back from a backup: a copy of it anywhere, or the backup in place of the database.
// Both check the backup, then copy it through a temporary file that is compared with it before
// it takes its name, so a failure leaves the destination as it was; both go into the backup log,
// each with a kind of its own and the destination.
class Restore {
public:
    // The kinds of their lines in the backup log.
    static const QString kCopyKind;
    static const QString kReplaceKind;

    Restore(const Settings& settings, DatabaseFileCheck& check, const Clock& clock,
            const BackupLog* log, Generations& generations);

    // Copies `backup` to `destination`, replacing a file there. Not onto the database itself:
    // that is what replaceDatabase() is for.
    MaybeFailure copyTo(const QString& backup, const QString& destination);

    // Why `backup` cannot take the database's place now, above all because someone has the
    // database open; none when it can. The window asks this before it asks the user.
    MaybeFailure whyNotReplace(const QString& backup) const;

    // Puts `backup` in place of the database, only while no one has the database open. Where the
    // database's path is a link, the file it leads to is replaced and the link stays. The
    // database as it was is kept first as "<name>_vor_Wiederherstellung_JJJJ-MM-TT_HH_MM<ext>"
    // in the backup folder; `keptAs` gets that path (empty where there was no database).
    MaybeFailure replaceDatabase(const QString& backup, QString* keptAs = nullptr);

    // Removes what a restore that was stopped half-way left behind, once it has been left alone
    // for as long as a stale temporary file of a backup: its temporary file beside the database,
    // and a kept name that is still a second name of the live database and would change with
    // it. A restore and a backup call it before their own work.
    void removeLeftovers();

    // Whether a backup of the database is running now: the database is not replaced under it.
    void setBackupRunning(std::function<bool()> running) { m_backupRunning = std::move(running); }

    // The path the database would be kept under now.
    QString keptDatabasePath() const;

    // For tests: how hard links are made.
    using LinkMaker = std::function<MaybeFailure(const QString& existing, const QString& link)>;
    void setLinkMaker(LinkMaker linkMaker) { m_link = std::move(linkMaker); }

private:
    MaybeFailure copyProven(const QString& backup, const QString& destination);
    void log(const QString& kind, const QString& backup, const QString& destination,
             const MaybeFailure& outcome, const QString& note, const QDateTime& started,
             qint64 durationMs);

    const Settings& m_settings;
    DatabaseFileCheck& m_check;
    const Clock& m_clock;
    const BackupLog* m_log;
    Generations& m_generations;
    LinkMaker m_link;
    std::function<bool()> m_backupRunning;
};
