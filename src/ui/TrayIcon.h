#pragma once

#include <QDateTime>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

inline const QString kTrayToolTip = QStringLiteral("Kestrelmontagen - Backup");

// frmTrayIcon: owns the notification-area icon for the whole run. A click on the icon brings the
// settings window up; the icon has no menu.
class TrayIcon final : public QObject {
    Q_OBJECT
public:
    // `trayAvailable` tells whether the desktop has a notification area now; by default the
    // toolkit asks the desktop.
    TrayIcon(const QIcon& icon, std::function<void()> bringUpSettingsWindow,
             std::function<bool()> trayAvailable = {}, QObject* parent = nullptr);
    // Unloading removes the icon.
    ~TrayIcon() override;

    void AddTrayIcon();
    void RemoveTrayIcon();

    // Without a notification area the icon waits until one appears; meanwhile the caller keeps
    // the settings window reachable in the task bar.
    bool isShown() const { return m_icon.isVisible(); }

    // The reaction to the tray's report of a mouse action on the icon.
    void handleActivation(QSystemTrayIcon::ActivationReason reason);

    // The health of the backups of this run, on the icon and in a second line of the tooltip.
    // A failed scheduled backup puts a warning mark on the icon; the next success takes it off.
    void showBackupSucceeded(const QDateTime& started);
    void showScheduledBackupFailed(const QDateTime& slot);
    bool showsWarning() const { return m_warningShown; }
    QString toolTip() const { return m_icon.toolTip(); }
    QIcon icon() const { return m_icon.icon(); }

signals:
    void iconAdded();

private:
    void showHealth(bool warning, const QString& state);

    QSystemTrayIcon m_icon;
    QIcon m_normalIcon;
    QIcon m_warningIcon; // drawn on the first failure only
    bool m_warningShown = false;
    std::function<void()> m_bringUpSettingsWindow;
    std::function<bool()> m_trayAvailable;
    QTimer m_trayWatch;
};
