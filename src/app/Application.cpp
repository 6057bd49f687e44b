#include "app/Application.h"

#include "ui/ProgramIcon.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWindow>

Application::Application(ApplicationServices services)
    : m_services(std::move(services)),
      m_store(m_settings, m_services.programFolder, m_services.messages),
      m_backupJob(m_settings, m_services.connections, m_fileCheck, m_services.passwords, *this,
                  m_services.clock)
{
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

SettingsWindow* Application::frmSettings()
{
    if (!m_settingsWindow) {
        m_settingsWindow = new SettingsWindow(
            m_settings, m_store, [this] { return m_backupJob.RunBackup(); }, m_services.messages,
            m_services.dialogs, m_services.programFolder);
        connect(m_settingsWindow, &SettingsWindow::exitRequested, this, &Application::exit);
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
    frmSettings()->setStatus(text, colour);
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
    return m_backupJob.RunBackup(slot);
}
