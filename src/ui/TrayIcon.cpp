#include "ui/TrayIcon.h"

#include "ui/WarningBadge.h"

TrayIcon::TrayIcon(const QIcon& icon, std::function<void()> bringUpSettingsWindow,
                   std::function<bool()> trayAvailable, QObject* parent)
    : QObject(parent),
      m_normalIcon(icon),
      m_bringUpSettingsWindow(std::move(bringUpSettingsWindow)),
      m_trayAvailable(trayAvailable ? std::move(trayAvailable) : &QSystemTrayIcon::isSystemTrayAvailable)
{
    m_icon.setIcon(icon);
    m_icon.setToolTip(kTrayToolTip);
    connect(&m_icon, &QSystemTrayIcon::activated, this, &TrayIcon::handleActivation);

    // A panel started after the program: add the icon as soon as its tray is there.
    m_trayWatch.setInterval(2000);
    connect(&m_trayWatch, &QTimer::timeout, this, [this] {
        if (m_trayAvailable()) {
            m_trayWatch.stop();
            m_icon.show();
            emit iconAdded();
        }
    });
}

TrayIcon::~TrayIcon()
{
    RemoveTrayIcon();
}

void TrayIcon::AddTrayIcon()
{
    if (m_trayAvailable()) {
        m_icon.show();
        emit iconAdded();
    } else {
        m_trayWatch.start();
    }
}

void TrayIcon::RemoveTrayIcon()
{
    m_trayWatch.stop();
    m_icon.hide();
}

void TrayIcon::handleActivation(QSystemTrayIcon::ActivationReason reason)
{
    // Left click, right click and double-click bring the window up; the middle button does not.
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context &&
        reason != QSystemTrayIcon::DoubleClick)
        return;
    // Pending events run first, from the event loop rather than nested inside the tray's
    // mouse-press handler, where the button release would be handled within its own press.
    QMetaObject::invokeMethod(this, [this] { m_bringUpSettingsWindow(); }, Qt::QueuedConnection);
}

void TrayIcon::showBackupSucceeded(const QDateTime& started)
{
    showHealth(false, QStringLiteral("Letztes Backup: %1 erfolgreich")
                          .arg(started.toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
}

void TrayIcon::showScheduledBackupFailed(const QDateTime& slot)
{
    showHealth(true, QStringLiteral("Backup fehlgeschlagen: %1")
                         .arg(slot.toString(QStringLiteral("dd.MM.yyyy HH:mm"))));
}

void TrayIcon::showHealth(bool warning, const QString& state)
{
    if (warning != m_warningShown) {
        if (warning && m_warningIcon.isNull())
            m_warningIcon = withWarningBadge(m_normalIcon);
        m_icon.setIcon(warning ? m_warningIcon : m_normalIcon);
        m_warningShown = warning;
    }
    // Windows cuts a tray tooltip after 127 characters; both lines stay far below that.
    m_icon.setToolTip(kTrayToolTip + QLatin1Char('\n') + state);
}
