#pragma once

#include "backup/DriverConnections.h"
#include "backup/HelperConnections.h"

// The connection the backup job test-opens, wherever the old 32-bit program found an Access
// driver. A 64-bit program cannot load the 32-bit Jet driver every Windows carries, nor the
// driver of 32-bit Office, so an open tries in turn:
//   1. the connection text as it is, with the drivers of the program's own bitness;
//   2. when there is no such driver, the newer name "Microsoft Access Driver (*.mdb, *.accdb)"
//      of the Access Database Engine and of 64-bit Office;
//   3. when there is neither, the same text through the 32-bit helper;
//   4. when no driver answers, a failure that says what to install.
// A failure for any other reason (a wrong password, a damaged file, a driver that does not
// answer) ends the search there, so where the first driver is installed nothing changes.
class DriverChainConnections final : public DatabaseConnections {
public:
    DriverChainConnections(DriverConnections& ownBitness, DriverConnections& helper32);
    ~DriverChainConnections() override;
    DriverChainConnections(const DriverChainConnections&) = delete;
    DriverChainConnections& operator=(const DriverChainConnections&) = delete;

    MaybeFailure create() override;
    MaybeFailure open(const QString& connectionText) override;
    MaybeFailure close() override;
    MaybeFailure release() override;
    std::optional<std::chrono::milliseconds> openUnansweredAfter() const override;

private:
    DriverConnections& m_ownBitness;
    DriverConnections& m_helper32;
    // The connection the last open went through: close goes there.
    DriverConnections* m_used = nullptr;
    bool m_helperCreated = false;
};

// The test-open as the program makes it: the order above, every driver in a helper process
// beside the program (folder), so that no driver runs inside the program.
class ProgramDriverChain {
public:
    explicit ProgramDriverChain(const QString& folder);
    ProgramDriverChain(const ProgramDriverChain&) = delete;
    ProgramDriverChain& operator=(const ProgramDriverChain&) = delete;

    DatabaseConnections& connections() { return m_chain; }

private:
    HelperConnections m_ownBitness;
    HelperConnections m_helper32;
    DriverChainConnections m_chain;
};
