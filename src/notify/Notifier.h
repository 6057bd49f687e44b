#pragma once

#include "notify/MailDelivery.h"
#include "notify/NotificationState.h"
#include "notify/Outbox.h"
#include "settings/Settings.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class BackupLog;
class BackupService;
class Clock;
class MailPasswordStore;
struct BackupOutcome;

struct NotifierServices {
    QString programFolder;
    const Clock& clock;
    // The settings record of the run; read on the caller's thread only, when a backup ended or a
    // check is due.
    const Settings& settings;
    MailPasswordStore& passwords;
    MailDelivery* delivery = nullptr; // none: libcurl
};

// The e-mail notices of one run of the program: the tray program, the service and a single
// backup from the command line each make one. It decides on the caller's thread, from the
// outcome, BCK_Backup.log and what was told before, which notices are due and puts them into
// the outbox; a thread of its own sends them, so neither a backup nor the window ever waits for
// a mail server. A notice that cannot be sent stays in the outbox for the next hour; the failure
// goes into the log (kind "Benachrichtigung") and into notice().
class Notifier final : public QObject {
    Q_OBJECT
public:
    explicit Notifier(NotifierServices services, QObject* parent = nullptr);
    // Ends a send under way at once; what was not sent stays in the outbox.
    ~Notifier() override;

    // Hears of every job `backups` runs from now on. The notifier must outlive its jobs.
    void watch(BackupService& backups);
    // What watch() calls after each job.
    void backupFinished(const BackupOutcome& outcome);

    // The rule for hours of the window without a good backup (read from the log, so it also
    // covers the time this program did not run), then the outbox. For the start-up and every
    // hour; returns at once.
    void check();
    // check() now and then every hour.
    void checkEveryHour();

    // Until every check and send started so far is done, at most `limit`; false if time ran out.
    // For a run that ends after one backup.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    // Why notices wait in the outbox, as the window shows it under the status line; empty when
    // nothing is wrong.
    QString notice() const { return m_notice; }

signals:
    void noticeChanged(const QString& notice);

private:
    void post(std::function<void()> task);
    // On the mail thread.
    void checkMissingBackups(const Settings& settings, const QDateTime& now);
    void sendOutbox(const QDateTime& now);
    void reportOutbox(const MaybeFailure& problem, const QList<Outbox::Entry>& unsent,
                      const QDateTime& now);
    void publishNotice(const QString& notice);
    // A line of kind "Benachrichtigung": the failure, or "" when the notices go out again.
    void logNotice(const QString& error, const QDateTime& now);
    MaybeFailure queue(QList<MailContent> mails, const QString& sender, const QDateTime& now);

    NotifierServices m_services;
    std::unique_ptr<MailDelivery> m_ownDelivery;
    MailDelivery& m_delivery;
    Outbox m_outbox;
    NotificationStateFile m_stateFile;
    std::unique_ptr<BackupLog> m_log;
    QString m_notice;
    QTimer m_hourly;

    QThread m_thread;
    QObject* m_context = nullptr; // lives on m_thread; tasks are queued to it
    std::atomic_bool m_stop{false};
    QMutex m_pendingMutex;
    QWaitCondition m_idle;
    int m_pending = 0;
    // Message-IDs whose failure the log has told, so that an hourly retry adds no line.
    QStringList m_reported;
};
