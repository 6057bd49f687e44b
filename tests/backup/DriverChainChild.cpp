// Runs the database check in a process of its own, so that each test case gets the driver
// registration it names: unixODBC reads ODBCSYSINI once per process.
//   driver_chain_child job <helper folder> <32-bit helper folder> <database>
//       one backup into ./Sicherung through the whole driver order as the program makes it, the
//       helper KM_Backup_odbc from the first folder, KM_Backup_odbc32 from the second; prints
//       its result
//   driver_chain_child helper <folder> <program> <connection text>...
//   driver_chain_child session <connection text>...
//       create, close, then open and close with each text, close, release on one connection,
//       through the helper <program> in <folder>, or through the ODBC session in this process;
//       prints a line for each
// KMB_HELPER_TIMEOUT_MS gives the helpers longer to answer where 32-bit programs are emulated,
// or a shorter deadline for a driver that never answers.
#include "BackupFakes.h"

#include "backup/AccessDatabaseCheck.h"
#include "backup/BackupJob.h"
#include "backup/DriverChainConnections.h"
#include "backup/HelperConnections.h"
#include "odbc32/OdbcSession.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

void print(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stdout);
}

QString outcome(const MaybeFailure& failure)
{
    return failure ? failure->message() : QStringLiteral("ok");
}

// The same form for what the session says in this process.
QString outcome(const OdbcOutcome& session)
{
    return session.ok ? QStringLiteral("ok")
                      : Failure{session.number, QString::fromStdString(session.description)}.message();
}

std::string utf8(const QString& text)
{
    return text.toStdString();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 2)
        return 2;
    const QString& mode = arguments[1];

    if (mode == QLatin1String("job")) {
        if (arguments.size() != 5)
            return 2;
        HelperConnections ownBitness(arguments[2], HelperConnections::ownBitnessProgram());
        HelperConnections helper32(arguments[3], HelperConnections::helper32Program());
        DriverChainConnections chain(ownBitness, helper32);
        Settings settings{arguments[4], QStringLiteral("Sicherung") + QDir::separator(), "07:00",
                          "18:00", {}};
        AccessDatabaseCheck fileCheck;
        NoPassword noPassword;
        RecordingLastBackupField field;
        FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));
        print(BackupJob(settings, chain, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)));
        return 0;
    }
    if (mode == QLatin1String("session")) {
        OdbcSession session;
        print(outcome(session.create()));
        print(outcome(session.close()));
        for (const QString& text : arguments.mid(2)) {
            std::string bytes = utf8(text);
            print(outcome(session.open(bytes)));
            print(outcome(session.close()));
        }
        print(outcome(session.close()));
        print(outcome(session.release()));
        return 0;
    }
    if (mode != QLatin1String("helper") || arguments.size() < 4)
        return 2;
    HelperConnections helper(arguments[2], arguments[3]);
    print(outcome(helper.create()));
    print(outcome(helper.close()));
    for (const QString& text : arguments.mid(4)) {
        print(outcome(helper.open(text)));
        print(outcome(helper.close()));
    }
    print(outcome(helper.close()));
    print(outcome(helper.release()));
    return 0;
}
