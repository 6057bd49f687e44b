#include "notify/NotificationRules.h"

#include "core/Clock.h"
#include "history/BackupLogReader.h"
#include "service/BackupService.h"
#include "settings/Settings.h"

#include <QDir>
#include <QSysInfo>

namespace {

constexpr qint64 kReminderSeconds = 24 * 60 * 60;
constexpr int kLogLinesInMail = 10;
constexpr int kCountHoursUpTo = 100000;
const QString kNoneKnown = QStringLiteral("-");

QString at(const QDateTime& time)
{
    return QStringLiteral("%1 Uhr am %2")
        .arg(time.toString(QStringLiteral("HH:mm")), time.toString(QStringLiteral("dd.MM.yyyy")));
}

QString hoursText(int hours)
{
    return hours == 1 ? QStringLiteral("1 volle Stunde") : QStringLiteral("%1 volle Stunden").arg(hours);
}

QString footer(const MailFacts& facts)
{
    QString text = QStringLiteral("\nRechner: %1\nBackup-Ordner: %2\n").arg(facts.computer, facts.targetDir);
    text += QStringLiteral("\nDie letzten Zeilen des Backup-Protokolls (BCK_Backup.log):\n\n");
    text += facts.logLines.isEmpty() ? QStringLiteral("(Das Backup-Protokoll fehlt oder ist nicht lesbar.)")
                                     : facts.logLines.join(QLatin1Char('\n'));
    return text + QStringLiteral("\n\n-- \nKM_Backup\n");
}

MailContent mail(const QString& subject, const QString& body, const QDateTime& now)
{
    MailContent content;
    content.subject = QStringLiteral("KM_Backup: ") + subject;
    content.body = body;
    content.created = now;
    return content;
}

QString failuresText(int failures)
{
    return failures == 1 ? QStringLiteral("1 fehlgeschlagenes geplantes Backup")
                         : QStringLiteral("%1 fehlgeschlagene geplante Backups").arg(failures);
}

} // namespace

MailFacts mailFacts(const Settings& settings, const QString& logPath)
{
    MailFacts facts;
    facts.database = QDir::toNativeSeparators(settings.Filename);
    facts.targetDir = QDir::toNativeSeparators(settings.TargetDir);
    facts.computer = QSysInfo::machineHostName();
    if (!logPath.isEmpty())
        facts.logLines = lastLogLines(logPath, kLogLinesInMail);
    return facts;
}

QString databaseName(const QString& filename)
{
    // Either separator: the settings may come from the other system.
    const qsizetype cut = qMax(filename.lastIndexOf(u'/'), filename.lastIndexOf(u'\\'));
    const QString name = filename.mid(cut + 1);
    return name.isEmpty() ? QStringLiteral("(keine Datenbank eingestellt)") : name;
}

QList<MailContent> mailsAfterBackup(const BackupOutcome& outcome, const QDateTime& now,
                                    const MailFacts& facts, NotificationState& state)
{
    const QString name = databaseName(facts.database);
    QList<MailContent> mails;
    if (outcome.succeeded()) {
        if (state.alarmed()) {
            QString before;
            if (state.failingSince.isValid())
                before = QStringLiteral("Zuvor waren die Backups seit %1 fehlgeschlagen (%2).")
                             .arg(at(state.failingSince), failuresText(state.failures));
            else if (state.missingToldAfter == kNoneKnown)
                before = QStringLiteral("Zuvor war seit Beginn der Überwachung kein Backup gelungen.");
            else
                before = QStringLiteral("Zuvor war seit %1 kein Backup gelungen.")
                             .arg(at(state.lastGoodBackup));
            mails.append(mail(QStringLiteral("Backup von %1 funktioniert wieder").arg(name),
                              QStringLiteral("Das Backup der Datenbank\n%1\nvon %2 ist gelungen:\n%3\n\n%4\n")
                                      .arg(facts.database, at(outcome.when()), outcome.backupPath, before) +
                                  footer(facts),
                              now));
        }
        state.failingSince = QDateTime();
        state.lastFailureMail = QDateTime();
        state.failures = 0;
        state.missingToldAfter.clear();
        state.lastGoodBackup = outcome.when();
        return mails;
    }
    if (!outcome.slot)
        return mails;

    if (!state.failingSince.isValid()) {
        state.failingSince = outcome.when();
        state.lastFailureMail = now;
        state.failures = 1;
        mails.append(mail(
            QStringLiteral("Backup von %1 fehlgeschlagen").arg(name),
            QStringLiteral("Das geplante Backup der Datenbank\n%1\nvon %2 ist fehlgeschlagen:\n\n%3\n\n"
                           "Solange die Backups fehlschlagen, folgt einmal am Tag eine Erinnerung. "
                           "Sobald wieder ein Backup gelingt, kommt eine Nachricht.\n")
                    .arg(facts.database, at(outcome.when()), outcome.error) +
                footer(facts),
            now));
        return mails;
    }
    ++state.failures;
    if (!state.lastFailureMail.isValid() || state.lastFailureMail.secsTo(now) >= kReminderSeconds) {
        state.lastFailureMail = now;
        mails.append(mail(
            QStringLiteral("Backup von %1 schlägt weiterhin fehl").arg(name),
            QStringLiteral("Die Backups der Datenbank\n%1\nschlagen seit %2 fehl (bisher %3).\n\n"
                           "Zuletzt um %4:\n\n%5\n\n"
                           "Solange die Backups fehlschlagen, folgt einmal am Tag eine Erinnerung. "
                           "Sobald wieder ein Backup gelingt, kommt eine Nachricht.\n")
                    .arg(facts.database, at(state.failingSince), failuresText(state.failures),
                         at(outcome.when()), outcome.error) +
                footer(facts),
            now));
    }
    return mails;
}

int missedWindowHours(const QDateTime& since, const QDateTime& now, const QTime& start,
                      const QTime& end, int enough)
{
    if (start > end || !since.isValid())
        return 0;
    // The first full hour after `since`.
    QDateTime hour = wallClock(since.date(), QTime(since.time().hour(), 0)).addSecs(3600);
    int missed = 0;
    while (missed < enough && hour.addSecs(3600) <= now) {
        const QTime time = hour.time();
        if (time < start) {
            hour = wallClock(hour.date(), QTime(start.hour(), 0));
            if (hour.time() < start)
                hour = hour.addSecs(3600);
            continue;
        }
        if (time > end) {
            hour = wallClock(hour.date().addDays(1), QTime(0, 0));
            continue;
        }
        ++missed;
        hour = hour.addSecs(3600);
    }
    return missed;
}

std::optional<MailContent> mailForMissingBackups(const QDateTime& lastGoodBackup,
                                                 const QDateTime& now, const QTime& start,
                                                 const QTime& end, int hours,
                                                 const MailFacts& facts, NotificationState& state)
{
    if (!state.watchedSince.isValid())
        state.watchedSince = now;
    QDateTime since = lastGoodBackup;
    if (state.lastGoodBackup.isValid() && (!since.isValid() || state.lastGoodBackup > since))
        since = state.lastGoodBackup;
    const bool known = since.isValid();
    const QString gap = known ? since.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : kNoneKnown;
    if (!known)
        since = state.watchedSince;
    if (state.missingToldAfter == gap)
        return std::nullopt;
    // Counted in full for the text: after a weekend away the reader should see how long it was.
    const int missed = missedWindowHours(since, now, start, end, kCountHoursUpTo);
    if (missed < hours)
        return std::nullopt;

    state.missingToldAfter = gap;
    if (known)
        state.lastGoodBackup = since;
    const QString name = databaseName(facts.database);
    const QString sinceText = known ? QStringLiteral("Seit %1").arg(at(since))
                                    : QStringLiteral("Seit Beginn der Überwachung um %1").arg(at(since));
    return mail(QStringLiteral("%1 ohne Backup von %2").arg(hoursText(hours), name),
                QStringLiteral("%1 ist kein Backup der Datenbank\n%2\ngelungen. Im Zeitfenster von "
                               "%3 bis %4 sind seitdem %5 ohne Backup vergangen (gemeldet wird ab %6, "
                               "MailNachStunden in BCK_Erweitert.ini).\n\n"
                               "Ist der Rechner eingeschaltet, und läuft KM_Backup dort? Schlägt das "
                               "Backup fehl, nennt das Protokoll unten den Grund.\n")
                        .arg(sinceText, facts.database, start.toString(QStringLiteral("HH:mm")),
                             end.toString(QStringLiteral("HH:mm")), hoursText(missed),
                             hoursText(hours)) +
                    footer(facts),
                now);
}

MailContent testMail(const MailFacts& facts, int hours, const QDateTime& now)
{
    return mail(QStringLiteral("Test-E-Mail für %1").arg(databaseName(facts.database)),
                QStringLiteral("Diese Test-E-Mail hat KM_Backup vom Rechner %1 gesendet.\n\n"
                               "An diese Adresse kommen die Nachrichten über die Backups der "
                               "Datenbank\n%2\nwenn ein geplantes Backup fehlschlägt (und einmal am "
                               "Tag, solange es fehlschlägt), wenn es danach wieder gelingt, und "
                               "wenn %3 des Zeitfensters kein Backup gelungen ist.\n\n-- \nKM_Backup\n")
                    .arg(facts.computer, facts.database, hoursText(hours)),
                now);
}
