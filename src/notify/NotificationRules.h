#pragma once

#include "notify/MailMessage.h"
#include "notify/NotificationState.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>

#include <optional>

struct BackupOutcome;
struct Settings;

// What every notice tells besides its news, so that the reader knows where to look.
struct MailFacts {
    QString database;    // Filename
    QString targetDir;
    QString computer;    // the computer that sends
    QStringList logLines; // the header and the last lines of BCK_Backup.log
};

// The facts for the settings of the run, with the last lines of the log at `logPath` (none
// where empty) and this computer's name.
MailFacts mailFacts(const Settings& settings, const QString& logPath);

// After a backup job: the mails it calls for, with `state` brought up to date. The first failed
// scheduled backup of a run is told at once, then once a day while the run lasts; the first good
// backup after a told failure or told hours without a backup is told too. A manual backup that
// fails is the user's own news and tells nobody.
QList<MailContent> mailsAfterBackup(const BackupOutcome& outcome, const QDateTime& now,
                                    const MailFacts& facts, NotificationState& state);

// The full hours of the window [start, end] that have passed whole after `since` up to `now`,
// counted no further than `enough`.
int missedWindowHours(const QDateTime& since, const QDateTime& now, const QTime& start,
                      const QTime& end, int enough);

// The mail for `hours` or more full hours of the window without a good backup since
// `lastGoodBackup` (invalid: none known, counted from state.watchedSince), once for each such gap.
std::optional<MailContent> mailForMissingBackups(const QDateTime& lastGoodBackup,
                                                 const QDateTime& now, const QTime& start,
                                                 const QTime& end, int hours,
                                                 const MailFacts& facts, NotificationState& state);

// The mail that "Test-E-Mail senden" sends.
MailContent testMail(const MailFacts& facts, int hours, const QDateTime& now);

// The name of the database as a subject shows it.
QString databaseName(const QString& filename);
