#pragma once

#include "archive/Generations.h"
#include "core/Failure.h"
#include "settings/Settings.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class BackupLog;
class Clock;
class DatabaseFileCheck;

// The kinds of the log lines about the second folder: a copy made or failed, and the weekly read.
inline const QString kSecondFolderKind = QStringLiteral("Zweitziel");
inline const QString kSecondFolderCheckKind = QStringLiteral("Zweitziel geprüft");

// Whether the second folder `secondFolder` is there, as a whole path to a folder; where not, why.
MaybeFailure secondFolderThere(const QString& secondFolder);
// "<Zweitziel>/<name>/Archiv", where the second folder keeps the generations of the database.
QString secondArchiveFolder(const Settings& settings, const QString& secondFolder);

// The second backup folder ("Zweitziel" in BCK_Erweitert.ini): a copy of the daily generations
// away from the backup folder's disk, on a NAS, a USB disk or in a folder a cloud client syncs.
// It holds "<Zweitziel>/<name>/Archiv/<name>_JJJJ-MM-TT<ext>", the names of Archiv, and nothing
// else of ours: no hour files. Only the folder "<name>" and what is inside it are ever made;
// a second folder that is not there (a USB disk unplugged) stays away.
class SecondFolder {
public:
    // Modification times closer than this count as the same: FAT keeps them to two seconds.
    static constexpr qint64 kSameTimeMs = 2000;
    static constexpr int kCheckEveryDays = 7;

    struct Outcome {
        MaybeFailure failure;  // the first reason why the folder is not as it should be
        QList<QDate> copied;   // the days copied there, in that order
        int damaged = 0;       // copies the weekly read found wanting
        bool verified = false; // the weekly read went through every copy
    };

    SecondFolder(const Settings& settings, const QString& secondFolder, DatabaseFileCheck& check,
                 const Clock& clock, const BackupLog* log);
    // Its generations' rules hold its own settings.
    SecondFolder(const SecondFolder&) = delete;
    SecondFolder& operator=(const SecondFolder&) = delete;

    // "<Zweitziel>/<name>" and the Archiv inside it.
    QString folder() const;
    QString archiveFolder() const;

    // Brings the second folder up to date with Archiv in the backup folder, as seen on `today`:
    // each generation there that the rule of what stays keeps and that is missing in the second
    // folder or older there follows, oldest first, proven like a backup (temporary file,
    // comparison, the file check, one rename) and with its modification time. Before each copy
    // the free-space rule makes room there; afterwards the rule of what stays thins it out. A
    // copy made after its day is logged (kind "Zweitziel"), so is every failure.
    Outcome update(const QDate& today);

    // The weekly read: every copy in the second folder is read back and checked; where Archiv
    // still holds the backup it was made from, it must also have the same bytes. One that fails
    // is logged and made again from that backup where there is one. Ends with a line of kind
    // "Zweitziel geprüft".
    Outcome verify();

    // Whether the weekly read is due at `now`: the log's last line of kind "Zweitziel geprüft",
    // or `lastVerified` where that is later, lies kCheckEveryDays or more back.
    bool verifyDue(const QDateTime& now, const std::optional<QDateTime>& lastVerified) const;

    // Called at every step and every few megabytes: a sign of life for whoever watches a hung
    // network folder. `stop` is asked between two files; true ends the work early.
    void setAlive(std::function<void()> alive) { m_alive = std::move(alive); }
    void setStop(std::function<bool()> stop) { m_stop = std::move(stop); }
    // For tests: how much space the second folder has (negative: unknown).
    void setFreeSpace(Generations::FreeSpace freeSpace);

private:
    struct Copy {
        QDate day;
        QString path;
        QDateTime modified;
        qint64 size = 0;
    };
    static QList<Copy> copiesIn(const Settings& settings);
    MaybeFailure reachable() const;
    // The generations in the backup folder and the copies in the second folder, oldest first,
    // where the second folder can be reached; otherwise the failure, logged.
    MaybeFailure lookAtBothSides(QList<Copy>& originals, QList<Copy>& there) const;
    // `rejected`, where given, tells whether the file check turned the copy down.
    MaybeFailure copyOne(const Copy& original, const QString& target, bool* rejected = nullptr);
    void logLine(const QString& kind, const QString& path, qint64 size, const MaybeFailure& failure,
                 const QDateTime& started) const;
    void alive() const;

    Settings m_settings;       // the backup folder's
    Settings m_secondSettings; // the same names, with "<Zweitziel>/<name>" as the backup folder
    QString m_secondFolder;
    DatabaseFileCheck& m_check;
    const Clock& m_clock;
    const BackupLog* m_log;
    Generations m_generations; // those in the second folder
    std::function<void()> m_alive;
    std::function<bool()> m_stop;
};
