/*
 * Settles which of several instances makes the backup for one minute, through a record file in the
 * backup folder. Two locks on that file divide the work: the gate lock covers reading and
 * rewriting the record, while a run lock numbered by the slot stays held for the length of the
 * backup. take() weighs the recorded slot, state and run lock, and either claims the slot, waits,
 * or leaves it to the other holder. finish() then writes the result for those still waiting. A
 * call to take() can block its thread for as long as Options::longestWait and a little more.
 */
#include "service/HourClaim.h"

#include "backup/BackupJob.h"
#include "core/Clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QSysInfo>
#include <QThread>

namespace {

// Held only while the record is read and rewritten.
constexpr int kGateLock = 0;
constexpr int kGateWaitMs = 2000;

// The record carries minutes but no seconds and no time zone, so slots compared with it must be
// cut to the minute as well.
const QString kSlotFormat = QStringLiteral("yyyy-MM-dd HH:mm");

// These words are part of the file format: parse() matches them exactly. A changed word makes a
// record written with the old one count as no record.
QString stateName(HourClaim::State state)
{
    switch (state) {
    case HourClaim::State::Running:
        return QStringLiteral("läuft");
    case HourClaim::State::Succeeded:
        return QStringLiteral("OK");
    case HourClaim::State::Failed:
        return QStringLiteral("Fehler");
    }
    return {};
}

} // namespace

BackupHolder BackupHolder::thisProcess(const QString& role)
{
    BackupHolder holder;
    holder.computer = QSysInfo::machineHostName();
    // ServicePresence::look() takes a record without a computer name for no service, so the name
    // must not stay empty.
    if (holder.computer.isEmpty())
        holder.computer = QStringLiteral("unbekannter Rechner");
    holder.role = role;
    // finish() compares whole holders; the process id tells apart two instances with the same role
    // on one computer.
    holder.processId = QCoreApplication::applicationPid();
    return holder;
}

QString backedUpByText(const BackupHolder& holder)
{
    return QStringLiteral("bereits von %1 gesichert (%2)").arg(holder.computer, holder.role);
}

// Seconds are dropped from the slot: a backup started at 14:05:37 claims 14:05, which is what the
// file and the run lock can express.
HourClaim::HourClaim(const QString& backupFolder, const QString& databasePath,
                     const QDateTime& slot, BackupHolder self, Options options)
    : m_path(QDir(backupFolder).filePath(claimFileName(databasePath))),
      m_slot(wallClock(slot.date(), QTime(slot.time().hour(), slot.time().minute()))),
      m_self(std::move(self)),
      m_options(options)
{
}

// After finish(), or where take() claimed nothing, m_ours is false and this call changes nothing.
HourClaim::~HourClaim()
{
    finish(false);
}

QString HourClaim::claimFileName(const QString& databasePath)
{
    const BackupNameParts parts = backupNameParts(databasePath);
    return parts.baseName + parts.extension + QStringLiteral(".kmb-stunde");
}

// The numbers run from 1 to 1440, clear of the gate's 0. 14:05 gives 1 + 840 + 5 = 846. The date
// plays no part; take() compares it through the record.
int HourClaim::runLock() const
{
    // One lock for each minute of the day that a backup can be named for.
    return 1 + m_slot.time().hour() * 60 + m_slot.time().minute();
}

HourClaim::Verdict HourClaim::take()
{
    // open() returns a failure, if any. m_ours stays false on this way out, so finish() will write
    // no record.
    if (m_file.open(m_path, SharedStateFile::Access::Write))
        return Verdict::Ours;
    // Set once before the loop, so the limit counts over all rounds together and not for each
    // look.
    const QDeadlineTimer waitLimit(m_options.longestWait);
    for (;;) {
        // A gate held for seconds belongs to an instance that hangs: no reason to miss the hour.
        if (m_file.lock(kGateLock, QDeadlineTimer(kGateWaitMs)) ==
            SharedStateFile::Lock::HeldByOther) {
            m_file.close();
            return Verdict::Ours;
        }
        QByteArray content;
        // An unreadable or incomplete record counts as none, and the slot is then claimed by
        // overwriting it.
        const std::optional<Record> record =
            m_file.read(content) ? std::nullopt : parse(content);
        bool holdingRun = false;
        if (record && record->slot == m_slot && record->state != State::Failed) {
            m_other = record->holder;
            m_otherState = record->state;
            // The preset value carries a Succeeded record past the first two branches to the last
            // one without trying the lock.
            SharedStateFile::Lock run = SharedStateFile::Lock::HeldByOther;
            if (record->state == State::Running)
                run = m_file.tryLock(runLock());
            if (run == SharedStateFile::Lock::Taken) {
                // The holder ended without finishing: the hour is not backed up yet.
                holdingRun = true;
            } else if (record->state == State::Running && run == SharedStateFile::Lock::HeldByOther &&
                       !waitLimit.hasExpired()) {
                // The gate must be free during the sleep, or the holder could not get it in
                // finish() to write its result. The next round reads the record afresh.
                m_file.unlock(kGateLock);
                QThread::msleep(static_cast<unsigned long>(m_options.lookInterval.count()));
                continue;
            } else {
                // Done, still at it after the longest wait, or a folder without locks where a
                // holder's end cannot be seen: the hour is the holder's.
                m_file.close();
                return Verdict::BackedUpByOther;
            }
        }
        // Taken while the gate is still held, so that whoever next reads Running under the gate
        // also meets the run lock.
        if (!holdingRun)
            m_file.tryLock(runLock());
        m_file.write(format({m_slot, m_self, State::Running}));
        m_file.unlock(kGateLock);
        m_ours = true;
        return Verdict::Ours;
    }
}

void HourClaim::finish(bool succeeded)
{
    if (!m_ours)
        return;
    m_ours = false;
    m_file.lock(kGateLock, QDeadlineTimer(kGateWaitMs));
    QByteArray content;
    const std::optional<Record> record = m_file.read(content) ? std::nullopt : parse(content);
    // Another instance may have taken the hour over meanwhile; its record stays.
    if (record && record->slot == m_slot && record->holder == m_self)
        m_file.write(format({m_slot, m_self, succeeded ? State::Succeeded : State::Failed}));
    // Nothing is unlocked one by one here; closing the file has to let go of both locks, and comes
    // after the write so that a waiting instance finds the result first.
    m_file.close();
}

// Lines without "=" and unknown keys are skipped. Slot and state are required; a missing holder
// line leaves that field at its default.
std::optional<HourClaim::Record> HourClaim::parse(const QByteArray& content)
{
    Record record;
    bool stateKnown = false;
    for (const QString& line : QString::fromUtf8(content).split(QLatin1Char('\n'))) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals);
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Stunde")) {
            const QDateTime slot = QDateTime::fromString(value, kSlotFormat);
            // The date and clock reading are relabelled as UTC, not converted: 14:00 in the file
            // stays 14:00.
            record.slot = QDateTime(slot.date(), slot.time(), Qt::UTC);
        } else if (key == QLatin1String("Rechner")) {
            record.holder.computer = value;
        } else if (key == QLatin1String("Art")) {
            record.holder.role = value;
        } else if (key == QLatin1String("Prozess")) {
            record.holder.processId = value.toLongLong();
        } else if (key == QLatin1String("Stand")) {
            for (const State state : {State::Running, State::Succeeded, State::Failed}) {
                if (value == stateName(state)) {
                    record.state = state;
                    stateKnown = true;
                }
            }
        }
    }
    if (!record.slot.isValid() || !stateKnown)
        return std::nullopt;
    return record;
}

QByteArray HourClaim::format(const Record& record)
{
    // One arg() call with all the values fills the places in a single pass, so a "%1" inside a
    // computer name is not taken for a place.
    return QStringLiteral("Stunde=%1\nRechner=%2\nArt=%3\nProzess=%4\nStand=%5\n")
        .arg(record.slot.toString(kSlotFormat), record.holder.computer, record.holder.role,
             QString::number(record.holder.processId), stateName(record.state))
        .toUtf8();
}
