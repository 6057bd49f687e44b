#include "service/HeadlessProgram.h"

#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "core/WorkerThread.h"
#include "scheduler/ScheduleDecision.h"
#include "settings/SettingsFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>

namespace {

const QString kNextStartPrefix = QStringLiteral("nächster Backup start : ");

} // namespace

HeadlessProgram::HeadlessProgram(HeadlessServices services, BackupCaller caller)
    : m_services(std::move(services)),
      m_caller(caller),
      m_settingsPath(joinProgramPath(m_services.programFolder, kSettingsFileName)),
      m_backups({m_settings, m_services.connections, m_services.passwords,
                 static_cast<LastBackupField&>(*this), m_services.clock, m_services.programFolder,
                 m_services.fileCheck, static_cast<BackgroundWork*>(this), m_services.copyWaits,
                 caller, m_services.claimWaits}),
      m_secondFolderCopies({m_settings, m_services.programFolder, m_services.clock}),
      m_scheduler(m_settings, m_services.clock, static_cast<SchedulerView&>(*this),
                  static_cast<BackupRunner&>(*this), static_cast<MessagePort&>(*this))
{
    // A coarse timer may fire up to 5 % late, past the hour it was aimed at.
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HeadlessProgram::tick);
    // The day's generation goes to the second folder as in the tray program; it writes its own
    // log lines, and what keeps it from the folder is one more line here.
    m_secondFolderCopies.attachTo(m_backups);
    connect(&m_secondFolderCopies, &SecondFolderCopies::noticeChanged, this,
            [this](const QString& notice) {
                if (!notice.isEmpty())
                    m_services.print(m_caller == BackupCaller::Service ? timestamped(notice) : notice);
            });
}

HeadlessProgram::~HeadlessProgram() = default;

void HeadlessProgram::startSchedule()
{
    reloadSettings(true);
    m_services.print(timestamped(settingsLine(QStringLiteral("KM_Backup sichert ohne Fenster: "))));
    m_scheduleRunning = true;
    m_timer.start(1000);
}

int HeadlessProgram::backupNow()
{
    reloadSettings(true);
    if (!QFileInfo(m_settingsPath).isFile()) {
        m_services.print(settingsLine(QString()));
        return 1;
    }
    if (!SettingsComplete(m_settings)) {
        m_services.print(kFieldsMissingText);
        return 1;
    }
    const QTime now = m_services.clock.now().time();
    const BackupOutcome outcome = runLoggedBackup(QTime(now.hour(), now.minute()));
    // Its copy to the second folder is part of the run; one that stops answering is left to
    // itself after two minutes without a sign of life. It never changes the exit status.
    m_secondFolderCopies.waitUntilIdle(std::chrono::hours(1));
    return outcome.succeeded() ? 0 : 1;
}

void HeadlessProgram::tick()
{
    reloadSettings(false);
    m_scheduler.tick();
    // Nobody watches a status line here: between the hours a look every few seconds is enough,
    // and a server that wakes once a second for nothing spends its CPU on waking up.
    if (m_scheduleRunning && !m_stopping)
        m_timer.start(BackupScheduler::millisecondsToNextLook(m_services.clock.now()));
}

void HeadlessProgram::stop()
{
    m_stopping = true;
    if (!m_backupRunning) {
        m_timer.stop();
        m_presence.withdraw();
        QCoreApplication::exit(0);
        return;
    }
    removeTemporaryFilesOfThisRun();
    // The job is inside its copy or check on the worker thread. Where it has written its line
    // already, its backup is done and only the day's generation may be missing.
    if (m_backups.takeLogLine()) {
        BackupLogEntry entry;
        entry.started = m_backupStarted;
        entry.slot = m_backupSlot;
        entry.kind = BackupService::roleName(m_caller);
        entry.error = kAbandonedText;
        entry.durationMs = m_backupDuration.elapsed();
        m_backups.log().append(entry);
        m_services.print(m_caller == BackupCaller::Service ? timestamped(kAbandonedText) : kAbandonedText);
    }
    m_presence.withdraw();
    m_services.endProcess(m_caller == BackupCaller::Service ? 0 : 1);
}

void HeadlessProgram::reloadSettings(bool always)
{
    // Looked at every few seconds: the file's own time and size, without a conversion to local
    // time.
    std::error_code error;
#ifdef _WIN32
    const std::filesystem::path path(QDir::toNativeSeparators(m_settingsPath).toStdWString());
#else
    const std::filesystem::path path(QFile::encodeName(m_settingsPath).toStdString());
#endif
    const auto written = std::filesystem::last_write_time(path, error).time_since_epoch().count();
    const auto size = error ? 0 : std::filesystem::file_size(path, error);
    const SettingsStamp stamp{error ? -1 : qint64(written), error ? -1 : qint64(size)};
    const bool changed = stamp != m_settingsStamp;
    if (!always && !changed)
        return;
    m_settingsStamp = stamp;
    const QString folder = m_settings.TargetDir;
    const QString database = m_settings.Filename;
    // As the file stands: defaults are the tray program's to write at its first start.
    m_settings = Settings{};
    QByteArray content;
    if (stamp.written != -1) {
        if (const MaybeFailure failure = readWholeFile(m_settingsPath, content))
            m_services.print(timestamped(failure->message()));
        else
            applySettingsFile(content, m_settings);
    }
    if (m_caller == BackupCaller::Service &&
        (folder != m_settings.TargetDir || database != m_settings.Filename || !m_presence.announced()))
        m_presence.announce(m_settings.TargetDir, m_settings.Filename,
                            BackupHolder::thisProcess(BackupService::roleName(m_caller)),
                            m_services.clock.now());
    // Whoever reads the journal sees which settings the next hours use.
    if (m_scheduleRunning && changed)
        m_services.print(timestamped(settingsLine(QStringLiteral("Einstellungen neu gelesen: "))));
}

QString HeadlessProgram::settingsLine(const QString& lead) const
{
    if (m_settingsStamp.written == -1)
        return QStringLiteral("Es gibt keine Einstellungen (%1). Bitte richten Sie das Programm "
                              "zuerst im Fenster ein.")
            .arg(QDir::toNativeSeparators(m_settingsPath));
    return lead + QStringLiteral("%1 nach %2, von %3 bis %4.")
                      .arg(QDir::toNativeSeparators(m_settings.Filename),
                           QDir::toNativeSeparators(m_settings.TargetDir), m_settings.Von, m_settings.Bis);
}

void HeadlessProgram::setStatus(const QString& text, StatusColour colour)
{
    if (text == m_status)
        return;
    m_status = text;
    // The backup's own line says how it went.
    if (text == kBackupStartingText || text == kBackupSucceededText || m_backupRunning)
        return;
    const bool nextStart = colour == StatusColour::DarkGreen && text.startsWith(kNextStartPrefix);
    if (nextStart && !m_announceNextStart)
        return;
    // The next start is told once at the start and again once a problem is mended.
    m_announceNextStart = !nextStart;
    m_services.print(timestamped(text));
}

void HeadlessProgram::processPendingEvents()
{
    // A request to end that came meanwhile is answered before the backup starts.
    QCoreApplication::processEvents();
}

SlotResult HeadlessProgram::runBackup(const QTime& slot)
{
    if (m_stopping)
        return SlotResult();
    const BackupOutcome outcome = runLoggedBackup(slot);
    SlotResult result(outcome.error);
    result.backedUpElsewhere = backedUpElsewhereText(outcome);
    // The scheduler shows the result next; this line was printed already.
    m_status = result.backedUpElsewhere.isEmpty() ? result.error : result.backedUpElsewhere;
    return result;
}

BackupOutcome HeadlessProgram::runLoggedBackup(const QTime& slot)
{
    reloadSettings(true);
    m_backupRunning = true;
    m_backupStarted = m_services.clock.now();
    m_backupSlot = slot;
    m_backupDuration.start();
    const BackupOutcome outcome = m_backups.runBackup(slot);
    m_backupRunning = false;

    const QString line = outcomeLine(outcome);
    m_services.print(m_caller == BackupCaller::Service ? timestamped(line) : line);
    if (m_caller == BackupCaller::Service) {
        if (!m_presence.announced())
            reloadSettings(true);
        const QString when = outcome.when().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
        m_presence.recordResult(outcome.backedUpElsewhere()
                                    ? when + QLatin1Char(' ') + backedUpByText(*outcome.backedUpBy)
                                : outcome.succeeded()
                                    ? when + QStringLiteral(" erfolgreich")
                                    : when + QStringLiteral(" fehlgeschlagen: ") + outcome.error);
    }
    return outcome;
}

QString HeadlessProgram::outcomeLine(const BackupOutcome& outcome) const
{
    QString line = outcome.backedUpElsewhere() ? backedUpElsewhereText(outcome)
                   : outcome.succeeded()
                       ? QStringLiteral("Backup erfolgreich beendet: %1")
                             .arg(QDir::toNativeSeparators(outcome.backupPath))
                       : outcome.error;
    if (outcome.generationFailure)
        line += QStringLiteral(" Das Tagesbackup im Ordner Archiv wurde nicht angelegt: ") +
                outcome.generationFailure->description;
    if (outcome.logFailure)
        line += QStringLiteral(" Das Backup-Protokoll konnte nicht geschrieben werden: ") +
                outcome.logFailure->description;
    return line;
}

QString HeadlessProgram::timestamped(const QString& text) const
{
    return m_services.clock.now().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss ")) + text;
}

void HeadlessProgram::run(const std::function<void()>& work)
{
    runOnWorkerThread(work);
}

void HeadlessProgram::waitingForQuietMoment()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_services.print(timestamped(
                QStringLiteral("Backup wartet auf einen ruhigen Moment der Datenbank …")));
        },
        Qt::QueuedConnection);
}

void HeadlessProgram::showMessage(const QString& text, MessageIcon)
{
    QString line = text;
    line.replace(QStringLiteral("\r\n\r\n"), QStringLiteral(" "));
    line.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    m_services.print(timestamped(line));
}
