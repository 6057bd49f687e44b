#pragma once

#include "backup/DriverConnections.h"

// The connection the backup job test-opens, wherever the old 32-bit program found an Access
// driver. A 64-bit program cannot load the 32-bit Jet driver every Windows carries, nor the
// driver of 32-bit Office, so an open tries in turn:
//   1. the connection text as it is, in this process;
//   2. when this process has no such driver, the newer name "Microsoft Access Driver (*.mdb,
//      *.accdb)" of the Access Database Engine and of 64-bit Office;
//   3. when it has neither, the same text through the 32-bit helper;
//   4. when no driver answers, a failure that says what to install.
// A failure for any other reason (a wrong password, a damaged file) ends the search there, so
// where the first driver is installed nothing changes.
class DriverChainConnections final : public DatabaseConnections {
public:
    DriverChainConnections(DriverConnections& inProcess, DriverConnections& helper);
    ~DriverChainConnections() override;
    DriverChainConnections(const DriverChainConnections&) = delete;
    DriverChainConnections& operator=(const DriverChainConnections&) = delete;

    MaybeFailure create() override;
    MaybeFailure open(const QString& connectionText) override;
    MaybeFailure close() override;
    MaybeFailure release() override;

private:
    DriverConnections& m_inProcess;
    DriverConnections& m_helper;
    // The connection the last open went through: close goes there.
    DriverConnections* m_used = nullptr;
    bool m_helperCreated = false;
};
