#pragma once

#include "backup/DriverConnections.h"

// The database connection through the ODBC C API: the system's ODBC on Windows, unixODBC with
// the MDB Tools driver on Linux.
class OdbcConnections final : public DriverConnections {
public:
    OdbcConnections() = default;
    ~OdbcConnections() override;
    OdbcConnections(const OdbcConnections&) = delete;
    OdbcConnections& operator=(const OdbcConnections&) = delete;

    MaybeFailure create() override;
    MaybeFailure open(const QString& connectionText) override;
    MaybeFailure close() override;
    MaybeFailure release() override;
    bool openFoundNoDriver() const override { return m_noDriver; }

private:
    void freeHandles();

    // SQLHENV and SQLHDBC, kept opaque so that this header does not pull in the ODBC headers.
    void* m_environment = nullptr;
    void* m_connection = nullptr;
    bool m_open = false;
    bool m_noDriver = false;
};
