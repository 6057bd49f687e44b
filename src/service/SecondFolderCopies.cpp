/*
 * Brings a second backup folder up to date on a detached thread after a good backup, one pass at a
 * time. The thread works on copies and shares just the Pass object with its owner, where it leaves
 * signs of life and finally its outcome. The owner polls that object from a timer through look(),
 * or blocks in waitUntilIdle(), which calls look() itself. finish() takes the outcome over,
 * updates the notice and starts one further pass if a backup ended in the meantime.
 */
#include "service/SecondFolderCopies.h"

#include "archive/BackupFileCheck.h"
#include "archive/SecondFolder.h"
#include "core/Clock.h"
#include "core/DetachedThread.h"
#include "history/BackupLog.h"
#include "service/BackupService.h"
#include "settings/AdvancedSettings.h"

#include <QDir>
#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

// The pass's own clock: the program's time when it began, and on from there. The program's
// clock may be gone by the time a hung pass comes back.
class PassClock final : public Clock {
public:
    explicit PassClock(QDateTime start) : m_start(std::move(start)) { m_elapsed.start(); }
    // Whole seconds are added: after 2500 ms the clock stands 2 seconds past its start.
    QDateTime now() const override { return m_start.addSecs(m_elapsed.elapsed() / 1000); }

private:
    QDateTime m_start;
    QElapsedTimer m_elapsed;
};

} // namespace

// What a pass and its owner share. The pass holds it too, so that a pass that comes back after
// its owner is gone finds it still there.
struct SecondFolderCopies::Pass {
    // Guards lastSign, done and outcome. stop is atomic because the pass reads it without the
    // lock; folder and started are set before the thread begins and stay unchanged.
    std::mutex mutex;
    std::condition_variable changed;
    Steady::time_point lastSign = Steady::now();
    bool done = false;
    SecondFolder::Outcome outcome;
    std::atomic<bool> stop{false};
    QString folder;
    QDateTime started;

    void sign()
    {
        const std::lock_guard lock(mutex);
        lastSign = Steady::now();
    }
};

SecondFolderCopies::SecondFolderCopies(Services services, QObject* parent)
    : QObject(parent), m_services(std::move(services))
{
    m_watch.setInterval(500);
    connect(&m_watch, &QTimer::timeout, this, &SecondFolderCopies::look);
}

SecondFolderCopies::~SecondFolderCopies()
{
    if (!m_pass)
        return;
    // Between two files the pass ends; one that hangs is left to itself.
    m_pass->stop = true;
    // After ten seconds the destructor gives up. The thread holds its own pointer to Pass and
    // copies of the services, so a late pass does not reach into this object.
    std::unique_lock lock(m_pass->mutex);
    m_pass->changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_pass->done; });
}

void SecondFolderCopies::attachTo(BackupService& service)
{
    service.addFollowUp([this](const BackupOutcome& outcome) { afterBackup(outcome); });
}

void SecondFolderCopies::afterBackup(const BackupOutcome& outcome)
{
    if (!outcome.succeeded())
        return;
    AdvancedSettings advanced;
    if (const MaybeFailure failure = AdvancedSettingsStore(m_services.programFolder).load(advanced)) {
        setNotice(QStringLiteral("Der Zweitziel-Ordner ist unbekannt, %1 kann nicht gelesen "
                                 "werden: %2")
                      .arg(kAdvancedSettingsFileName, failure->description));
        return;
    }
    const QString secondFolder = advanced.Zweitziel.trimmed();
    // Tested before the empty folder, because finish() reads the setting again anyway. Several
    // backups during one pass, also a hung one, merge into a single further pass.
    if (m_pass) {
        m_again = true;
        return;
    }
    if (secondFolder.isEmpty()) {
        setNotice({});
        return;
    }
    start(secondFolder);
}

// Must be called with no pass running, since m_pass is replaced here.
void SecondFolderCopies::start(const QString& secondFolder)
{
    m_pass = std::make_shared<Pass>();
    m_pass->folder = secondFolder;
    m_pass->started = m_services.clock.now();
    m_hung = false;
    // Everything is captured by value, as the thread may outlive this object. The settings are
    // those of this moment; later changes reach the next pass.
    startDetachedThread([pass = m_pass, settings = m_services.settings, secondFolder,
                 programFolder = m_services.programFolder, makeCheck = m_services.makeCheck,
                 lastVerified = m_lastVerified] {
        const PassClock clock(pass->started);
        const std::unique_ptr<DatabaseFileCheck> check =
            makeCheck ? makeCheck() : std::make_unique<BackupFileCheck>();
        const BackupLog log(programFolder);
        SecondFolder folder(settings, secondFolder, *check, clock, &log);
        folder.setAlive([&pass] { pass->sign(); });
        folder.setStop([&pass] { return pass->stop.load(); });
        SecondFolder::Outcome outcome = folder.update(clock.now().date());
        // The weekly read waits for a pass that had nothing to complain of.
        if (!outcome.failure && !pass->stop && folder.verifyDue(clock.now(), lastVerified)) {
            // update() left no failure here, so taking over that of verify() loses none. Copies
            // add up: one from update() and two from verify() give 3.
            const SecondFolder::Outcome checked = folder.verify();
            outcome.failure = checked.failure;
            outcome.damaged = checked.damaged;
            outcome.verified = checked.verified;
            outcome.copied += checked.copied;
        }
        // Outcome and done change under one lock, so whoever sees done also sees the full outcome.
        const std::lock_guard lock(pass->mutex);
        pass->outcome = outcome;
        pass->done = true;
        pass->changed.notify_all();
    });
    m_watch.start();
}

void SecondFolderCopies::look()
{
    if (!m_pass) {
        m_watch.stop();
        return;
    }
    Steady::time_point lastSign;
    bool done = false;
    {
        // Copied in a scope of its own: finish() drops m_pass, and the mutex must not be locked by
        // us when it goes.
        const std::lock_guard lock(m_pass->mutex);
        done = m_pass->done;
        lastSign = m_pass->lastSign;
    }
    if (done) {
        finish();
        return;
    }
    // m_hung makes the report come once per pass. The pass stays in m_pass and the timer runs on,
    // so a late end still reaches finish().
    if (m_hung || Steady::now() - lastSign < m_hangLimit)
        return;
    m_hung = true;
    // Turns the steady clock's silence into a time of day: at 14:07:10 with the last sign 130
    // seconds ago, the text says 14:05.
    const QDateTime since = m_services.clock.now().addMSecs(
        -std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - lastSign).count());
    const QString text =
        QStringLiteral("Der Zweitziel-Ordner „%1“ antwortet seit %2 Uhr nicht. Die Kopien folgen, "
                       "sobald er wieder antwortet.")
            .arg(QDir::toNativeSeparators(m_pass->folder), since.toString(QStringLiteral("HH:mm")));
    BackupLogEntry entry;
    entry.started = m_services.clock.now();
    entry.kind = kSecondFolderKind;
    entry.error = QStringLiteral("Fehler: ") + text;
    BackupLog(m_services.programFolder).append(entry);
    setNotice(text);
}

void SecondFolderCopies::finish()
{
    // Read without the lock: look() has seen done under it, and the thread writes nothing to Pass
    // after that.
    const SecondFolder::Outcome outcome = m_pass->outcome;
    // The start of the pass counts as the time of the read. It is kept in memory only, so a new
    // object begins without one.
    if (outcome.verified)
        m_lastVerified = m_pass->started;
    m_pass.reset();
    m_hung = false;
    m_watch.stop();
    // A pass without a failure clears the notice, including one about hanging that look() set
    // earlier.
    setNotice(outcome.failure ? outcome.failure->description : QString());
    if (!m_again)
        return;
    m_again = false;
    // A backup ended while the pass ran: its generation follows now, to the folder set now.
    AdvancedSettings advanced;
    // load() returns a failure, if any, hence the negation. If the setting cannot be read or is
    // empty now, no further pass starts.
    if (!AdvancedSettingsStore(m_services.programFolder).load(advanced) &&
        !advanced.Zweitziel.trimmed().isEmpty())
        start(advanced.Zweitziel.trimmed());
}

bool SecondFolderCopies::waitUntilIdle(std::chrono::milliseconds limit)
{
    const Steady::time_point deadline = Steady::now() + limit;
    // look() may start a follow-up pass through finish(), so one finished pass need not end the
    // loop.
    while (m_pass && !m_hung) {
        {
            std::unique_lock lock(m_pass->mutex);
            // With a hang limit of 2 minutes and a last sign 30 seconds old, the wait ends after
            // 90 seconds at the latest. sign() wakes nobody; look() then judges by the newest
            // sign, and the next round computes a new end.
            const Steady::time_point hangsAt = m_pass->lastSign + m_hangLimit;
            m_pass->changed.wait_until(lock, std::min(deadline, hangsAt),
                                       [this] { return m_pass->done; });
        }
        // Called after the lock's scope has closed, because look() locks the same mutex and would
        // otherwise deadlock.
        look();
        if (Steady::now() >= deadline)
            break;
    }
    return !m_pass;
}

// The signal goes out on a change only, so the same failure after the next backup does not
// announce itself again.
void SecondFolderCopies::setNotice(const QString& notice)
{
    if (notice == m_notice)
        return;
    m_notice = notice;
    emit noticeChanged(m_notice);
}
