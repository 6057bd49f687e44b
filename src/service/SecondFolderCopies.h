#pragma once

#include "settings/Settings.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class BackupService;
class Clock;
class DatabaseFileCheck;
struct BackupOutcome;

// After every good backup, brings the second backup folder ("Zweitziel" in BCK_Erweitert.ini) up
// to date on a thread of its own: neither the job, nor the window, nor the next hour's backup
// waits for a NAS, a USB disk or a synced folder. A folder that is gone or closed to us is
// logged and told as a notice; a network folder that hangs can hold the thread inside the
// system, so a pass that gives no sign of life for a while is left to itself and counted as
// hung, and no new one starts until it has come back. What was missed follows with the next
// pass. The weekly read of the copies rides on a pass when it is due.
class SecondFolderCopies final : public QObject {
    Q_OBJECT
public:
    using CheckMaker = std::function<std::unique_ptr<DatabaseFileCheck>()>;
    struct Services {
        const Settings& settings; // taken as it is when a backup ends
        QString programFolder;    // BCK_Erweitert.ini and the backup log
        const Clock& clock;
        // A check of its own for each pass; none: the check of the Access file format.
        CheckMaker makeCheck = {};
    };

    // How long a pass may go without a sign of life (a step begun, a few megabytes moved)
    // before it counts as hung.
    static constexpr std::chrono::milliseconds kHangLimit{std::chrono::minutes(2)};

    explicit SecondFolderCopies(Services services, QObject* parent = nullptr);
    ~SecondFolderCopies() override;
    SecondFolderCopies(const SecondFolderCopies&) = delete;
    SecondFolderCopies& operator=(const SecondFolderCopies&) = delete;

    // Follows every job of `service` from now on.
    void attachTo(BackupService& service);
    // After a good backup: starts a pass, or asks for one more after the pass that runs.
    // Returns at once.
    void afterBackup(const BackupOutcome& outcome);

    // Why the second folder is not up to date, for below the status line; empty when it is. It
    // names the second folder itself.
    QString notice() const { return m_notice; }
    bool running() const { return m_pass != nullptr; }
    // Waits until no pass runs any more, one hangs, or `limit` has passed; true when none runs.
    // For a run that ends after its backup.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    // For tests.
    void setHangLimit(std::chrono::milliseconds limit) { m_hangLimit = limit; }

signals:
    void noticeChanged(const QString& notice);

private:
    struct Pass;
    void start(const QString& secondFolder);
    void look();
    void finish();
    void setNotice(const QString& notice);

    Services m_services;
    std::shared_ptr<Pass> m_pass;
    bool m_again = false;
    bool m_hung = false;
    std::optional<QDateTime> m_lastVerified;
    std::chrono::milliseconds m_hangLimit = kHangLimit;
    QTimer m_watch;
    QString m_notice;
};
