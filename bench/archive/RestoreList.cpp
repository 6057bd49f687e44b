// restore_list_first_rows_ms: from opening the restore window over 400 backups until it is on
// the (offscreen) screen with its rows, while their checks run. restore_list_all_checked_ms:
// until the last verdict is shown. The backups are the real Jet 3 database of the fixtures
// where it is there (restore_list_real_databases: 1), otherwise random bytes.
#include "archive/BackupFileCheck.h"
#include "archive/Generations.h"
#include "archive/HardLink.h"
#include "archive/Restore.h"
#include "core/Clock.h"
#include "core/MessagePort.h"
#include "history/BackupLog.h"
#include "settings/Settings.h"
#include "ui/RestoreDialog.h"
#include "ui/RestorePrompts.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWindow>
#include <QTreeWidget>

#include <cstdio>

namespace {

constexpr int kBackups = 400;

// Swallows both kinds of message, so nothing the window reports can hold the run up waiting for a
// click.
class NoMessages final : public MessagePort {
public:
    void showMessage(const QString&, MessageIcon) override {}
    void showAndContinue(const QString&, MessageIcon) override {}
};

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the QApplication, whose constructor chooses the platform plugin; set
    // later, it would have no effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir work(QCoreApplication::applicationDirPath() + QStringLiteral("/list-bench-XXXXXX"));
    QDir(work.path()).mkpath(QStringLiteral("Backup/Archiv"));
    Settings settings;
    settings.Filename = work.filePath(QStringLiteral("kestrelmontagen.mdb"));
    settings.TargetDir = work.filePath(QStringLiteral("Backup")) + QDir::separator();
    settings.Von = QStringLiteral("07:00");
    settings.Bis = QStringLiteral("18:00");
    // Copies of a real database where there is one, otherwise random bytes the check refuses.
    QFile fixture(QStringLiteral(KMB_FIXTURES_DIR "/nwind-jet3.mdb"));
    QByteArray bytes;
    if (fixture.open(QIODevice::ReadOnly)) {
        bytes = fixture.readAll();
    } else {
        // 64 KiB is 16384 whole quint32 values, so the fill leaves no byte unset; the fixed seed
        // gives the same bytes in each run.
        bytes.resize(64 * 1024);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    }
    std::printf("restore_list_real_databases: %d\n", fixture.isOpen() ? 1 : 0);
    QString first;
    for (int i = 0; i < kBackups; ++i) {
        // One backup a day going backwards, from 2026-12-16 for i = 0 to 2025-11-12 for i = 399,
        // so no two names are the same.
        const QDate day = QDate(2026, 12, 16).addDays(-i);
        QFile file(work.filePath(QStringLiteral("Backup/Archiv/kestrelmontagen_%1.mdb")
                                     .arg(day.toString(Qt::ISODate))));
        // One file under many names spares the disk 400 copies.
        if (i > 0 && !makeHardLink(first, file.fileName()))
            continue;
        if (i == 0)
            first = file.fileName();
        // Reached for the first file and for a name whose link could not be made, which then gets
        // a full copy of its own.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "bench_restore_list: cannot write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }

    SystemClock clock;
    BackupFileCheck check;
    BackupLog log(work.path());
    Generations generations(settings, check, clock, &log);
    Restore restore(settings, check, clock, &log, generations);
    NoMessages messages;
    QtRestorePrompts prompts;

    // Started before the constructor, so building the window counts towards the first figure.
    QElapsedTimer timer;
    timer.start();
    RestoreDialog dialog(settings, restore, log, clock,
                         [](const QString& path) { return checkAccessFile(path); }, messages, prompts);
    dialog.show();
    // No exec() runs here, so the events that create and expose the window are handled only by
    // this loop. windowHandle() is null until the native window exists.
    while (!dialog.windowHandle() || !dialog.windowHandle()->isExposed())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    QCoreApplication::processEvents();
    const double firstRows = timer.nsecsElapsed() / 1e6;
    auto* list = dialog.findChild<QTreeWidget*>(QStringLiteral("lstBackups"));
    // With any other number of rows the times would describe a different list, so the run ends
    // without printing them.
    if (!list || list->topLevelItemCount() != kBackups)
        return 1;
    std::fflush(stdout);
    // The pointer is held through the wait, so the window must update this row in place, not
    // rebuild the list. Watching one row stands for the whole list only while the last row is also
    // the last to get its verdict.
    QTreeWidgetItem* last = list->topLevelItem(kBackups - 1);
    // Must match the window's text for a pending check letter for letter; otherwise the loop ends
    // at once and the second time nearly equals the first.
    while (last->text(4) == QStringLiteral("wird geprüft …"))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    // The timer was not restarted, so this time contains firstRows.
    const double allChecked = timer.nsecsElapsed() / 1e6;

    std::printf("restore_list_first_rows_ms: %.1f\n", firstRows);
    std::printf("restore_list_all_checked_ms: %.1f\n", allChecked);
    return 0;
}
