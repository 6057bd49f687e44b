#include "notify/Notifier.h"

#include "core/Clock.h"
#include "core/ProgramFolder.h"
#include "history/BackupLog.h"
#include "history/BackupLogReader.h"
#include "notify/MailAccount.h"
#include "notify/MailPasswordStore.h"
#include "notify/NotificationRules.h"
#include "scheduler/WindowTime.h"
#include "service/BackupService.h"
#include "settings/AdvancedSettings.h"

#include <QDeadlineTimer>
#include <QLockFile>
#include <QMutexLocker>

namespace {

constexpr std::chrono::hours kCheckInterval{1};

MailAccountReading currentAccount(const QString& programFolder)
{
    AdvancedSettings settings;
    if (MaybeFailure failure = AdvancedSettingsStore(programFolder).load(settings)) {
        MailAccountReading reading;
        // Unreadable settings say nothing about a wish for notices; the next check reads again.
        return reading;
    }
    return mailAccountFrom(settings);
}

int mailAfterHours(const QString& programFolder)
{
    AdvancedSettings settings;
    AdvancedSettingsStore(programFolder).load(settings);
    return settings.mailAfterHours();
}

// The newest good backup in BCK_Backup.1.log and BCK_Backup.log; invalid when there is none.
QDateTime lastGoodBackupInLog(const BackupLog& log)
{
    QDateTime newest;
    for (const QString& path : {log.olderPath(), log.path()}) {
        for (const LoggedJob& job : readBackupLog(path).jobs) {
            // An hour another instance backed up is backed up all the same.
            if (isBackupJob(job) && (job.succeeded || job.backedUpElsewhere) &&
                (!newest.isValid() || backupTime(job) > newest))
                newest = backupTime(job);
        }
    }
    return newest;
}

QString noticeText(const Failure& problem)
{
    return QStringLiteral("Eine E-Mail-Benachrichtigung wurde nicht gesendet: %1 Sie wartet im "
                          "Ordner %2 und wird stündlich erneut versucht.")
        .arg(problem.description, kOutboxFolderName);
}

} // namespace

Notifier::Notifier(NotifierServices services, QObject* parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_ownDelivery(m_services.delivery ? nullptr : std::make_unique<CurlMailDelivery>()),
      m_delivery(m_services.delivery ? *m_services.delivery : *m_ownDelivery),
      m_outbox(m_services.programFolder),
      m_stateFile(m_services.programFolder),
      m_log(std::make_unique<BackupLog>(m_services.programFolder))
{
    m_hourly.setInterval(kCheckInterval);
    m_hourly.setTimerType(Qt::VeryCoarseTimer);
    connect(&m_hourly, &QTimer::timeout, this, &Notifier::check);

    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("KM_Backup mail"));
    m_thread.start();

    // What the last run could not send is told at once, before the first retry has an answer.
    const QString problem = m_stateFile.read().deliveryProblem;
    if (!problem.isEmpty() && currentAccount(m_services.programFolder).account.enabled() &&
        !m_outbox.isEmpty())
        m_notice = noticeText({0, problem});
}

Notifier::~Notifier()
{
    m_stop = true;
    m_thread.quit();
    m_thread.wait();
    delete m_context;
}

void Notifier::watch(BackupService& backups)
{
    backups.addFollowUp([this](const BackupOutcome& outcome) { backupFinished(outcome); });
}

void Notifier::backupFinished(const BackupOutcome& outcome)
{
    const MailAccountReading reading = currentAccount(m_services.programFolder);
    if (!reading.account.enabled())
        return;
    const MailFacts facts = mailFacts(m_services.settings, m_log->path());
    const QDateTime now = m_services.clock.now();
    QList<MailContent> mails;
    m_stateFile.update([&](NotificationState& state) {
        mails = mailsAfterBackup(outcome, now, facts, state);
    });
    if (mails.isEmpty())
        return;
    queue(mails, reading.account.sender, now);
    post([this, now] { sendOutbox(now); });
}

void Notifier::check()
{
    // The mail thread gets copies: the record and the clock belong to the caller's thread.
    const Settings settings = m_services.settings;
    const QDateTime now = m_services.clock.now();
    post([this, settings, now] {
        checkMissingBackups(settings, now);
        sendOutbox(now);
    });
}

void Notifier::checkEveryHour()
{
    check();
    m_hourly.start();
}

bool Notifier::waitUntilIdle(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    QMutexLocker lock(&m_pendingMutex);
    while (m_pending > 0) {
        if (!m_idle.wait(&m_pendingMutex, deadline))
            return false;
    }
    return true;
}

void Notifier::post(std::function<void()> task)
{
    {
        QMutexLocker lock(&m_pendingMutex);
        ++m_pending;
    }
    QMetaObject::invokeMethod(
        m_context,
        [this, task = std::move(task)] {
            task();
            QMutexLocker lock(&m_pendingMutex);
            --m_pending;
            m_idle.wakeAll();
        },
        Qt::QueuedConnection);
}

MaybeFailure Notifier::queue(QList<MailContent> mails, const QString& sender,
                             const QDateTime& now)
{
    for (MailContent& mail : mails) {
        mail.messageId = newMessageId(mail.created, sender);
        if (MaybeFailure failure = m_outbox.add(mail)) {
            // Not even the outbox takes it: the log is the last place that can tell.
            logNotice(QStringLiteral("Fehler: Die Benachrichtigung „%1“ konnte nicht in den Ordner %2 "
                                     "gelegt werden: %3")
                          .arg(mail.subject, kOutboxFolderName, failure->description),
                      now);
            return failure;
        }
    }
    return std::nullopt;
}

void Notifier::checkMissingBackups(const Settings& settings, const QDateTime& now)
{
    const MailAccountReading reading = currentAccount(m_services.programFolder);
    if (!reading.account.enabled())
        return;
    const std::optional<QTime> start = parseWindowTime(settings.Von);
    const std::optional<QTime> end = parseWindowTime(settings.Bis);
    if (!start || !end)
        return;
    const QDateTime lastGood = lastGoodBackupInLog(*m_log);
    const int hours = mailAfterHours(m_services.programFolder);
    const MailFacts facts = mailFacts(settings, m_log->path());
    std::optional<MailContent> mail;
    m_stateFile.update([&](NotificationState& state) {
        mail = mailForMissingBackups(lastGood, now, *start, *end, hours, facts, state);
    });
    if (mail)
        queue({*mail}, reading.account.sender, now);
}

void Notifier::sendOutbox(const QDateTime& now)
{
    const MailAccountReading reading = currentAccount(m_services.programFolder);
    if (!reading.account.enabled()) {
        publishNotice(QString());
        return;
    }
    QList<Outbox::Entry> entries = m_outbox.pending();
    if (entries.isEmpty()) {
        reportOutbox(std::nullopt, entries, now);
        return;
    }
    // Another instance on this program folder sending the same outbox would send each twice.
    QLockFile sending(joinProgramPath(m_outbox.folder(), QStringLiteral("Versand.lock")));
    sending.setStaleLockTime(5 * 60 * 1000);
    if (!sending.tryLock(0))
        return;
    entries = m_outbox.pending();

    MaybeFailure problem = reading.problem;
    QString password;
    if (!problem && !reading.account.user.isEmpty()) {
        const MailPasswordStore::Lookup lookup = m_services.passwords.lookUpMailPassword();
        if (lookup.failure)
            problem = lookup.failure;
        password = lookup.password;
    }
    while (!problem && !entries.isEmpty() && !m_stop) {
        const Outbox::Entry& entry = entries.first();
        const DeliveryResult result = m_delivery.deliver(
            reading.account, password,
            composeMail(entry.content, reading.account.sender, reading.account.recipients), m_stop);
        if (result.failure) {
            problem = result.failure;
            break;
        }
        m_outbox.remove(entry);
        m_reported.removeAll(entry.content.messageId);
        entries.removeFirst();
    }
    if (m_stop)
        return;
    reportOutbox(problem, entries, now);
}

void Notifier::reportOutbox(const MaybeFailure& problem, const QList<Outbox::Entry>& unsent,
                            const QDateTime& now)
{
    const NotificationState before = m_stateFile.read();
    if (!problem) {
        if (!before.deliveryProblem.isEmpty()) {
            m_stateFile.update([](NotificationState& state) { state.deliveryProblem.clear(); });
            // The earlier failure lines get their answer: the notices went out after all.
            logNotice(QString(), now);
        }
        publishNotice(QString());
        return;
    }
    bool news = problem->description != before.deliveryProblem;
    for (const Outbox::Entry& entry : unsent) {
        if (!m_reported.contains(entry.content.messageId)) {
            m_reported.append(entry.content.messageId);
            news = true;
        }
    }
    if (news) {
        m_stateFile.update(
            [&](NotificationState& state) { state.deliveryProblem = problem->description; });
        const QString subjects = unsent.size() == 1
            ? QStringLiteral("„%1“").arg(unsent.first().content.subject)
            : QStringLiteral("„%1“ und %2 weitere").arg(unsent.first().content.subject).arg(unsent.size() - 1);
        logNotice(QStringLiteral("Fehler: Die Benachrichtigung %1 wurde nicht gesendet: %2 Sie wartet "
                                 "im Ordner %3 und wird stündlich erneut versucht.")
                      .arg(subjects, problem->description, kOutboxFolderName),
                  now);
    }
    publishNotice(noticeText(*problem));
}

void Notifier::logNotice(const QString& error, const QDateTime& now)
{
    BackupLogEntry entry;
    entry.started = now;
    entry.kind = QStringLiteral("Benachrichtigung");
    entry.error = error;
    m_log->append(entry);
}

void Notifier::publishNotice(const QString& notice)
{
    QMetaObject::invokeMethod(
        this,
        [this, notice] {
            if (notice == m_notice)
                return;
            m_notice = notice;
            emit noticeChanged(notice);
        },
        Qt::QueuedConnection);
}
