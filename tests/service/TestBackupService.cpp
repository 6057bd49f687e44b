#include "support/TestFiles.h"
#include "backup/BackupFakes.h"

#include "service/BackupService.h"
#include "settings/Settings.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// Which thread each port was called on, in order; the ports are called from the job's thread.
class ThreadLog {
public:
    void note(const QString& port)
    {
        const QMutexLocker lock(&m_mutex);
        m_calls.append({port, QThread::currentThread()});
    }
    // The ports called on `thread` (or, with `elsewhere`, on any other), each once, in the
    // order of their first call.
    QStringList on(const QThread* thread, bool elsewhere = false) const
    {
        const QMutexLocker lock(&m_mutex);
        QStringList ports;
        for (const auto& [port, where] : m_calls) {
            if ((where == thread) != elsewhere && !ports.contains(port))
                ports.append(port);
        }
        return ports;
    }

private:
    mutable QMutex m_mutex;
    QList<std::pair<QString, const QThread*>> m_calls;
};

class LoggingPasswords final : public PasswordSource {
public:
    explicit LoggingPasswords(ThreadLog& log) : m_log(log) {}
    QString databasePassword() override
    {
        m_log.note(QStringLiteral("password"));
        return QStringLiteral("geheim");
    }

private:
    ThreadLog& m_log;
};

class LoggingFileCheck final : public DatabaseFileCheck {
public:
    explicit LoggingFileCheck(ThreadLog& log) : m_log(log) {}
    MaybeFailure checkFile(const QString&) override
    {
        m_log.note(QStringLiteral("database check"));
        return std::nullopt;
    }
    MaybeFailure checkOpenFile(qintptr) override
    {
        m_log.note(QStringLiteral("copy check"));
        return std::nullopt;
    }

private:
    ThreadLog& m_log;
};

class LoggingField final : public LastBackupField {
public:
    explicit LoggingField(ThreadLog& log) : m_log(log) {}
    void setLastBackupName(const QString& text) override
    {
        m_log.note(QStringLiteral("last-backup field"));
        texts.append(text);
    }
    QStringList texts;

private:
    ThreadLog& m_log;
};

// Runs the work on a thread of its own, as the tray program does, after the caller has saved
// other settings: as the window allows while a backup runs.
class Beside final : public BackgroundWork {
public:
    explicit Beside(std::function<void()> meanwhile) : m_meanwhile(std::move(meanwhile)) {}
    void run(const std::function<void()>& work) override
    {
        const std::unique_ptr<QThread> worker(QThread::create(work));
        worker->start();
        m_meanwhile();
        QVERIFY(worker->wait(60000));
    }
    void waitingForQuietMoment() override {}

private:
    std::function<void()> m_meanwhile;
};

} // namespace

class TestBackupService : public QObject {
    Q_OBJECT

private slots:
    void theJobRunsThroughTheWorkOnTheSettingsOfItsStart_data();
    void theJobRunsThroughTheWorkOnTheSettingsOfItsStart();
};

void TestBackupService::theJobRunsThroughTheWorkOnTheSettingsOfItsStart_data()
{
    QTest::addColumn<bool>("beside");
    QTest::newRow("in place, as without a window") << false;
    QTest::newRow("beside the caller, as in the tray program") << true;
}

// Everything a backup waits for runs where the work runs: the password lookup, the check of the
// file, the test-open, the copy and the day's generation made as a copy (no hard links here),
// and what follows the backup. The caller's thread only writes the results back.
void TestBackupService::theJobRunsThroughTheWorkOnTheSettingsOfItsStart()
{
    QFETCH(bool, beside);
    QTemporaryDir dir;
    const QString sep = QDir::separator();
    const QString database = QDir::toNativeSeparators(dir.filePath(QStringLiteral("km.mdb")));
    QVERIFY(writeBytes(database, "inhalt"));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Sicherung")));
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("Andere")));
    const QString backups = QDir::toNativeSeparators(dir.filePath(QStringLiteral("Sicherung"))) + sep;
    Settings settings{database, backups, "07:00", "18:00", QStringLiteral("vorher.mdb")};

    ThreadLog log;
    ScriptedConnections connections;
    int opens = 0;
    connections.onOpen = [&](const QString&) -> MaybeFailure {
        log.note(QStringLiteral("test-open"));
        // The first attempt fails, so the password is looked up for the second.
        if (++opens == 1)
            return Failure{ScriptedConnections::kNumber, QStringLiteral("Kennwort nötig")};
        return std::nullopt;
    };
    LoggingPasswords passwords(log);
    LoggingFileCheck fileCheck(log);
    LoggingField field(log);
    FixedClock clock(wallClock(QDate(2026, 12, 16), QTime(10, 0, 0)));
    Beside work([&] {
        settings.Filename = dir.filePath(QStringLiteral("Andere/anders.mdb"));
        settings.TargetDir = dir.filePath(QStringLiteral("Andere")) + sep;
    });
    BackupService service({settings, connections, passwords, field, clock, dir.path(), &fileCheck,
                           beside ? &work : nullptr});
    service.generations().setLinkMaker([&log](const QString&, const QString&) -> MaybeFailure {
        log.note(QStringLiteral("generation"));
        return Failure{1, QStringLiteral("keine harten Links")};
    });
    service.addFollowUp([&log](const BackupOutcome&) { log.note(QStringLiteral("follow-up")); });

    const BackupOutcome outcome = service.runBackup(QTime(10, 0));

    QCOMPARE(outcome.error, QString());
    QCOMPARE(outcome.backupPath, backups + QStringLiteral("km_10_00.mdb"));
    QCOMPARE(readBytes(outcome.backupPath), QByteArray("inhalt"));
    QCOMPARE(readBytes(backups + QStringLiteral("Archiv") + sep + QStringLiteral("km_2026-12-16.mdb")),
             QByteArray("inhalt"));
    QVERIFY(QDir(dir.filePath(QStringLiteral("Andere"))).isEmpty());
    QCOMPARE(settings.LastBackupName, outcome.backupPath);

    const QStringList waitedFor{"database check", "test-open", "password", "copy check", "generation"};
    // The follow-ups start their own work from the caller's thread, once the job is done.
    QCOMPARE(log.on(QThread::currentThread(), beside), beside ? waitedFor : waitedFor + QStringList{"follow-up"});
    QCOMPARE(log.on(QThread::currentThread(), !beside), beside ? QStringList{"follow-up"} : QStringList());

    // A failed job empties the last-backup field, on the caller's thread.
    connections.onOpen = [&](const QString&) -> MaybeFailure {
        return Failure{ScriptedConnections::kNumber, QStringLiteral("gesperrt")};
    };
    settings.Filename = database;
    settings.TargetDir = backups;
    QVERIFY(!service.runBackup(QTime(11, 0)).succeeded());
    QCOMPARE(field.texts, QStringList{QString()});
    QVERIFY(log.on(QThread::currentThread()).contains(QStringLiteral("last-backup field")));
    QCOMPARE(settings.LastBackupName, outcome.backupPath);
}

QTEST_GUILESS_MAIN(TestBackupService)
#include "TestBackupService.moc"
