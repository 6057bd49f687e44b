#include "backup/BackupJob.h"

#include "backup/ConnectionText.h"
#include "backup/DatabaseConnections.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/FileCopy.h"
#include "backup/LastBackupField.h"
#include "backup/PasswordSource.h"
#include "core/Clock.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFileInfo>

namespace {

// The most recent failure of the call and the step it arose at; number 0 means none.
struct FailureRecord {
    Failure failure;
    int step = 0;

    void note(int atStep, const MaybeFailure& outcome)
    {
        if (outcome) {
            failure = *outcome;
            step = atStep;
        }
    }
    bool holdsFailure() const { return failure.number != 0; }
    void clear() { *this = FailureRecord(); }
};

// The verdict of the file check on the database, made once per job before any driver sees the
// file: a driver may loop forever on a damaged file, the check cannot.
class DatabaseVerdict {
public:
    DatabaseVerdict(DatabaseFileCheck& fileCheck, BackgroundWork& work, const QString& filename)
        : m_fileCheck(fileCheck), m_work(work), m_filename(filename)
    {
    }
    const MaybeFailure& get()
    {
        if (!m_checked) {
            // Reading a large database takes a while: the window answers meanwhile.
            m_work.run([this] { m_failure = m_fileCheck.checkFile(m_filename); });
            m_checked = true;
        }
        return m_failure;
    }

private:
    DatabaseFileCheck& m_fileCheck;
    BackgroundWork& m_work;
    const QString& m_filename;
    bool m_checked = false;
    MaybeFailure m_failure;
};

// A connection object variable. Using one whose creation failed is itself a failure, with the
// number and text users know for an unset object variable; releasing nothing is none.
class ConnectionObject {
public:
    ConnectionObject(DatabaseConnections& connections, DatabaseVerdict& verdict)
        : m_connections(connections), m_verdict(verdict)
    {
    }
    ~ConnectionObject() { release(); }
    ConnectionObject(const ConnectionObject&) = delete;
    ConnectionObject& operator=(const ConnectionObject&) = delete;

    MaybeFailure create()
    {
        MaybeFailure failure = m_connections.create();
        m_exists = !failure;
        return failure;
    }
    // A database whose file is damaged counts as one that does not open, and never reaches the
    // driver: the driver of old refused such files, and a copy of one could not be restored.
    MaybeFailure open(const QString& text)
    {
        if (!m_exists)
            return notSet();
        if (const MaybeFailure& damaged = m_verdict.get())
            return damaged;
        return m_connections.open(text);
    }
    // How long the driver was waited for when the last open got no answer at all.
    std::optional<std::chrono::milliseconds> unanswered() const
    {
        return m_exists ? m_connections.openUnansweredAfter() : std::nullopt;
    }
    MaybeFailure close() { return m_exists ? m_connections.close() : notSet(); }
    MaybeFailure release()
    {
        if (!m_exists)
            return std::nullopt;
        m_exists = false;
        return m_connections.release();
    }

private:
    static Failure notSet()
    {
        return {91, QStringLiteral("Objektvariable oder With-Blockvariable nicht festgelegt")};
    }

    DatabaseConnections& m_connections;
    DatabaseVerdict& m_verdict;
    bool m_exists = false;
};

MaybeFailure redacted(MaybeFailure failure, const QString& password)
{
    if (failure)
        failure->description = redactPassword(failure->description, password);
    return failure;
}

QString errorText(const QString& description, int step)
{
    return QStringLiteral("Fehler: ") + description + QStringLiteral(" in Zeile ")
           + QString::number(step);
}

// "HH:MM" with every ":" then replaced, as the backup names have always been written.
QString timeText(const QTime& time)
{
    return time.toString(QStringLiteral("HH:mm")).replace(QLatin1Char(':'), QLatin1Char('_'));
}

class InPlace final : public BackgroundWork {
public:
    void run(const std::function<void()>& work) override { work(); }
    void waitingForQuietMoment() override {}
};

} // namespace

BackgroundWork& workInPlace()
{
    static InPlace inPlace;
    return inPlace;
}

BackupNameParts backupNameParts(const QString& databasePath)
{
    BackupNameParts parts;
    parts.baseName = databasePath.mid(databasePath.lastIndexOf(QDir::separator()) + 1);
    if (parts.baseName.contains(QLatin1Char('.'))) {
        const qsizetype dot = parts.baseName.lastIndexOf(QLatin1Char('.'));
        parts.extension = parts.baseName.mid(dot);
        parts.baseName.truncate(dot);
    } else {
        parts.extension = QStringLiteral(".bck");
    }
    return parts;
}

BackupJob::BackupJob(Settings& settings, DatabaseConnections& connections,
                     DatabaseFileCheck& fileCheck, PasswordSource& passwords,
                     LastBackupField& lastBackupField, const Clock& clock, BackgroundWork& work,
                     CopyOptions copyWaits)
    : m_settings(settings),
      m_connections(connections),
      m_fileCheck(fileCheck),
      m_passwords(passwords),
      m_lastBackupField(lastBackupField),
      m_clock(clock),
      m_work(work),
      m_copyWaits(std::move(copyWaits))
{
}

QString BackupJob::RunBackup(std::optional<QTime> slot)
{
    // The window stays usable while the job runs: what it may save meanwhile counts next time.
    const QString filename = m_settings.Filename;
    const QString targetDir = m_settings.TargetDir;

    // A driver that gave no answer was ended: the check fails at once at the step of its open,
    // since a second try would only wait as long again.
    const auto unanswered = [this, &filename](int step, std::chrono::milliseconds waited) {
        m_lastBackupField.setLastBackupName(QString());
        return errorText(QStringLiteral("Der Access-ODBC-Treiber hat auf das Öffnen der Datenbank "
                                        "„%1“ nicht innerhalb von %2 geantwortet; der Versuch "
                                        "wurde abgebrochen.")
                             .arg(filename, secondsText(waited)),
                         step);
    };

    // Steps 10 to 200, the database check: a failing step replaces the recorded failure and the
    // job goes on with the next step.
    DatabaseVerdict verdict(m_fileCheck, m_work, filename);
    FailureRecord record;
    {
        ConnectionObject connection(m_connections, verdict);
        const QString withoutPassword = connectionText(filename, QString()); // 20
        record.note(30, connection.create());
        record.note(40, connection.open(withoutPassword));
        if (const auto waited = connection.unanswered())
            return unanswered(40, *waited);
        record.note(50, connection.close());
        record.note(60, connection.release());
    }

    if (record.holdsFailure()) { // 70
        record.clear();          // 80
        ConnectionObject connection(m_connections, verdict);
        // 90: read only now, so a password set while the program runs counts at the next backup.
        QString password = m_passwords.databasePassword();
        QString withPassword = connectionText(filename, password);
        record.note(100, redacted(connection.create(), password));
        record.note(110, redacted(connection.open(withPassword), password));
        wipe(withPassword);
        if (const auto waited = connection.unanswered()) {
            wipe(password);
            return unanswered(110, *waited);
        }

        const Failure captured = record.failure; // 115
        record.note(120, redacted(connection.close(), password));
        record.note(130, redacted(connection.release(), password));
        wipe(password);

        if (captured.number != 0) {                        // 140
            m_lastBackupField.setLastBackupName(QString()); // 150
            // The description of the open, the step of the most recent failure.
            const QString result = errorText(captured.description, record.step); // 160
            record.clear();                                                       // 170
            return result;                                                        // 180
        }
    }

    // From step 210 on, a failing step ends the job at the failure exit.
    const auto failureExit = [this](int step, const Failure& failure) {
        m_settings.LastBackupName.clear();
        return errorText(failure.description, step);
    };

    // 230 to 310: base name and extension from the last path component only.
    const auto [baseName, extension] = backupNameParts(filename);

    const QTime time = slot ? *slot : m_clock.now().time();
    const QString targetPath = targetDir + baseName + QLatin1Char('_')
                               + timeText(time) + extension; // 320

    if (m_beforeCopy)
        m_beforeCopy(QFileInfo(filename).size());
    CopyOptions copyOptions = m_copyWaits;
    copyOptions.compared = [&fileCheck = m_fileCheck](qint64 offset, const char* data,
                                                      qint64 length) {
        fileCheck.judgeCopiedBytes(offset, data, length);
    };
    copyOptions.checkCopy = [&fileCheck = m_fileCheck](qintptr copy) {
        return fileCheck.checkOpenFile(copy);
    };
    copyOptions.waitingForQuiet = [&work = m_work] { work.waitingForQuietMoment(); };
    MaybeFailure copyFailure;
    m_work.run([&] { copyFailure = copyFileReplacing(filename, targetPath, copyOptions); });
    if (copyFailure)
        return failureExit(330, *copyFailure);

    m_settings.LastBackupName = targetPath; // 340
    return QString();                       // 350, 360
}
