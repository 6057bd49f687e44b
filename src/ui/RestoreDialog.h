#pragma once

#include "archive/BackupList.h"

#include <QDialog>
#include <QList>

#include <functional>

class BackupLog;
class Clock;
class MessagePort;
class QLabel;
class QPushButton;
class QTableWidget;
class QTreeWidget;
class Restore;
class RestorePrompts;
struct Settings;

// frmRestore: every backup of the database with its check, a copy of one saved anywhere or one
// put in place of the database, and the last 14 days of the backup log as a grid.
class RestoreDialog final : public QDialog {
    Q_OBJECT
public:
    RestoreDialog(const Settings& settings, Restore& restore, const BackupLog& log,
                  const Clock& clock, BackupChecks::Check check, MessagePort& messages,
                  RestorePrompts& prompts, QWidget* parent = nullptr);

    // Reads the backup folder and the log again; the checks start over.
    void refresh();
    // The second folder whose generations the list shows beside the backup folder's, read anew
    // each time the list is; the list is read again now.
    void setSecondFolder(std::function<QString()> secondFolder);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildControls();
    void fillList();
    void fillHistory();
    void showVerdict(int index, const QString& verdict, bool good);
    const BackupFile* chosen() const;
    void saveCopyClicked();
    void replaceClicked();

    const Settings& m_settings;
    Restore& m_restore;
    const BackupLog& m_log;
    const Clock& m_clock;
    BackupChecks::Check m_check;
    MessagePort& m_messages;
    RestorePrompts& m_prompts;
    std::function<QString()> m_secondFolder;
    QList<BackupFile> m_backups;
    BackupChecks* m_checks = nullptr;

    QLabel* lblDatabase = nullptr;
    QTreeWidget* lstBackups = nullptr;
    QPushButton* cmdSaveCopy = nullptr;
    QPushButton* cmdReplace = nullptr;
    QPushButton* cmdClose = nullptr;
    QTableWidget* grdHistory = nullptr;
    QLabel* lblHistoryNote = nullptr;
};
