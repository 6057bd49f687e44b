/*
 * Carries out the create, open, close and release steps of one database connection through the
 * ODBC C API and turns a failure into a number, an SQLSTATE and a text. create() has to come
 * first, because the other steps fail without its connection handle. open() connects and then
 * reads one catalog row before the connection counts as open. Two handles and the open flag carry
 * the state from step to step. Failure details are read from a handle while it still exists;
 * freeHandles() then tears down what is left.
 */
#include "OdbcSession.h"

#include "HelperProtocol.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <iterator>

namespace {

// E_FAIL, the number Windows gives for a failure without a more precise code. Drivers that report
// no native error (unixODBC itself, MDB Tools) get it, since 0 would read as "no failure".
constexpr std::int32_t kGenericFailure = -2147467259;

// Empty strings and a native number of 0 mean the driver gave nothing for that part.
struct Diagnostic {
    std::string state;
    std::int32_t native = 0;
    std::string text;
};

std::string trimmed(const std::string& text)
{
    const char* const space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    // A blank driver message ends up empty here, which makes odbcFailure() use its own wording.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

#ifdef _WIN32
std::wstring wideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    // Asks for the length first, then converts into a string of just that size. An empty text has
    // returned already, since Windows rejects a length of 0 as an error.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string utf8FromWide(const SQLWCHAR* text)
{
    const auto* wide = reinterpret_cast<const wchar_t*>(text);
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator because the input length is -1: 0 is a failure, 1 an empty
    // text. The last resize drops the terminator from the string.
    if (length <= 1)
        return {};
    std::string utf8(std::size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(std::size_t(length - 1));
    return utf8;
}
#endif

Diagnostic firstDiagnostic(SQLSMALLINT handleType, SQLHANDLE handle)
{
    Diagnostic diagnostic;
    if (!handle)
        return diagnostic;
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
#ifdef _WIN32
    SQLWCHAR state[6] = {};
    SQLWCHAR text[2048] = {};
    // std::size gives the 2048 characters this call expects; sizeof would claim twice the room.
    // SQL_SUCCEEDED also lets a truncated message through.
    const SQLRETURN rc = SQLGetDiagRecW(handleType, handle, 1, state, &native, text,
                                        SQLSMALLINT(std::size(text)), &length);
    if (!SQL_SUCCEEDED(rc))
        return diagnostic;
    diagnostic.state = utf8FromWide(state);
    diagnostic.text = utf8FromWide(text);
#else
    SQLCHAR state[6] = {};
    SQLCHAR text[2048] = {};
    const SQLRETURN rc = SQLGetDiagRec(handleType, handle, 1, state, &native, text,
                                       SQLSMALLINT(sizeof text), &length);
    if (!SQL_SUCCEEDED(rc))
        return diagnostic;
    diagnostic.state = reinterpret_cast<const char*>(state);
    diagnostic.text = reinterpret_cast<const char*>(text);
#endif
    diagnostic.native = std::int32_t(native);
    diagnostic.text = trimmed(diagnostic.text);
    return diagnostic;
}

// The driver's own words where it has any; otherwise what failed, with the SQLSTATE.
OdbcOutcome odbcFailure(SQLSMALLINT handleType, SQLHANDLE handle, const char* whatFailed,
                        const char* defaultState)
{
    // Has to run before the failed handle is freed or used in another ODBC call, as either loses
    // the diagnostics.
    const Diagnostic diagnostic = firstDiagnostic(handleType, handle);
    OdbcOutcome failure;
    failure.ok = false;
    failure.state = diagnostic.state.empty() ? defaultState : diagnostic.state;
    // The three parts fall back independently: a driver with a text but native error 0 keeps its
    // text and gets kGenericFailure as the number.
    failure.number = diagnostic.native != 0 ? diagnostic.native : kGenericFailure;
    failure.description = !diagnostic.text.empty()
                              ? diagnostic.text
                              : std::string(whatFailed) + " (ODBC " + failure.state + ")";
    return failure;
}

OdbcOutcome failure(std::int32_t number, const char* state, const char* description)
{
    return {false, number, state, description};
}

OdbcOutcome noConnectionObject()
{
    return failure(kGenericFailure, "HY009",
                   "Es ist kein ODBC-Verbindungsobjekt angelegt (ODBC HY009)");
}

SQLRETURN driverConnect(SQLHDBC connection, std::string& connectionText)
{
#ifdef _WIN32
    // A second copy of the connection text, needed for the wide call and cleared straight after
    // it. SQL_NTS relies on the terminator that the wstring keeps behind its characters.
    std::wstring text = wideFromUtf8(connectionText);
    const SQLRETURN rc =
        SQLDriverConnectW(connection, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
#else
    const SQLRETURN rc =
        SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(connectionText.data()),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
#endif
    // Runs for failed connects as well, so the caller cannot try again with the same string.
    HelperProtocol::wipe(connectionText);
    return rc;
}

// The MDB Tools driver reports success for an empty file or one that is no database at all; it
// only finds out when it reads the catalog. Every Access database lists at least its system
// tables, so an open counts only once the driver can name one table.
OdbcOutcome checkCatalog(SQLHDBC connection)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return odbcFailure(SQL_HANDLE_DBC, connection,
                           "Die Datenbank konnte nicht geöffnet werden", "HY000");
    OdbcOutcome outcome;
    SQLRETURN rc = SQLTables(statement, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    // A failed SQLTables skips the fetch, and rc then carries whichever call failed last into the
    // checks below.
    if (SQL_SUCCEEDED(rc))
        rc = SQLFetch(statement);
    // An empty catalog is no ODBC error and has no diagnostic record, so it gets its own text
    // before the general check, which SQL_NO_DATA would also fail.
    if (rc == SQL_NO_DATA)
        outcome = failure(kGenericFailure, "HY000",
                          "Die Datei ist keine lesbare Access-Datenbank: der Treiber findet "
                          "darin keine Tabellen.");
    else if (!SQL_SUCCEEDED(rc))
        outcome = odbcFailure(SQL_HANDLE_STMT, statement,
                              "Die Datenbank konnte nicht geöffnet werden", "HY000");
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return outcome;
}

} // namespace

OdbcSession::~OdbcSession()
{
    freeHandles();
}

OdbcOutcome OdbcSession::create()
{
    // A repeated create first closes and frees the earlier connection, so its handles are not lost
    // when the members are overwritten.
    freeHandles();
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return failure(kGenericFailure, "HY000", "Die ODBC-Umgebung konnte nicht angelegt werden.");
    // Stored at once so that freeHandles() finds the environment on the failure paths below.
    m_environment = environment;
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        // The outcome is built before freeHandles(), which destroys the handle that holds the
        // diagnostic.
        const OdbcOutcome outcome = odbcFailure(
            SQL_HANDLE_ENV, environment, "Die ODBC-Umgebung konnte nicht angelegt werden", "HY000");
        freeHandles();
        return outcome;
    }
    SQLHDBC connection = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) {
        const OdbcOutcome outcome =
            odbcFailure(SQL_HANDLE_ENV, environment,
                        "Das ODBC-Verbindungsobjekt konnte nicht angelegt werden", "HY000");
        freeHandles();
        return outcome;
    }
    m_connection = connection;
    return {};
}

OdbcOutcome OdbcSession::open(std::string& connectionText)
{
    if (!m_connection) {
        // Keeps the promise that the text is wiped even though no connect is attempted.
        HelperProtocol::wipe(connectionText);
        return noConnectionObject();
    }
    if (!SQL_SUCCEEDED(driverConnect(m_connection, connectionText)))
        return odbcFailure(SQL_HANDLE_DBC, m_connection,
                           "Die Datenbank konnte nicht geöffnet werden", "08001");
    OdbcOutcome outcome = checkCatalog(m_connection);
    if (!outcome.ok) {
        // The driver did connect, but m_open was never set, so later clean-up would free the
        // handle without disconnecting. The outcome already holds the reason.
        SQLDisconnect(m_connection);
        return outcome;
    }
    m_open = true;
    return {};
}

OdbcOutcome OdbcSession::close()
{
    if (!m_connection)
        return noConnectionObject();
    // Closing a connection that never opened is a failure, as it is for an ADO connection on
    // Windows ("operation not allowed on a closed object"): a database that opens neither way
    // is then reported with step 120, as users have always seen it.
    if (!m_open)
        return failure(-2146824584, // 0x800A0E78, ADO's adErrObjectClosed
                       "HY010", "Der Vorgang ist für ein geschlossenes Objekt nicht zulässig.");
    if (!SQL_SUCCEEDED(SQLDisconnect(m_connection)))
        return odbcFailure(SQL_HANDLE_DBC, m_connection,
                           "Die Verbindung konnte nicht geschlossen werden", "HY000");
    // The connection handle is kept, so open() may follow again without a new create().
    m_open = false;
    return {};
}

OdbcOutcome OdbcSession::release()
{
    if (!m_connection)
        return noConnectionObject();
    OdbcOutcome outcome;
    // The result is not looked at: release() reports only whether the connection handle could be
    // freed.
    if (m_open)
        SQLDisconnect(m_connection);
    m_open = false;
    if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_DBC, m_connection)))
        outcome = odbcFailure(SQL_HANDLE_DBC, m_connection,
                              "Das ODBC-Verbindungsobjekt konnte nicht freigegeben werden",
                              "HY000");
    // Without this freeHandles() would free the same handle again. It now goes straight to the
    // environment.
    m_connection = nullptr;
    freeHandles();
    return outcome;
}

// Disconnect, connection, environment: ODBC demands this order, as each handle can be freed only
// after what depends on it. Cleared members make a second call harmless, for instance from the
// destructor after release().
void OdbcSession::freeHandles()
{
    if (m_connection) {
        if (m_open)
            SQLDisconnect(m_connection);
        SQLFreeHandle(SQL_HANDLE_DBC, m_connection);
        m_connection = nullptr;
        m_open = false;
    }
    if (m_environment) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_environment);
        m_environment = nullptr;
    }
}
