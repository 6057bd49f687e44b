#pragma once

#include "core/Failure.h"

#include <QDate>
#include <QString>

#include <functional>

class BackupLog;
class Clock;
class DatabaseFileCheck;
struct Settings;

// The daily generations in the folder Archiv inside the backup folder: after each good backup
// the day's file "<name>_JJJJ-MM-TT<ext>" becomes that backup, and older days are thinned out.
// Only files of exactly that form for the configured database are ever replaced or removed.
class Generations {
public:
    // Kept: the generations of the newest this many days that have one, and the newest
    // generation of each of the newest this many calendar months that have one...
    static constexpr int kDaysKept = 14;
    static constexpr int kMonthsKept = 12;
    // ...and, when space runs short, at least the newest of all.
    static constexpr int kNeverThinned = 3;
    // Free space a copy needs beyond its own size, for the file system's own records and for
    // what else writes to the disk meanwhile.
    static constexpr qint64 kSpaceMargin = qint64(64) << 20;

    using LinkMaker = std::function<MaybeFailure(const QString& existing, const QString& link)>;
    using FreeSpace = std::function<qint64(const QString& folder)>;

    // `log` gets a line for each generation removed to make room; it may be null.
    Generations(const Settings& settings, DatabaseFileCheck& check, const Clock& clock,
                const BackupLog* log);

    // After a good backup into `hourFile` on `day`: makes that file the day's generation, as a
    // hard link where the file system has them, otherwise as a proven copy, then thins out.
    // Either way the generation is replaced in one step and never left half-written.
    MaybeFailure recordBackup(const QString& hourFile, const QDate& day);

    // Removes the generations the rule above no longer keeps; today's own always stays, even
    // when a clock set back dates it before all others.
    void applyRetention(const QDate& today);

    // Before a copy of `bytes` into the backup folder: while its free space is less than that
    // plus kSpaceMargin, removes the oldest generation (never one of the newest kNeverThinned,
    // never one whose data another name still holds). If that is not enough, the copy fails as
    // it would have.
    void makeRoom(qint64 bytes);

    // For tests: how hard links are made, and how much space a folder has (negative: unknown).
    void setLinkMaker(LinkMaker linkMaker) { m_link = std::move(linkMaker); }
    void setFreeSpace(FreeSpace freeSpace) { m_freeSpace = std::move(freeSpace); }

private:
    struct Generation {
        QDate day;
        QString path;
    };
    // Newest first.
    QList<Generation> generations() const;
    MaybeFailure linkInPlace(const QString& hourFile, const QString& target);

    const Settings& m_settings;
    DatabaseFileCheck& m_check;
    const Clock& m_clock;
    const BackupLog* m_log;
    LinkMaker m_link;
    FreeSpace m_freeSpace;
};

// The rule of what stays, for any folder of generations: of the days that have one, those whose
// generation is kept as seen on `today`, newest first.
QList<QDate> keptGenerationDays(QList<QDate> days, const QDate& today);
