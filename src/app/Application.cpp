#include "app/Application.h"

#include "core/Clock.h"
#include "core/MessagePort.h"
#include "ui/DocumentOpener.h"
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
      m_restoreGenerations(m_settings, m_backups.fileCheck(), m_services.clock, &m_backups.log()),
      m_restore(m_settings, m_backups.fileCheck(), m_services.clock, &m_backups.log(),
                m_restoreGenerations)
{
    // The window answers while a backup runs, but the database is not swapped under its copy.
    m_restore.setBackupRunning([this] { return m_backupRunning; });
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
}

namespace {

// Window managers ignore a window that is mapped minimised and a request to minimise a window
// they do not manage yet: minimise it once it is on the screen.
class MinimiseOnceExposed final : public QObject {
public:
    explicit MinimiseOnceExposed(QWidget* window) : QObject(window), m_window(window)
    {
        window->windowHandle()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, m_window, [window = m_window] { window->showMinimized(); });
            deleteLater();
        }
        return false;
    }

private:
    QWidget* m_window;
};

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
    // The scheduler rewrites the status every second: a log notice set once would be gone at the
    // next tick, so it stays below whatever the scheduler reports until the log works again.
    QString shown = text;
    for (const QString* notice : {&m_logNotice, &m_archiveNotice}) {
        if (!notice->isEmpty())
            shown = shown.isEmpty() ? *notice : shown + QLatin1Char('\n') + *notice;
    }
    frmSettings()->setStatus(shown, colour);
}

void Application::setLastBackupName(const QString& text)
{
    frmSettings()->setLastBackupName(text);
}

MaybeFailure Application::bringUpSettingsWindow()
{
    frmSettings()->bringUp();
    return std::nullopt;
}

void Application::processPendingEvents()
{
    QCoreApplication::processEvents();
}

QString Application::runBackup(const QTime& slot)
{
    return runLoggedBackup(slot);
}

QString Application::runManualBackup()
{
    if (!m_mainForm)
        return runLoggedBackup(std::nullopt);
    return m_mainForm->scheduler().runBackupByHand([this] { return runLoggedBackup(std::nullopt); });
}

void Application::run(const std::function<void()>& work)
{
    // The whole backup job: the GUI thread goes on with the window, the tray and the timer,
    // whose ticks find TickBusy set and return at once, and "Beenden" ends the program at any
    // step. The work gets nothing of the GUI thread's: no window, only a copy of the settings.
    QEventLoop loop;
    const std::unique_ptr<QThread> worker(QThread::create(work));
    connect(worker.get(), &QThread::finished, &loop, &QEventLoop::quit);
    worker->start();
    loop.exec();
    worker->wait();
}

void Application::waitingForQuietMoment()
{
    QMetaObject::invokeMethod(
        this, [this] { setStatus(kWaitingForQuietMomentText, StatusColour::DarkGreen); },
        Qt::QueuedConnection);
}

QString Application::runLoggedBackup(std::optional<QTime> slot)
{
    // The button is off and the ticks are held while a backup runs; should a start still come
    // through, the two would copy over each other.
    if (m_backupRunning)
        return kBackupAlreadyRunningText;
    m_backupRunning = true;
    if (m_settingsWindow)
        m_settingsWindow->setBackupRunning(true);
    const BackupOutcome outcome = m_backups.runBackup(slot);
    m_backupRunning = false;
    if (m_settingsWindow)
        m_settingsWindow->setBackupRunning(false);
    noteLogOutcome(outcome.logFailure);
    noteArchiveOutcome(outcome.generationFailure);

    if (m_trayIcon && outcome.succeeded())
        m_trayIcon->showBackupSucceeded(outcome.when());
    else if (m_trayIcon && slot)
        m_trayIcon->showScheduledBackupFailed(outcome.when());
    if (m_exitAfterBackup)
        QTimer::singleShot(0, this, &Application::exit);
    return outcome.error;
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

void Application::openRestore()
{
    if (m_restoreDialog) {
        m_restoreDialog->showNormal();
        m_restoreDialog->raise();
        m_restoreDialog->activateWindow();
        return;
    }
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
    m_restoreDialog->show();
}
