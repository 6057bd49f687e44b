#pragma once

// The one ODBC session of KM_Backup: create, open, close and release a connection through the
// ODBC C API, with the rules users know from the program's failures. Plain C++ on the ODBC API,
// no Qt, so that the helpers of either bitness are small programs that start at once. Every open
// the program makes goes through a helper built on this.

#include <cstdint>
#include <string>

// What one step gave: ok, or a failure with a number that is never 0, the SQLSTATE and a
// description in UTF-8 (the driver's own words where it has any).
struct OdbcOutcome {
    bool ok = true;
    std::int32_t number = 0;
    std::string state;
    std::string description;
};

class OdbcSession {
public:
    OdbcSession() = default;
    ~OdbcSession();
    OdbcSession(const OdbcSession&) = delete;
    OdbcSession& operator=(const OdbcSession&) = delete;

    OdbcOutcome create();
    // The connection text (UTF-8) holds the password: it is wiped before the call returns.
    OdbcOutcome open(std::string& connectionText);
    OdbcOutcome close();
    OdbcOutcome release();

private:
    void freeHandles();

    // SQLHENV and SQLHDBC, kept opaque so that this header does not pull in the ODBC headers.
    void* m_environment = nullptr;
    void* m_connection = nullptr;
    bool m_open = false;
};
