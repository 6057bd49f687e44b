// mail_ms: from a failed scheduled backup to the mail server's acceptance of its failure mail,
// through STARTTLS with a login to a local server (tests/notify/smtp_server.py); the median of
// several runs. Reported without a target.
#include "backup/BackupFakes.h"
#include "notify/MailServer.h"
#include "notify/Notifier.h"
#include "service/BackupService.h"
#include "settings/AdvancedSettings.h"
#include "support/RecordingMail.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    constexpr int kRuns = 9;

    // Made once for the whole program and outside the timing; declared before the loop, so the
    // folder outlives each server that uses it.
    QTemporaryDir certificates;
    const QString problem = MailServer::makeCertificates(certificates.path());
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "bench_mail: %s\n", qPrintable(problem));
        std::printf("mail_ms: failed (no test mail server)\n");
        return 1;
    }
    QList<double> times;
    // Unlike a benchmark with a warm-up pass, this one counts each run, the first included.
    for (int run = 0; run < kRuns; ++run) {
        // A new folder and server for each run mean an empty inbox, so the wait below cannot be
        // ended by mail from an earlier run.
        QTemporaryDir folder;
        MailServer server;
        // An empty string means the server is up; otherwise the text is the reason it is not.
        if (const QString started = server.start(certificates.path(), folder.filePath("inbox"), {});
            !started.isEmpty()) {
            std::fprintf(stderr, "bench_mail: %s\n", qPrintable(started));
            std::printf("mail_ms: failed (no test mail server)\n");
            return 1;
        }
        AdvancedSettings mail;
        mail.MailServer = QStringLiteral("127.0.0.1");
        // The port is asked of the running server, so the server has to start before these
        // settings are filled in.
        mail.MailPort = QString::number(server.port());
        mail.MailBenutzer = QStringLiteral("kmb");
        mail.MailAbsender = QStringLiteral("backup@kestrel.example");
        mail.MailEmpfaenger = QStringLiteral("admin@kestrel.example");
        mail.MailZertifikat = QDir(certificates.path()).filePath(QStringLiteral("ca.pem"));
        // The notifier below gets the folder's path, not this struct, so the settings must be
        // saved there first.
        AdvancedSettingsStore(folder.path()).save(mail);

        Settings settings;
        settings.Filename = folder.filePath(QStringLiteral("kestrelmontagen.mdb"));
        settings.TargetDir = folder.filePath(QStringLiteral("Backup")) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
        QDir().mkpath(settings.TargetDir);
        writeBytes(settings.Filename, QByteArray(4096, 'k'));
        ScriptedConnections connections;
        // Each open of the database fails with this error, which is what makes the backup fail and
        // gives the notifier something to report.
        connections.onOpen = [](const QString&) -> MaybeFailure {
            return Failure{-2147467259, QStringLiteral("Die Datenbank ist gesperrt.")};
        };
        FakePasswordSource databasePasswords{QString()};
        RecordingLastBackupField lastBackupField;
        // 08:00 lies between Von and Bis and matches the time passed to runBackup.
        FixedClock clock{wallClock(QDate(2026, 12, 16), QTime(8, 0))};
        FakeFileCheck fileCheck;
        FakeMailPasswords mailPasswords;
        // The server was started with default options, so the login needs the password from those
        // same defaults.
        mailPasswords.password = MailServer::Options().password;
        BackupService service({settings, connections, databasePasswords, lastBackupField, clock,
                               folder.path(), &fileCheck});
        Notifier notifier({folder.path(), clock, settings, mailPasswords});
        // Must come before runBackup, or the failure would happen with nobody watching.
        notifier.watch(service);

        QElapsedTimer timer;
        timer.start();
        // The wait after this call looks every 0.5 ms, which bounds the precision, and gives up
        // after 120 s. It handles no Qt events, so sending must not depend on this thread's event
        // loop.
        service.runBackup(QTime(8, 0));
        // The server writes what it accepted before it answers.
        while (server.received().isEmpty() && timer.elapsed() < 120000)
            QThread::usleep(500);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (server.received().isEmpty()) {
            std::printf("mail_ms: failed (no mail arrived)\n");
            return 1;
        }
        // The mail can be in the inbox before the notifier has the server's answer, so let it
        // finish before the server and folder are destroyed at the end of this pass. The time was
        // taken earlier and leaves this out.
        notifier.waitUntilIdle(std::chrono::seconds(60));
        times.append(ms);
    }
    std::sort(times.begin(), times.end());
    // With 9 sorted times, index 4 is the middle one; the sort also puts the fastest first and the
    // slowest last for the line below.
    std::printf("mail_ms: %.1f\n", times[kRuns / 2]);
    std::fprintf(stderr, "bench_mail: %d runs, fastest %.1f ms, slowest %.1f ms\n", kRuns,
                 times.first(), times.last());
    return 0;
}
