#include "ui/SettingsWindow.h"

#include "core/MessagePort.h"
#include "core/ProgramFolder.h"
#include "settings/Settings.h"
#include "settings/SettingsStore.h"
#include "ui/CheckValues.h"
#include "ui/FileDialogs.h"
#include "ui/ProgramIcon.h"

#include <QDir>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>

namespace {

const QString kFieldsIncomplete = QStringLiteral("Es sind nicht alle benötigten Felder ausgefüllt.");
const QString kBackupSucceeded = QStringLiteral("Das Backup wurde erfolgreich beendet.");
const QString kDefaultDatabaseName = QStringLiteral("kestrelmontagen.mdb");
const QString kDatabaseFilter = QStringLiteral("Access Datenbank (*.mdb);;Alle Dateien (*.*)");
const QString kFolderPickerTitle = QStringLiteral("Verzeichnis für die Sicherungen wählen");

// The layout is drawn in twips (1/1440 inch); converting with the screen's logical DPI keeps
// its proportions on every scale.
class Twips {
public:
    explicit Twips(const QWidget* widget)
        : m_x(widget->logicalDpiX() / 1440.0), m_y(widget->logicalDpiY() / 1440.0)
    {
    }
    int x(int twips) const { return qRound(twips * m_x); }
    int y(int twips) const { return qRound(twips * m_y); }
    QRect rect(int left, int top, int width, int height) const
    {
        return {x(left), y(top), x(width), y(height)};
    }
    QSize size(int width, int height) const { return {x(width), y(height)}; }

private:
    double m_x;
    double m_y;
};

template <typename Widget>
Widget* makeControl(QWidget* parent, const char* name)
{
    auto* widget = new Widget(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Labels take the height of one line of their font, as wide as their text.
QLabel* makeLabel(QWidget* parent, const char* name, const QString& caption, QPoint topLeft)
{
    auto* label = makeControl<QLabel>(parent, name);
    label->setText(caption);
    label->move(topLeft);
    label->adjustSize();
    return label;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& caption, QRect geometry)
{
    auto* button = makeControl<QPushButton>(parent, name);
    button->setText(caption);
    // Enter and Escape must press nothing.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(geometry);
    return button;
}

QLineEdit* makeTextBox(QWidget* parent, const char* name, QRect geometry)
{
    auto* box = makeControl<QLineEdit>(parent, name);
    box->setGeometry(geometry);
    return box;
}

QColor toColor(StatusColour colour)
{
    return QColor::fromRgb(static_cast<QRgb>(colour));
}

} // namespace

SettingsWindow::SettingsWindow(Settings& settings, SettingsStore& store,
                               std::function<QString()> runBackup, MessagePort& messages,
                               FileDialogs& dialogs, QString programFolder, QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_settings(settings),
      m_store(store),
      m_runBackup(std::move(runBackup)),
      m_messages(messages),
      m_dialogs(dialogs),
      m_programFolder(std::move(programFolder))
{
    setObjectName(QStringLiteral("frmSettings"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Kestrelmontagen - Backup"));
    setWindowIcon(programIcon());

    buildMenu();
    buildControls();

    setWindowState(Qt::WindowMinimized);
    txtFilename->setText(m_settings.Filename);
    txtTargetDir->setText(m_settings.TargetDir);
    txtVon->setText(m_settings.Von);
    txtBis->setText(m_settings.Bis);
    txtLastBackupName->setText(m_settings.LastBackupName);
    setStatus(QString(), StatusColour::Red);
}

void SettingsWindow::buildMenu()
{
    mnuDatei = menuBar()->addMenu(QStringLiteral("Datei"));
    mnuDatei->setObjectName(QStringLiteral("mnuDatei"));
    mnuRestore = mnuDatei->addAction(QStringLiteral("Wiederherstellen …"));
    mnuRestore->setObjectName(QStringLiteral("mnuRestore"));
    connect(mnuRestore, &QAction::triggered, this, &SettingsWindow::restoreRequested);
    mnuNotification = mnuDatei->addAction(QStringLiteral("Benachrichtigung …"));
    mnuNotification->setObjectName(QStringLiteral("mnuNotification"));
    connect(mnuNotification, &QAction::triggered, this, &SettingsWindow::notificationRequested);
    mnuAdvanced = mnuDatei->addAction(QStringLiteral("Erweitert …"));
    mnuAdvanced->setObjectName(QStringLiteral("mnuAdvanced"));
    connect(mnuAdvanced, &QAction::triggered, this, &SettingsWindow::advancedRequested);
    mnuLog = mnuDatei->addAction(QStringLiteral("Protokoll öffnen"));
    mnuLog->setObjectName(QStringLiteral("mnuLog"));
    connect(mnuLog, &QAction::triggered, this, &SettingsWindow::logRequested);
    mnuDatei->addSeparator();
    mnuExit = mnuDatei->addAction(QStringLiteral("Beenden"));
    mnuExit->setObjectName(QStringLiteral("mnuExit"));
    connect(mnuExit, &QAction::triggered, this, &SettingsWindow::exitRequested);
}

void SettingsWindow::buildControls()
{
    // The arrangement was drawn for an 8-point dialog font; the platform's larger default would
    // crowd the captions out of their buttons.
    QFont dialogFont = font();
    dialogFont.setPointSizeF(8);
    setFont(dialogFont);

    const Twips tw(this);
    auto* client = new QWidget(this);
    client->setFixedSize(tw.size(5205, 4395));
    m_clientMinimumHeight = client->height();
    setCentralWidget(client);
    // The client area is fixed; the menu bar comes on top of it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    Frame1 = makeControl<QGroupBox>(client, "Frame1");
    Frame1->setTitle(QStringLiteral("Einstellungen"));
    Frame1->setGeometry(tw.rect(60, 120, 5055, 2895));

    Label1 = makeLabel(Frame1, "Label1", QStringLiteral("Zu sichernde Datei (kestrelmontagen.mdb)"),
                       {tw.x(240), tw.y(360)});
    txtFilename = makeTextBox(Frame1, "txtFilename", tw.rect(240, 600, 3375, 285));
    // Selectable and copyable, never typed into; the pale background says so.
    txtFilename->setReadOnly(true);
    QPalette pale = txtFilename->palette();
    pale.setColor(QPalette::Base, pale.color(QPalette::ToolTipBase));
    txtFilename->setPalette(pale);
    Command1 = makeButton(Frame1, "Command1", QStringLiteral("&Durchsuchen"),
                          tw.rect(3720, 600, 1215, 315));

    Label2 = makeLabel(Frame1, "Label2", QStringLiteral("Sicherungspfad"), {tw.x(240), tw.y(1080)});
    txtTargetDir = makeTextBox(Frame1, "txtTargetDir", tw.rect(240, 1320, 3375, 285));
    Command2 = makeButton(Frame1, "Command2", QStringLiteral("D&urchsuchen"),
                          tw.rect(3720, 1320, 1215, 315));

    Label4 = makeLabel(Frame1, "Label4", QStringLiteral("von (HH:MM)"), {tw.x(1320), tw.y(1740)});
    Label5 = makeLabel(Frame1, "Label5", QStringLiteral("bis (HH:MM)"), {tw.x(2580), tw.y(1740)});
    Label3 = makeLabel(Frame1, "Label3", QStringLiteral("Zeitfenster :"), {tw.x(360), tw.y(1980)});
    // Its right end stays left of txtVon even where the font makes the caption wider than drawn.
    Label3->move(qMax(0, qMin(Label3->x(), tw.x(360 + 840) - Label3->width())), Label3->y());
    txtVon = makeTextBox(Frame1, "txtVon", tw.rect(1320, 1980, 975, 285));
    txtBis = makeTextBox(Frame1, "txtBis", tw.rect(2580, 1980, 915, 285));
    TimeKeyFilter::attachTo(txtVon);
    TimeKeyFilter::attachTo(txtBis);
    Command3 = makeButton(Frame1, "Command3", QStringLiteral("Einstellungen &speichern"),
                          tw.rect(2760, 2400, 2175, 315));

    Label6 = makeLabel(client, "Label6", QStringLiteral("Dateiname des letzten Backup"),
                       {tw.x(60), tw.y(3180)});
    txtLastBackupName = makeTextBox(client, "txtLastBackupName", tw.rect(60, 3420, 3015, 285));
    cmdGo = makeButton(client, "cmdGo", QStringLiteral("Manuelles Backup"),
                       tw.rect(3180, 3420, 1935, 315));

    lblStatus = makeControl<QLabel>(client, "lblStatus");
    lblStatus->setGeometry(tw.rect(60, 3780, 5085, 435));
    lblStatus->setWordWrap(true);
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_statusMinimumHeight = lblStatus->height();
    lblNotice = makeControl<QLabel>(client, "lblNotice");
    lblNotice->setGeometry(lblStatus->geometry());
    lblNotice->setWordWrap(true);
    lblNotice->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette red = lblNotice->palette();
    red.setColor(QPalette::WindowText, toColor(StatusColour::Red));
    lblNotice->setPalette(red);
    lblNotice->hide();

    setTabOrder(txtLastBackupName, cmdGo);
    setTabOrder(cmdGo, Command3);
    setTabOrder(Command3, txtBis);
    setTabOrder(txtBis, txtVon);
    setTabOrder(txtVon, Command2);
    setTabOrder(Command2, txtTargetDir);
    setTabOrder(txtTargetDir, Command1);
    setTabOrder(Command1, txtFilename);
    // Takes effect when the window is first activated.
    txtLastBackupName->setFocus();

    connect(Command1, &QPushButton::clicked, this, &SettingsWindow::browseDatabaseClicked);
    connect(Command2, &QPushButton::clicked, this, &SettingsWindow::browseFolderClicked);
    connect(Command3, &QPushButton::clicked, this, &SettingsWindow::saveClicked);
    connect(cmdGo, &QPushButton::clicked, this, &SettingsWindow::manualBackupClicked);
}

void SettingsWindow::setStatus(const QString& text, StatusColour colour)
{
    // The scheduler repeats the same status every second; repainting it each time is waste.
    if (lblStatus->text() == text && lblStatus->palette().color(QPalette::WindowText) == toColor(colour))
        return;
    lblStatus->setText(text);
    QPalette palette = lblStatus->palette();
    palette.setColor(QPalette::WindowText, toColor(colour));
    lblStatus->setPalette(palette);
    fitStatusLines();
}

void SettingsWindow::setNotice(const QString& text)
{
    if (lblNotice->text() == text)
        return;
    lblNotice->setText(text);
    lblNotice->setVisible(!text.isEmpty());
    fitStatusLines();
}

void SettingsWindow::fitStatusLines()
{
    // Each keeps its width and grows downward, as far as its text needs, and the window grows
    // with them: nothing the status or a notice says is cut off.
    const int needed = lblStatus->heightForWidth(lblStatus->width());
    lblStatus->resize(lblStatus->width(), qMax(m_statusMinimumHeight, needed));
    int bottom = lblStatus->geometry().bottom();
    if (!lblNotice->text().isEmpty()) {
        const int status = lblStatus->text().isEmpty() ? 0 : lblStatus->heightForWidth(lblStatus->width());
        lblNotice->move(lblNotice->x(), lblStatus->y() + status);
        lblNotice->resize(lblNotice->width(), lblNotice->heightForWidth(lblNotice->width()));
        bottom = qMax(bottom, lblNotice->geometry().bottom());
    }
    QWidget* client = centralWidget();
    const int margin = m_clientMinimumHeight - (lblStatus->y() + m_statusMinimumHeight);
    const int height = qMax(m_clientMinimumHeight, bottom + 1 + margin);
    if (client->height() != height)
        client->setFixedHeight(height);
}

void SettingsWindow::setLastBackupName(const QString& text)
{
    // Setting a text moves the cursor and drops the selection; rewriting the same path every
    // second would keep the user from selecting it to copy.
    if (txtLastBackupName->text() != text)
        txtLastBackupName->setText(text);
}

void SettingsWindow::bringUp()
{
    const Qt::WindowStates normal =
        windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen);
    // A hidden window is mapped restored right away rather than mapped minimised and restored
    // at once, which makes the window manager animate a minimise the user never asked for.
    if (!isVisible())
        setWindowState(normal);
    show();
    setWindowState(normal);
    raise();
    setVisible(true);
    activateWindow();
}

bool SettingsWindow::FieldsComplete() const
{
    // All four are read every time; no short cut.
    const bool filename = !txtFilename->text().isEmpty();
    const bool targetDir = !txtTargetDir->text().isEmpty();
    const bool von = !txtVon->text().isEmpty();
    const bool bis = !txtBis->text().isEmpty();
    return filename && targetDir && von && bis;
}

bool SettingsWindow::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate)
        txtLastBackupName->setText(m_settings.LastBackupName);
    return QMainWindow::event(event);
}

void SettingsWindow::saveClicked()
{
    if (!FieldsComplete()) {
        setStatus(kFieldsIncomplete, StatusColour::Red);
        return;
    }
    m_settings.Von = txtVon->text();
    m_settings.Bis = txtBis->text();
    m_settings.Filename = txtFilename->text();
    m_settings.TargetDir = txtTargetDir->text();
    m_store.SaveSettings();
}

void SettingsWindow::manualBackupClicked()
{
    if (!FieldsComplete()) {
        setStatus(kFieldsIncomplete, StatusColour::Red);
        return;
    }
    // Works with the saved record; unsaved edits in the boxes play no part. The window answers
    // while the backup runs and may be closed meanwhile, which destroys it: the outcome is
    // shown all the same.
    MessagePort& messages = m_messages;
    const std::function<QString()> runBackup = m_runBackup;
    const QString result = runBackup();
    if (result.isEmpty())
        messages.showMessage(kBackupSucceeded, MessageIcon::Information);
    else
        messages.showMessage(result, MessageIcon::Critical);
}

void SettingsWindow::setBackupRunning(bool running)
{
    cmdGo->setEnabled(!running);
}

void SettingsWindow::browseDatabaseClicked()
{
    QString preset = txtFilename->text();
    if (preset.isEmpty())
        preset = joinProgramPath(m_programFolder, kDefaultDatabaseName);
    const QString chosen = m_dialogs.openFile(this, preset, kDatabaseFilter);
    if (chosen.isEmpty())
        return;
    txtFilename->setText(QDir::toNativeSeparators(chosen));
    // Rewrites the file from the record, which does not hold the chosen file yet; the save
    // button takes it over.
    m_store.SaveSettings();
}

void SettingsWindow::browseFolderClicked()
{
    QString folder = m_dialogs.pickFolder(this, kFolderPickerTitle);
    if (folder.isEmpty())
        return;
    folder = QDir::toNativeSeparators(folder);
    if (!folder.endsWith(QDir::separator()))
        folder += QDir::separator();
    txtTargetDir->setText(folder);
}
