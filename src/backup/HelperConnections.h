#pragma once

#include "backup/DriverConnections.h"
#include "odbc32/HelperProtocol.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

class QProcess;

// The database connection through KM_Backup_odbc32, the small 32-bit helper beside the program:
// a 64-bit program cannot load the 32-bit Access drivers many offices have, the helper can. It
// is started by create and ends with release; the connection text goes only through its
// standard input. A helper that is missing, dies or stops answering is a failure, never a hang.
class HelperConnections final : public DriverConnections {
public:
    static constexpr int kDefaultTimeoutMs = 60000;

    // folder: where the helper lies, the program folder in the program.
    explicit HelperConnections(QString folder, int timeoutMs = kDefaultTimeoutMs);
    ~HelperConnections() override;
    HelperConnections(const HelperConnections&) = delete;
    HelperConnections& operator=(const HelperConnections&) = delete;

    // "KM_Backup_odbc32.exe" on Windows.
    static QString programName();

    MaybeFailure create() override;
    MaybeFailure open(const QString& connectionText) override;
    MaybeFailure close() override;
    MaybeFailure release() override;
    bool openFoundNoDriver() const override { return m_noDriver; }

private:
    MaybeFailure start();
    MaybeFailure call(const HelperProtocol::Message& request, bool& noDriver);
    MaybeFailure receive(HelperProtocol::Message& message);
    Failure lose(const char* what);
    void stop(bool listening = true);
    MaybeFailure notRunning() const;

    QString m_folder;
    int m_timeoutMs;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_received; // what came after the last message
    HelperProtocol::Decoder m_decoder;
    // Why the helper went away in the middle of its work; the connection is gone with it.
    std::optional<Failure> m_lost;
    bool m_noDriver = false;
};
