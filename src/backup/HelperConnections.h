#pragma once

#include "backup/DriverConnections.h"
#include "odbc32/HelperProtocol.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QProcess;

// The database connection through one of the ODBC helpers beside the program: KM_Backup_odbc of
// the program's own bitness, through which every open goes, so that a driver that hangs hangs in
// a process that can be ended; and KM_Backup_odbc32, since a 64-bit program cannot load the
// 32-bit Access drivers many offices have. The helper is started by create and ends with release;
// the connection text goes only through its standard input. A helper that is missing, dies or
// gives no answer within the deadline is a failure, never a hang: it is ended then.
class HelperConnections final : public DriverConnections {
public:
    static constexpr int kDefaultTimeoutMs = 60000;

    // How long each step waits for its answer: 60 s, or the milliseconds in the environment
    // variable KMB_HELPER_TIMEOUT_MS where that holds a positive number.
    static int defaultTimeoutMs();

    // "KM_Backup_odbc.exe" and "KM_Backup_odbc32.exe" on Windows.
    static QString ownBitnessProgram();
    static QString helper32Program();

    // folder: where the helper lies, the program folder in the program; program: its file name.
    HelperConnections(QString folder, QString program, int timeoutMs = defaultTimeoutMs());
    ~HelperConnections() override;
    HelperConnections(const HelperConnections&) = delete;
    HelperConnections& operator=(const HelperConnections&) = delete;

    MaybeFailure create() override;
    MaybeFailure open(const QString& connectionText) override;
    MaybeFailure close() override;
    MaybeFailure release() override;
    bool openFoundNoDriver() const override { return m_noDriver; }
    std::optional<std::chrono::milliseconds> openUnansweredAfter() const override;

    const QString& program() const { return m_program; }

private:
    MaybeFailure start();
    MaybeFailure call(const HelperProtocol::Message& request, bool& noDriver);
    MaybeFailure receive(HelperProtocol::Message& message);
    Failure lose(const QString& description);
    Failure loseWith(const char* what);
    void stop(bool listening = true);
    MaybeFailure notRunning() const;

    QString m_folder;
    QString m_program;
    int m_timeoutMs;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_received; // what came after the last message
    HelperProtocol::Decoder m_decoder;
    // Why the helper went away in the middle of its work; the connection is gone with it.
    std::optional<Failure> m_lost;
    bool m_noDriver = false;
    bool m_timedOut = false; // the last call got no answer within the deadline
    bool m_openUnanswered = false;
};
