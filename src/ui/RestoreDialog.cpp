/*
 * Builds the restore window, keeps its list of backups in step with the folders, and carries out
 * the copy or the replacement the user picks. The constructor creates the widgets and then fills
 * them. Each fill reads the backups into m_backups, makes one row per entry in the same order and
 * starts a new set of checks, whose answers arrive later by row number. That shared order is what
 * lets a row, a verdict and a backup find each other by index alone. The click handlers resolve
 * the selected row, ask through the prompts, let the Restore object do the work and report the
 * outcome through the message port.
 */
#include "ui/RestoreDialog.h"

#include "archive/HistoryGrid.h"
#include "archive/Restore.h"
#include "core/Clock.h"
#include "core/MessagePort.h"
#include "history/BackupLog.h"
#include "settings/Settings.h"
#include "ui/ProgramIcon.h"
#include "ui/RestorePrompts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTreeWidget>

namespace {

// The order must match both the header labels in buildControls and the strings each row is built
// from in fillList. The loop there that fits column widths also relies on the first four columns
// standing before VerdictColumn.
enum Column { FileColumn, KindColumn, WrittenColumn, SizeColumn, VerdictColumn, PlaceColumn };

// The window waits this long for the second folder before it lists without it.
constexpr std::chrono::seconds kSecondFolderAnswer{5};

const QColor kSucceeded = QColor::fromRgb(0, 128, 0);
const QColor kFailed = QColor::fromRgb(255, 0, 0);
const QColor kNone = QColor::fromRgb(210, 210, 210);

QString dateTimeText(const QDateTime& when)
{
    return when.toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// The traditional format divides by 1024, and the German locale sets a decimal comma: 1536 bytes
// become "1,5 kB".
QString sizeText(qint64 bytes)
{
    return QLocale(QLocale::German).formattedDataSize(bytes, 1, QLocale::DataSizeTraditionalFormat);
}

QString dayText(const QDate& day)
{
    return QLocale(QLocale::German).toString(day, QStringLiteral("ddd dd.MM."));
}

// A line of the question; one that begins a group has a gap above it.
QString paragraph(const QString& text, bool beginsGroup = true)
{
    return (beginsGroup ? QStringLiteral("<p style=\"margin:12px 0 0 0\">")
                        : QStringLiteral("<p style=\"margin:0\">")) +
           text.toHtmlEscaped() + QStringLiteral("</p>");
}

// A path on a line of its own that the box never breaks, above all not after "C:"; one too
// long for a line goes on the next only after a separator.
QString pathLines(const QString& path)
{
    // Counted in characters. With 74 on the line a piece of 6 still fits, making exactly 80; with
    // 75 it starts a new line.
    constexpr qsizetype kLineLength = 80;
    QStringList lines{QString()};
    qsizetype start = 0;
    while (start < path.size()) {
        qsizetype end = path.indexOf(QDir::separator(), start);
        // `end` lies one past the separator, so the separator stays with the piece before it.
        // "C:\Daten\a.mdb" with backslash as separator gives "C:\" (0 to 3), "Daten\" (3 to 9) and
        // "a.mdb" (9 to 14), where no further separator is found and the size ends the loop.
        end = end < 0 ? path.size() : end + 1;
        const QString piece = path.mid(start, end - start);
        // An empty line takes any piece, however long, so a single name of more than 80 characters
        // gets a line of its own and no blank line comes before it.
        if (!lines.last().isEmpty() && lines.last().size() + piece.size() > kLineLength)
            lines.append(QString());
        lines.last() += piece;
        start = end;
    }
    QString html;
    for (const QString& line : std::as_const(lines))
        html += QStringLiteral("<p style=\"white-space:pre; margin:0\">") + line.toHtmlEscaped() +
                QStringLiteral("</p>");
    return html;
}

// Long operations keep the window as it is; the cursor says that something is going on.
class BusyCursor {
public:
    // Qt keeps override cursors on a stack, so each set needs exactly one restore. The destructor
    // does it on every way out of the scope, and copying is deleted because a copy would restore a
    // second time.
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace

// Settings, log, clock, restore, messages and prompts are held by reference and must outlive the
// dialog. The check is kept as a member because every refill of the list builds a new BackupChecks
// from it. buildControls has to run before refresh, which writes into the widgets.
RestoreDialog::RestoreDialog(const Settings& settings, Restore& restore, const BackupLog& log,
                             const Clock& clock, BackupChecks::Check check, MessagePort& messages,
                             RestorePrompts& prompts, QWidget* parent)
    : QDialog(parent),
      m_settings(settings),
      m_restore(restore),
      m_log(log),
      m_clock(clock),
      m_check(std::move(check)),
      m_messages(messages),
      m_prompts(prompts)
{
    setObjectName(QStringLiteral("frmRestore"));
    setWindowTitle(QStringLiteral("Wiederherstellen"));
    setWindowIcon(programIcon());
    buildControls();
    refresh();
}

void RestoreDialog::buildControls()
{
    auto* layout = new QVBoxLayout(this);

    lblDatabase = new QLabel(this);
    lblDatabase->setObjectName(QStringLiteral("lblDatabase"));
    lblDatabase->setWordWrap(true);
    layout->addWidget(lblDatabase);

    lstBackups = new QTreeWidget(this);
    lstBackups->setObjectName(QStringLiteral("lstBackups"));
    lstBackups->setRootIsDecorated(false);
    lstBackups->setUniformRowHeights(true);
    lstBackups->setSelectionMode(QAbstractItemView::SingleSelection);
    lstBackups->setHeaderLabels({QStringLiteral("Datei"), QStringLiteral("Art"),
                                 QStringLiteral("Datum und Uhrzeit"), QStringLiteral("Größe"),
                                 QStringLiteral("Prüfung"), QStringLiteral("Ort")});
    lstBackups->setMinimumSize(900, 240);
    layout->addWidget(lstBackups, 1);

    auto* buttons = new QHBoxLayout;
    cmdSaveCopy = new QPushButton(QStringLiteral("Kopie speichern unter …"), this);
    cmdSaveCopy->setObjectName(QStringLiteral("cmdSaveCopy"));
    cmdReplace = new QPushButton(QStringLiteral("Datenbank ersetzen …"), this);
    cmdReplace->setObjectName(QStringLiteral("cmdReplace"));
    cmdClose = new QPushButton(QStringLiteral("Schließen"), this);
    cmdClose->setObjectName(QStringLiteral("cmdClose"));
    // Push buttons in a QDialog are auto-default otherwise, and Enter pressed in the list would
    // then click one of them.
    for (QPushButton* button : {cmdSaveCopy, cmdReplace, cmdClose})
        button->setAutoDefault(false);
    buttons->addWidget(cmdSaveCopy);
    buttons->addWidget(cmdReplace);
    buttons->addStretch();
    buttons->addWidget(cmdClose);
    layout->addLayout(buttons);

    auto* history = new QGroupBox(QStringLiteral("Backups der letzten 14 Tage"), this);
    auto* historyLayout = new QVBoxLayout(history);
    grdHistory = new QTableWidget(history);
    grdHistory->setObjectName(QStringLiteral("grdHistory"));
    grdHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdHistory->setSelectionMode(QAbstractItemView::NoSelection);
    grdHistory->setFocusPolicy(Qt::NoFocus);
    grdHistory->horizontalHeader()->setDefaultSectionSize(34);
    grdHistory->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdHistory->verticalHeader()->setDefaultSectionSize(18);
    grdHistory->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    historyLayout->addWidget(grdHistory);
    lblHistoryNote = new QLabel(history);
    lblHistoryNote->setObjectName(QStringLiteral("lblHistoryNote"));
    lblHistoryNote->setWordWrap(true);
    historyLayout->addWidget(lblHistoryNote);
    layout->addWidget(history);

    // Both actions need a backup, so they follow the selection. fillList relies on this connection
    // too: selecting the first row there is what turns the buttons on.
    connect(lstBackups, &QTreeWidget::itemSelectionChanged, this, [this] {
        const bool any = chosen() != nullptr;
        cmdSaveCopy->setEnabled(any);
        cmdReplace->setEnabled(any);
    });
    connect(cmdSaveCopy, &QPushButton::clicked, this, &RestoreDialog::saveCopyClicked);
    connect(cmdReplace, &QPushButton::clicked, this, &RestoreDialog::replaceClicked);
    connect(cmdClose, &QPushButton::clicked, this, &QDialog::close);
}

void RestoreDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    // A wrapped label needs more lines the narrower the window is, and its minimum counts one:
    // the window would open lower than the list, the fixed grid and the note need, and they
    // would be drawn over each other.
    const int needed = layout()->totalHeightForWidth(width());
    // Raising the minimum can itself resize the window and lead back here; comparing with the
    // present minimum ends that cycle once the value has settled. A layout without a height that
    // depends on its width answers -1, which is skipped.
    if (needed > 0 && needed != minimumHeight())
        setMinimumHeight(needed);
}

void RestoreDialog::refresh()
{
    fillList();
    fillHistory();
}

// Only the list is read again, since the history grid comes from the log and does not depend on
// this folder. An unset function counts as an empty folder path in fillList.
void RestoreDialog::setSecondFolder(std::function<QString()> secondFolder)
{
    m_secondFolder = std::move(secondFolder);
    fillList();
}

// Replaces m_backups, so every pointer chosen() handed out before is invalid afterwards. The old
// checks must go first, because their answers carry only a row number and would land on whichever
// backup now has that row.
void RestoreDialog::fillList()
{
    // The checks of the previous list stop; their late answers go with them.
    delete m_checks;
    m_checks = nullptr;

    MaybeFailure secondFolderFailure;
    m_backups = listBackups(m_settings, m_secondFolder ? m_secondFolder() : QString(),
                            kSecondFolderAnswer, &secondFolderFailure);
    QString heading = QStringLiteral("Backups der Datenbank %1, die neuesten zuerst:")
                          .arg(QDir::toNativeSeparators(m_settings.Filename));
    // A second folder that could not be listed is no reason to stop: the backups that were found
    // are still shown, and the heading says which are missing and why.
    if (secondFolderFailure)
        heading += QStringLiteral("\nDie Backups im Zweitziel-Ordner fehlen in der Liste: ") +
                   secondFolderFailure->description;
    lblDatabase->setText(heading);
    lstBackups->clear();
    QList<QTreeWidgetItem*> items;
    QStringList paths;
    for (const BackupFile& backup : std::as_const(m_backups)) {
        auto* item = new QTreeWidgetItem(
            {QFileInfo(backup.path).fileName(), kindText(backup.kind), dateTimeText(backup.written),
             sizeText(backup.size), QStringLiteral("wird geprüft …"), placeText(backup.place)});
        item->setToolTip(FileColumn, backup.path);
        item->setTextAlignment(SizeColumn, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
        paths.append(backup.path);
    }
    lstBackups->addTopLevelItems(items);
    for (int column = FileColumn; column < VerdictColumn; ++column)
        lstBackups->resizeColumnToContents(column);
    // Off first, so that an empty list leaves nothing to click. With at least one row, selecting
    // the first, which the heading calls the newest, enables both again through the selection
    // signal.
    cmdSaveCopy->setEnabled(false);
    cmdReplace->setEnabled(false);
    if (!items.isEmpty())
        lstBackups->setCurrentItem(items.first());

    // Started last, when all rows exist, since each answer is written into the row at the index of
    // its path. The dialog is the parent and deletes the checks if no refill does so earlier.
    m_checks = new BackupChecks(m_check, this);
    connect(m_checks, &BackupChecks::checked, this, &RestoreDialog::showVerdict);
    m_checks->start(paths);
}

void RestoreDialog::showVerdict(int index, const QString& verdict, bool good)
{
    QTreeWidgetItem* item = lstBackups->topLevelItem(index);
    if (!item)
        return;
    item->setText(VerdictColumn, verdict);
    item->setToolTip(VerdictColumn, verdict);
    item->setForeground(VerdictColumn, good ? kSucceeded : kFailed);
}

// Days are rows and hours are columns, and cells and toolTips are both indexed in that order.
// clear() drops the old items and labels but not the dimensions, so the counts are set anew before
// labels and cells go in.
void RestoreDialog::fillHistory()
{
    const HistoryGrid grid =
        buildHistoryGrid(m_log, m_clock.now().date(), m_settings.Von, m_settings.Bis);
    grdHistory->clear();
    grdHistory->setRowCount(int(grid.days.size()));
    grdHistory->setColumnCount(int(grid.hours.size()));
    QStringList hours;
    for (int hour : grid.hours)
        hours.append(QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
    grdHistory->setHorizontalHeaderLabels(hours);
    QStringList days;
    for (const QDate& day : grid.days)
        days.append(dayText(day));
    grdHistory->setVerticalHeaderLabels(days);
    for (int row = 0; row < grid.days.size(); ++row) {
        for (int column = 0; column < grid.hours.size(); ++column) {
            auto* cell = new QTableWidgetItem;
            switch (grid.cells[row][column]) {
            case HistoryGrid::Cell::Succeeded:
                cell->setBackground(kSucceeded);
                break;
            case HistoryGrid::Cell::Failed:
                cell->setBackground(kFailed);
                break;
            case HistoryGrid::Cell::None:
                cell->setBackground(kNone);
                break;
            }
            cell->setToolTip(grid.toolTips[row][column]);
            grdHistory->setItem(row, column, cell);
        }
    }
    // As large as the grid, so that all of it shows at once.
    const int width = grdHistory->verticalHeader()->sizeHint().width() +
                      grdHistory->horizontalHeader()->length() + 2 * grdHistory->frameWidth();
    // length() is the sum of all sections, so the fixed sizes from buildControls decide it: 14
    // rows of 18 pixels make 252, to which the header and the frame on both sides are added.
    const int height = grdHistory->horizontalHeader()->sizeHint().height() +
                       grdHistory->verticalHeader()->length() + 2 * grdHistory->frameWidth();
    grdHistory->setFixedSize(width, height);
    lblHistoryNote->setText(grid.note);
    lblHistoryNote->setVisible(!grid.note.isEmpty());
}

const BackupFile* RestoreDialog::chosen() const
{
    const QTreeWidgetItem* item = lstBackups->currentItem();
    // The current row can be unselected, for instance after a Ctrl+click on it, and then counts as
    // no choice. The pointer returned refers into m_backups and holds only until the next
    // fillList.
    if (!item || !item->isSelected())
        return nullptr;
    const int index = lstBackups->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
    return index >= 0 && index < m_backups.size() ? &m_backups[index] : nullptr;
}

void RestoreDialog::saveCopyClicked()
{
    const BackupFile* backup = chosen();
    if (!backup)
        return;
    // Copied before the file prompt opens: a modal dialog runs its own event loop, and a refill of
    // the list during it would leave `backup` dangling.
    const QString source = backup->path;
    const QString preset =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(QFileInfo(source).fileName());
    const QString destination = m_prompts.saveCopyPath(this, preset);
    if (destination.isEmpty())
        return;
    MaybeFailure failure;
    {
        // The inner scope ends before any message is shown, so the wait cursor does not stay on
        // over the message box.
        BusyCursor busy;
        failure = m_restore.copyTo(source, destination);
    }
    if (failure)
        m_messages.showMessage(failure->message(), MessageIcon::Critical);
    else
        m_messages.showMessage(QStringLiteral("Die Kopie des Backups wurde gespeichert:\n%1")
                                   .arg(QDir::toNativeSeparators(destination)),
                               MessageIcon::Information);
}

void RestoreDialog::replaceClicked()
{
    const BackupFile* backup = chosen();
    if (!backup)
        return;
    // A full copy for the same reason as in saveCopyClicked; its path and time are needed again
    // after the question and after the replacement.
    const BackupFile source = *backup;
    // Whoever has the database open is told before anyone is asked to say yes.
    MaybeFailure failure;
    {
        BusyCursor busy;
        failure = m_restore.whyNotReplace(source.path);
    }
    if (failure) {
        m_messages.showMessage(failure->message(), MessageIcon::Critical);
        return;
    }
    const QString database = QDir::toNativeSeparators(m_settings.Filename);
    const QFileInfo live(database);
    const QString liveState =
        live.exists()
            ? QStringLiteral("zuletzt geändert am %1 um %2 Uhr")
                  .arg(live.lastModified().toString(QStringLiteral("dd.MM.yyyy")),
                       live.lastModified().toString(QStringLiteral("HH:mm")))
            : QStringLiteral("zur Zeit nicht vorhanden");
    // The pieces are joined as HTML for a rich text box. Both helpers escape what they are given,
    // so an "&" or "<" in a folder name appears as typed. Passing false keeps the time stamp
    // directly beneath its path without a gap.
    const QString question =
        paragraph(QStringLiteral("Soll die Datenbank")) + pathLines(database) +
        paragraph(QStringLiteral("(%1)").arg(liveState), false) +
        paragraph(QStringLiteral("durch das Backup")) + pathLines(source.path) +
        paragraph(QStringLiteral("(vom %1 um %2 Uhr)")
                      .arg(source.written.toString(QStringLiteral("dd.MM.yyyy")),
                           source.written.toString(QStringLiteral("HH:mm"))),
                  false) +
        paragraph(QStringLiteral("ersetzt werden?")) +
        paragraph(QStringLiteral("Die jetzige Datenbank wird vorher als")) +
        pathLines(m_restore.keptDatabasePath()) +
        paragraph(QStringLiteral("aufbewahrt. Niemand darf die Datenbank während des Ersetzens "
                                 "geöffnet haben."),
                  false);
    if (!m_prompts.confirm(this, question))
        return;
    QString kept;
    {
        BusyCursor busy;
        // This can still fail although whyNotReplace found nothing, as someone may have opened the
        // database while the question stood on the screen.
        failure = m_restore.replaceDatabase(source.path, &kept);
    }
    if (failure) {
        m_messages.showMessage(failure->message(), MessageIcon::Critical);
        return;
    }
    QString done = QStringLiteral("Die Datenbank wurde durch das Backup vom %1 ersetzt.")
                       .arg(dateTimeText(source.written));
    // `kept` stays empty when no path of an earlier database was reported, and the message then
    // leaves that part out.
    if (!kept.isEmpty())
        done += QStringLiteral("\n\nDie vorige Datenbank liegt unter\n%1").arg(kept);
    m_messages.showMessage(done, MessageIcon::Information);
    // Reached only after a successful replacement; the list, its checks and the history are then
    // read again.
    refresh();
}
