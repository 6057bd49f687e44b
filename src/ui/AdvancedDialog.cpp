/*
 * Lets the user type or pick a second backup folder and stores it under its own key. The
 * constructor builds the controls and fills the field from the store; nothing is written until OK.
 * Saving then runs in a fixed order: it refuses a relative path or one inside the backup folder,
 * writes the value, and only afterwards looks whether the folder can be reached. That last step
 * can only inform the user, as the value is already stored by then.
 */
#include "ui/AdvancedDialog.h"

#include "archive/BackupNames.h"
#include "archive/SecondFolder.h"
#include "core/MessagePort.h"
#include "core/WithinLimit.h"
#include "settings/Settings.h"
#include "ui/FileDialogs.h"
#include "ui/ProgramIcon.h"

#include <QBoxLayout>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const QString kZweitzielKey = QStringLiteral("Zweitziel");
const QString kFolderPickerTitle = QStringLiteral("Zweitziel-Ordner wählen");

// How long saving waits to hear whether the folder is there; a network folder asleep may take
// longer, and is then told as not reachable for now.
constexpr std::chrono::seconds kLookLimit{5};

// On Windows "D:\Backup" and "d:\backup" name one folder, so both comparisons in isSameOrInside
// have to ignore case there.
Qt::CaseSensitivity pathCase()
{
#ifdef _WIN32
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

// Compares the paths as text without touching the disk, so a network folder that is asleep cannot
// hold it up. cleanPath drops a trailing separator and resolves "..", which makes "D:\Backup\" and
// "D:\Backup" equal.
bool isSameOrInside(const QString& folder, const QString& outer)
{
    const QString inner = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    QString around = QDir::cleanPath(QDir::fromNativeSeparators(outer));
    if (inner.compare(around, pathCase()) == 0)
        return true;
    // The closing slash keeps a mere common beginning from counting: "D:/Backup2" does not start
    // with "D:/Backup/", while "D:/Backup/x" does. A root such as "D:/" keeps its slash through
    // cleanPath and must not get a second one.
    if (!around.endsWith(QLatin1Char('/')))
        around += QLatin1Char('/');
    return inner.startsWith(around, pathCase());
}

} // namespace

AdvancedDialog::AdvancedDialog(const Settings& settings, AdvancedSettingsStore store,
                               MessagePort& messages, FileDialogs& dialogs, QWidget* parent)
    : QDialog(parent),
      m_settings(settings),
      m_store(std::move(store)),
      m_messages(messages),
      m_dialogs(dialogs)
{
    setObjectName(QStringLiteral("frmAdvanced"));
    setWindowTitle(QStringLiteral("Erweitert"));
    setWindowIcon(programIcon());

    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(QStringLiteral("Zweitziel"), this);
    auto* groupLayout = new QVBoxLayout(group);
    lblZweitziel = new QLabel(
        QStringLiteral("Ein zweiter Sicherungsordner, nicht auf demselben Datenträger wie der "
                       "Sicherungspfad: auf einem NAS (z. B. \\\\nas\\sicherung), einer "
                       "USB-Festplatte oder in einem Cloud-Ordner (OneDrive, Nextcloud). Nach "
                       "jedem erfolgreichen Backup wird das Tagesbackup dorthin kopiert. Leer: "
                       "keine Kopie."),
        group);
    lblZweitziel->setObjectName(QStringLiteral("lblZweitziel"));
    lblZweitziel->setWordWrap(true);
    groupLayout->addWidget(lblZweitziel);
    auto* row = new QHBoxLayout;
    txtZweitziel = new QLineEdit(group);
    txtZweitziel->setObjectName(QStringLiteral("txtZweitziel"));
    txtZweitziel->setMinimumWidth(360);
    cmdBrowseZweitziel = new QPushButton(QStringLiteral("&Durchsuchen"), group);
    cmdBrowseZweitziel->setObjectName(QStringLiteral("cmdBrowseZweitziel"));
    row->addWidget(txtZweitziel, 1);
    row->addWidget(cmdBrowseZweitziel);
    groupLayout->addLayout(row);
    layout->addWidget(group);

    auto* buttons = new QHBoxLayout;
    cmdOk = new QPushButton(QStringLiteral("OK"), this);
    cmdOk->setObjectName(QStringLiteral("cmdOk"));
    cmdCancel = new QPushButton(QStringLiteral("Abbrechen"), this);
    cmdCancel->setObjectName(QStringLiteral("cmdCancel"));
    // Push buttons in a dialog are auto-default, so one with the focus would take Enter for
    // itself. With these two switched off, Enter leads to OK.
    cmdBrowseZweitziel->setAutoDefault(false);
    cmdCancel->setAutoDefault(false);
    cmdOk->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(cmdOk);
    buttons->addWidget(cmdCancel);
    layout->addLayout(buttons);

    AdvancedSettings advanced;
    // A failed load is reported, and the window opens all the same.
    if (const MaybeFailure failure = m_store.load(advanced))
        m_messages.showMessage(failure->message(), MessageIcon::None);
    txtZweitziel->setText(advanced.Zweitziel);

    connect(cmdBrowseZweitziel, &QPushButton::clicked, this, &AdvancedDialog::browseClicked);
    connect(cmdOk, &QPushButton::clicked, this, &AdvancedDialog::saveClicked);
    connect(cmdCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void AdvancedDialog::browseClicked()
{
    const QString folder = m_dialogs.pickFolder(this, kFolderPickerTitle);
    // An empty answer means the user cancelled; the text typed so far stays.
    if (!folder.isEmpty())
        txtZweitziel->setText(QDir::toNativeSeparators(folder));
}

void AdvancedDialog::saveClicked()
{
    // Trimmed here because the file format trims nothing: a blank at the end would become part of
    // the stored path. An empty field passes the checks below and is saved as empty, which turns
    // the copy off.
    const QString folder = QDir::toNativeSeparators(txtZweitziel->text().trimmed());
    if (!folder.isEmpty() && QDir::isRelativePath(folder)) {
        m_messages.showMessage(QStringLiteral("Bitte geben Sie den Zweitziel-Ordner mit "
                                              "vollständigem Pfad an."),
                               MessageIcon::Critical);
        return;
    }
    const QString backupFolder = BackupNames(m_settings).backupFolder();
    // With no TargetDir set there is no backup folder to compare with, so the check is left out.
    if (!folder.isEmpty() && !m_settings.TargetDir.isEmpty() && isSameOrInside(folder, backupFolder)) {
        m_messages.showMessage(
            QStringLiteral("Der Zweitziel-Ordner darf nicht der Sicherungspfad sein und nicht "
                           "darin liegen: Die Kopien dort gingen mit ihm verloren."),
            MessageIcon::Critical);
        return;
    }
    // Stored before the folder is looked for, so that a USB disk not plugged in at the moment can
    // still be set.
    if (const MaybeFailure failure = m_store.saveValues({{kZweitzielKey, folder}})) {
        m_messages.showMessage(failure->message(), MessageIcon::None);
        return;
    }
    if (!folder.isEmpty()) {
        // Two levels of optional: the outer one is empty when no answer came within kLookLimit,
        // the inner one holds the failure, if there was one. The lambda takes its own copy of the
        // path and so does not depend on this function's variables.
        const std::optional<MaybeFailure> there = runWithin<MaybeFailure>(
            kLookLimit, [folder] { return secondFolderThere(folder); });
        const QString why = !there ? QStringLiteral("Der Ordner antwortet nicht.")
                                   : (*there ? (*there)->description : QString());
        if (!why.isEmpty())
            m_messages.showMessage(
                QStringLiteral("Der Zweitziel-Ordner ist gespeichert, zur Zeit aber nicht "
                               "erreichbar: %1\n\nDie Kopien folgen nach einem Backup, sobald er "
                               "erreichbar ist.")
                    .arg(why),
                MessageIcon::Information);
    }
    // Reached with an unreachable folder too, since that is a notice and not an error.
    accept();
}
