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

// A connection object variable. Using one whose creation failed is itself a failure, with the
// number and text users know for an unset object variable; releasing nothing is none.
class ConnectionObject {
public:
    ConnectionObject(DatabaseConnections& connections, DatabaseFileCheck& fileCheck,
                     BackgroundWork& work, const QString& filename)
        : m_connections(connections), m_fileCheck(fileCheck), m_work(work), m_filename(filename)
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
    // A database the driver opens but whose file is damaged counts as one that does not open:
    // the driver of old refused such files, and a copy of one could not be restored.
    MaybeFailure open(const QString& text)
    {
        if (!m_exists)
            return notSet();
        if (MaybeFailure failure = m_connections.open(text))
            return failure;
        // Reading a large database takes a while: the window answers meanwhile.
        MaybeFailure damaged;
        m_work.run([&fileCheck = m_fileCheck, &filename = m_filename, &damaged] {
            damaged = fileCheck.checkFile(filename);
        });
        if (damaged)
            m_connections.close();
        return damaged;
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
    DatabaseFileCheck& m_fileCheck;
    BackgroundWork& m_work;
    const QString& m_filename;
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

    // Steps 10 to 200, the database check: a failing step replaces the recorded failure and the
    // job goes on with the next step.
    FailureRecord record;
    {
        ConnectionObject connection(m_connections, m_fileCheck, m_work, filename);
        const QString withoutPassword = connectionText(filename, QString()); // 20
        record.note(30, connection.create());
        record.note(40, connection.open(withoutPassword));
        record.note(50, connection.close());
        record.note(60, connection.release());
    }

    if (record.holdsFailure()) { // 70
        record.clear();          // 80
        ConnectionObject connection(m_connections, m_fileCheck, m_work, filename);
        // 90: read only now, so a password set while the program runs counts at the next backup.
        QString password = m_passwords.databasePassword();
        QString withPassword = connectionText(filename, password);
        record.note(100, redacted(connection.create(), password));
        record.note(110, redacted(connection.open(withPassword), password));
        wipe(withPassword);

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
