// Runs the database check in a process of its own, so that each test case gets the driver
// registration it names: unixODBC reads ODBCSYSINI once per process.
//   driver_chain_child job <helper folder> <database>
//       one backup into ./Sicherung through the whole driver order; prints its result
//   driver_chain_child odbc|helper <helper folder> <connection text>...
//       create, close, then open and close with each text, close, release on one connection;
//       prints a line for each
// KMB_HELPER_TIMEOUT_MS gives the helper longer to answer where 32-bit programs are emulated.
#include "BackupFakes.h"

#include "backup/AccessDatabaseCheck.h"
#include "backup/BackupJob.h"
#include "backup/DriverChainConnections.h"
#include "backup/HelperConnections.h"
#include "backup/OdbcConnections.h"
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4)
        return 2;
    const QString& mode = arguments[1];
#ifdef _WIN32
    // Under Wine the driver manager keeps the folder this process started in, the helper
    // starts in the current one: a test gives the helper a driver registration of its own.
    const QString moveTo = qEnvironmentVariable("KMB_CHILD_MOVE_TO");
    if (!moveTo.isEmpty() && !QDir::setCurrent(moveTo))
        return 3;
#endif
    OdbcConnections odbc;
    bool timeoutGiven = false;
    const int timeoutMs = qEnvironmentVariableIntValue("KMB_HELPER_TIMEOUT_MS", &timeoutGiven);
    HelperConnections helper(arguments[2],
                             timeoutGiven ? timeoutMs : HelperConnections::kDefaultTimeoutMs);

    if (mode == QLatin1String("job")) {
        if (arguments.size() != 4)
            return 2;
        DriverChainConnections chain(odbc, helper);
        Settings settings{arguments[3], QStringLiteral("Sicherung") + QDir::separator(), "07:00",
                          "18:00", {}};
        AccessDatabaseCheck fileCheck;
        NoPassword noPassword;
        RecordingLastBackupField field;
        FixedClock clock(wallClock(QDate(2025, 12, 15), QTime(7, 0, 0)));
        print(BackupJob(settings, chain, fileCheck, noPassword, field, clock).RunBackup(QTime(7, 0)));
        return 0;
    }
    DatabaseConnections* connections = nullptr;
    if (mode == QLatin1String("odbc"))
        connections = &odbc;
    else if (mode == QLatin1String("helper"))
        connections = &helper;
    else
        return 2;
    print(outcome(connections->create()));
    print(outcome(connections->close()));
    for (const QString& text : arguments.mid(3)) {
        print(outcome(connections->open(text)));
        print(outcome(connections->close()));
    }
    print(outcome(connections->close()));
    print(outcome(connections->release()));
    return 0;
}
