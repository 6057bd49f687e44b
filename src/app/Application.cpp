#include "app/Application.h"

#include "core/Clock.h"
#include "core/MessagePort.h"
#include "core/WorkerThread.h"
#include "notify/MailPasswordStore.h"
#include "ui/DocumentOpener.h"
#include "ui/NotificationDialog.h"
#include "ui/ProgramIcon.h"
#include "ui/RestoreDialog.h"
#include "ui/RestorePrompts.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <QWindow>

Application::Application(ApplicationServices services)
    : m_services(std::move(services)),
      m_store(m_settings, m_services.programFolder, m_services.messages),
      m_backups({m_settings, m_services.connections, m_services.passwords,
                 static_cast<LastBackupField&>(*this), m_services.clock, m_services.programFolder,
                 m_services.fileCheck, static_cast<BackgroundWork*>(this), m_services.copyWaits}),
      m_secondFolderCopies({m_settings, m_services.programFolder, m_services.clock}),
      m_restoreGenerations(m_settings, m_backups.fileCheck(), m_services.clock, &m_backups.log()),
      m_restore(m_settings, m_backups.fileCheck(), m_services.clock, &m_backups.log(),
                m_restoreGenerations)
{
    // The window answers while a backup runs, but the database is not swapped under its copy.
    m_restore.setBackupRunning([this] { return m_backupRunning; });

    if (!m_services.mailPasswords)
        m_ownMailPasswords = std::make_unique<NoMailPassword>();
    m_notifier = std::make_unique<Notifier>(NotifierServices{
        m_services.programFolder, m_services.clock, m_settings,
        m_services.mailPasswords ? *m_services.mailPasswords : *m_ownMailPasswords,
        m_services.mailDelivery});
    m_notifier->watch(m_backups);
    connect(m_notifier.get(), &Notifier::noticeChanged, this, &Application::noteMailNotice);
    // The copy to the second folder runs beside the window and the next backups; what keeps it
    // from the folder is told below the status line, the badge stays the backups' own.
    m_secondFolderCopies.attachTo(m_backups);
    connect(&m_secondFolderCopies, &SecondFolderCopies::noticeChanged, this,
            [this](const QString& notice) {
                m_secondFolderNotice = notice;
                setStatus(m_statusText, m_statusColour);
            });
}

Application::~Application()
{
    m_ending = true;
    delete m_settingsWindow.data();
}

void Application::Main()
{
    m_store.LoadSettings();

    m_trayIcon = std::make_unique<TrayIcon>(
        programIcon(), [this] { bringUpSettingsWindow(); }, m_services.trayAvailable);
    m_trayIcon->AddTrayIcon();

    m_mainForm = std::make_unique<MainForm>(m_settings, m_services.clock,
                                            static_cast<SchedulerView&>(*this),
                                            static_cast<BackupRunner&>(*this), m_services.messages);
    frmSettings();
    keepReachableWithoutTray();

    // A service may start or end any time; once a minute is soon enough to tell.
    m_serviceCheck.setInterval(60 * 1000);
    connect(&m_serviceCheck, &QTimer::timeout, this, &Application::updateServiceNotice);
    m_serviceCheck.start();
    updateServiceNotice();
    // Also what happened while the program was not running: hours without a backup in the log,
    // notices left in the outbox.
    noteMailNotice(m_notifier->notice());
    m_notifier->checkEveryHour();
}

namespace {

// Window managers ignore a window that is mapped minimised and a request to minimise a window
// they do not manage yet: minimise it once it is on the screen.
class MinimiseOnceExposed final : public QObject {
public:
    explicit MinimiseOnceExposed(QWidget* window) : QObject(window), m_window(window)
    {
        window->windowHandle()->installEventFilter(this);
        // A busy window manager may not manage the window yet when it is first exposed, and
        // then ignores the request: it is asked again while the window stays on the screen.
        m_again.setInterval(1000);
        connect(&m_again, &QTimer::timeout, this, [this] {
            if (!m_window->windowHandle()->isExposed() || ++m_tries > kTries) {
                m_window->windowHandle()->removeEventFilter(this);
                deleteLater();
                return;
            }
            // Qt takes the first request as done: the state goes back before it is asked again.
            m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
            m_window->showMinimized();
        });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Expose)
            return false;
        if (!static_cast<QWindow*>(watched)->isExposed()) {
            // Off the screen once shown: minimised. What the user does from now on is theirs.
            if (m_again.isActive()) {
                m_again.stop();
                watched->removeEventFilter(this);
                deleteLater();
            }
        } else if (!m_again.isActive()) {
            QTimer::singleShot(0, m_window, [window = m_window] { window->showMinimized(); });
            m_again.start();
        }
        return false;
    }

private:
    static constexpr int kTries = 10;
    QWidget* m_window;
    QTimer m_again;
    int m_tries = 0;
};

// A window that is open already is brought up instead of opening a second one.
bool bringToFront(QWidget* window)
{
    if (!window)
        return false;
    window->showNormal();
    window->raise();
    window->activateWindow();
    return true;
}

} // namespace

void Application::keepReachableWithoutTray()
{
    // Without a notification area the icon cannot be clicked: the settings window waits
    // minimised in the task bar instead, until a tray appears.
    if (m_ending || !m_trayIcon || m_trayIcon->isShown())
        return;
    SettingsWindow* window = frmSettings();
    window->showNormal();
    new MinimiseOnceExposed(window);
}

void Application::exit()
{
    m_ending = true;
    m_trayIcon.reset();
    m_mainForm.reset();
    delete m_settingsWindow.data();
    m_services.endProcess();
}

void Application::exitWhenNoBackupRuns()
{
    if (m_backupRunning)
        m_exitAfterBackup = true;
    else
        exit();
}

SettingsWindow* Application::frmSettings()
{
    if (!m_settingsWindow) {
        m_settingsWindow = new SettingsWindow(
            m_settings, m_store, [this] { return runManualBackup(); }, m_services.messages,
            m_services.dialogs, m_services.programFolder);
        m_settingsWindow->setBackupRunning(m_backupRunning);
        connect(m_settingsWindow, &SettingsWindow::exitRequested, this, &Application::exit);
        connect(m_settingsWindow, &SettingsWindow::logRequested, this, &Application::openLog);
        connect(m_settingsWindow, &SettingsWindow::restoreRequested, this, &Application::openRestore);
        connect(m_settingsWindow, &SettingsWindow::notificationRequested, this,
                &Application::openNotification);
        connect(m_settingsWindow, &SettingsWindow::advancedRequested, this, &Application::openAdvanced);
        // Closed with its close box while there is no tray icon to bring it back: the program
        // would run on with no way to reach it, not even "Beenden".
        connect(m_settingsWindow, &QObject::destroyed, this, [this] {
            if (!m_ending)
                QTimer::singleShot(0, this, [this] { keepReachableWithoutTray(); });
        });
    }
    return m_settingsWindow;
}

void Application::setStatus(const QString& text, StatusColour colour)
{
    m_statusText = text;
    m_statusColour = colour;
    // The scheduler rewrites the status every second. What another instance or the service did
    // stays beneath it in the status's colour; the notices of what failed beside the backups
    // stay below, in red whatever the status says, until their cause is gone.
    QString shown = text;
    for (const QString* notice : {&m_elsewhereNotice, &m_serviceNotice}) {
        if (!notice->isEmpty() && *notice != text)
            shown = shown.isEmpty() ? *notice : shown + QLatin1Char('\n') + *notice;
    }
    QStringList notices;
    for (const QString* notice : {&m_logNotice, &m_archiveNotice, &m_secondFolderNotice, &m_mailNotice}) {
        if (!notice->isEmpty())
            notices.append(*notice);
    }
    SettingsWindow* window = frmSettings();
    window->setStatus(shown, colour);
    window->setNotice(notices.join(QLatin1Char('\n')));
}

void Application::setLastBackupName(const QString& text)
{
    frmSettings()->setLastBackupName(text);
}

MaybeFailure Application::bringUpSettingsWindow()
{
    updateServiceNotice();
    frmSettings()->bringUp();
    return std::nullopt;
}

void Application::processPendingEvents()
{
    QCoreApplication::processEvents();
}

SlotResult Application::runBackup(const QTime& slot)
{
    const BackupOutcome outcome = runLoggedBackup(slot);
    SlotResult result(outcome.error);
    result.backedUpElsewhere = backedUpElsewhereText(outcome);
    return result;
}

QString Application::runManualBackup()
{
    if (!m_mainForm)
        return runLoggedBackup(std::nullopt).error;
    return m_mainForm->scheduler().runBackupByHand(
        [this] { return runLoggedBackup(std::nullopt).error; });
}

void Application::run(const std::function<void()>& work)
{
    // The whole backup job: the GUI thread goes on with the window, the tray and the timer,
    // whose ticks find TickBusy set and return at once, and "Beenden" ends the program at any
    // step. The work gets nothing of the GUI thread's: no window, only a copy of the settings.
    runOnWorkerThread(work);
}

void Application::waitingForQuietMoment()
{
    QMetaObject::invokeMethod(
        this, [this] { setStatus(kWaitingForQuietMomentText, StatusColour::DarkGreen); },
        Qt::QueuedConnection);
}

BackupOutcome Application::runLoggedBackup(std::optional<QTime> slot)
{
    // The button is off and the ticks are held while a backup runs; should a start still come
    // through, the two would copy over each other.
    if (m_backupRunning) {
        BackupOutcome refused;
        refused.error = kBackupAlreadyRunningText;
        return refused;
    }
    m_backupRunning = true;
    if (m_settingsWindow)
        m_settingsWindow->setBackupRunning(true);
    const BackupOutcome outcome = m_backups.runBackup(slot);
    m_backupRunning = false;
    if (m_settingsWindow)
        m_settingsWindow->setBackupRunning(false);
    noteLogOutcome(outcome.logFailure);
    noteArchiveOutcome(outcome.generationFailure);
    if (m_elsewhereNotice != backedUpElsewhereText(outcome)) {
        m_elsewhereNotice = backedUpElsewhereText(outcome);
        setStatus(m_statusText, m_statusColour);
    }

    if (outcome.succeeded() || slot)
        showHealth(outcome);
    updateServiceNotice();
    if (m_exitAfterBackup)
        QTimer::singleShot(0, this, &Application::exit);
    return outcome;
}

void Application::noteLogOutcome(const MaybeFailure& failure)
{
    // One notice for a run of failed writes, with the first cause; a good write takes it away.
    QString notice;
    if (failure && m_logNotice.isEmpty())
        notice = QStringLiteral("Das Backup-Protokoll konnte nicht geschrieben werden: ") +
                 failure->description;
    else if (failure)
        notice = m_logNotice;
    if (notice == m_logNotice)
        return;
    m_logNotice = notice;
    setStatus(m_statusText, m_statusColour);
}

void Application::openLog()
{
    const QString path = m_backups.log().path();
    if (!QFileInfo::exists(path)) {
        m_services.messages.showMessage(
            QStringLiteral("Es gibt noch kein Backup-Protokoll. Es wird nach dem ersten Backup angelegt."),
            MessageIcon::Information);
        return;
    }
    if (!m_services.documents.openDocument(path))
        m_services.messages.showMessage(
            QStringLiteral("Das Backup-Protokoll konnte nicht geöffnet werden. Bitte öffnen Sie die "
                           "Datei %1 mit einem Texteditor.")
                .arg(QDir::toNativeSeparators(path)),
            MessageIcon::Critical);
}

void Application::noteArchiveOutcome(const MaybeFailure& generationFailure)
{
    // The backup itself is done; a missing day in Archiv is told under the status until a later
    // backup makes its generation again.
    const QString notice =
        generationFailure ? QStringLiteral("Das Tagesbackup im Ordner Archiv wurde nicht angelegt: ") +
                                generationFailure->description
                          : QString();
    if (notice == m_archiveNotice)
        return;
    m_archiveNotice = notice;
    setStatus(m_statusText, m_statusColour);
}

void Application::showHealth(const BackupOutcome& outcome)
{
    m_healthShownFor = outcome.when();
    if (!m_trayIcon)
        return;
    if (outcome.succeeded())
        m_trayIcon->showBackupSucceeded(outcome.when());
    else
        m_trayIcon->showScheduledBackupFailed(outcome.when());
}

void Application::updateServiceNotice()
{
    const QString notice = m_serviceWatch.text(m_settings.TargetDir, m_settings.Filename, m_backups.log());
    // The icon tells the latest backup of this database, whoever made it.
    if (const std::optional<ServiceNotice::Result> latest = m_serviceWatch.latestResult();
        latest && (!m_healthShownFor.isValid() || latest->when > m_healthShownFor)) {
        BackupOutcome service;
        service.started = latest->when;
        if (!latest->succeeded)
            service.error = QStringLiteral("Fehler");
        showHealth(service);
    }
    if (notice == m_serviceNotice)
        return;
    m_serviceNotice = notice;
    setStatus(m_statusText, m_statusColour);
}

void Application::openRestore()
{
    if (bringToFront(m_restoreDialog))
        return;
    if (!m_services.restorePrompts && !m_ownPrompts)
        m_ownPrompts = std::make_unique<QtRestorePrompts>();
    RestorePrompts& prompts = m_services.restorePrompts ? *m_services.restorePrompts : *m_ownPrompts;
    // Backups hold still: one look of the check each, where the live database gets a second.
    BackupChecks::Check check = [injected = m_services.fileCheck](const QString& path) {
        return injected ? injected->checkFile(path) : checkAccessFile(path);
    };
    m_restoreDialog = new RestoreDialog(m_settings, m_restore, m_backups.log(), m_services.clock,
                                        std::move(check), m_services.messages, prompts,
                                        frmSettings());
    m_restoreDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_restoreDialog->setSecondFolder([this] { return secondFolder(); });
    m_restoreDialog->show();
}

void Application::noteMailNotice(const QString& notice)
{
    if (notice == m_mailNotice)
        return;
    m_mailNotice = notice;
    setStatus(m_statusText, m_statusColour);
}

void Application::openNotification()
{
    if (bringToFront(m_notificationDialog))
        return;
    m_notificationDialog = new NotificationDialog(
        {m_services.programFolder, m_settings, m_services.clock,
         m_services.mailPasswords ? *m_services.mailPasswords : *m_ownMailPasswords,
         m_services.messages, m_services.dialogs, m_services.mailDelivery},
        frmSettings());
    m_notificationDialog->setAttribute(Qt::WA_DeleteOnClose);
    // New settings hold at once: a server named now gets what waits in the outbox.
    connect(m_notificationDialog, &NotificationDialog::saved, m_notifier.get(), &Notifier::check);
    m_notificationDialog->show();
}

QString Application::secondFolder() const
{
    AdvancedSettings advanced;
    AdvancedSettingsStore(m_services.programFolder).load(advanced);
    return advanced.Zweitziel.trimmed();
}

void Application::openAdvanced()
{
    if (bringToFront(m_advancedDialog))
        return;
    m_advancedDialog = new AdvancedDialog(m_settings, AdvancedSettingsStore(m_services.programFolder),
                                          m_services.messages, m_services.dialogs, frmSettings());
    m_advancedDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_advancedDialog->show();
}
