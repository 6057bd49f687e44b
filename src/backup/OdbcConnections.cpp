/*
 * Drives a single database connection through the ODBC C API and turns its return codes and
 * diagnostic records into Failure values with a number and a text. create() allocates the
 * environment and connection handles, open() connects and then reads the catalog, close()
 * disconnects and release() gives the handles back; without a connection handle the last three
 * refuse. They share the two handles and m_open, which is set only after both steps of open()
 * succeed. ODBC keeps diagnostics inside the handle, so a failure has to be read before its handle
 * is freed.
 */
#include "backup/OdbcConnections.h"

#include "backup/ConnectionText.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <iterator>

namespace {

// The number Windows gives for a failure without a more precise code (E_FAIL). Drivers that
// report no native error (unixODBC itself, MDB Tools) get it, since 0 would read as "no failure".
constexpr qint32 kGenericFailure = -2147467259;

// All three fields keep their defaults when there is nothing to read, which odbcFailure() takes as
// the sign to use its own number and text.
struct Diagnostic {
    QString state;
    qint32 native = 0;
    QString text;
};

// Reads only record 1, the one ODBC ranks highest. A null handle or a failed read gives an empty
// Diagnostic instead of an error of its own.
Diagnostic firstDiagnostic(SQLSMALLINT handleType, SQLHANDLE handle)
{
    Diagnostic diagnostic;
    if (!handle)
        return diagnostic;
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
#ifdef _WIN32
    // An SQLSTATE has five characters; the sixth element holds the terminating null.
    SQLWCHAR state[6] = {};
    SQLWCHAR text[2048] = {};
    // The wide call counts the buffer in characters, not bytes, hence std::size and not sizeof. A
    // message cut to fit still passes SQL_SUCCEEDED and is used.
    const SQLRETURN rc = SQLGetDiagRecW(handleType, handle, 1, state, &native, text,
                                        SQLSMALLINT(std::size(text)), &length);
    if (!SQL_SUCCEEDED(rc))
        return diagnostic;
    diagnostic.state = QString::fromUtf16(reinterpret_cast<const char16_t*>(state));
    diagnostic.text = QString::fromUtf16(reinterpret_cast<const char16_t*>(text));
#else
    SQLCHAR state[6] = {};
    SQLCHAR text[2048] = {};
    const SQLRETURN rc = SQLGetDiagRec(handleType, handle, 1, state, &native, text,
                                       SQLSMALLINT(sizeof text), &length);
    if (!SQL_SUCCEEDED(rc))
        return diagnostic;
    diagnostic.state = QString::fromLatin1(reinterpret_cast<const char*>(state));
    diagnostic.text = QString::fromLocal8Bit(reinterpret_cast<const char*>(text));
#endif
    diagnostic.native = static_cast<qint32>(native);
    diagnostic.text = diagnostic.text.trimmed();
    return diagnostic;
}

// The driver's own words where it has any; otherwise what failed, with the SQLSTATE.
Failure odbcFailure(SQLSMALLINT handleType, SQLHANDLE handle, const char* whatFailed,
                    const char* defaultState)
{
    const Diagnostic diagnostic = firstDiagnostic(handleType, handle);
    const QString state =
        diagnostic.state.isEmpty() ? QString::fromLatin1(defaultState) : diagnostic.state;
    Failure failure;
    // A native error of 0 becomes -2147467259, while a native error of -1023 is passed on
    // unchanged.
    failure.number = diagnostic.native != 0 ? diagnostic.native : kGenericFailure;
    failure.description =
        !diagnostic.text.isEmpty()
            ? diagnostic.text
            : QStringLiteral("%1 (ODBC %2)").arg(QString::fromUtf8(whatFailed), state);
    return failure;
}

// The common refusal of open(), close() and release() before a successful create() or after
// release(). There is no handle to question, so number and text are fixed.
Failure noConnectionObject()
{
    return {kGenericFailure,
            QStringLiteral("Es ist kein ODBC-Verbindungsobjekt angelegt (ODBC HY009)")};
}

// SQL_DRIVER_NOPROMPT makes an incomplete connection text fail instead of bringing up a driver
// dialog, which a run without a window could not answer.
SQLRETURN driverConnect(SQLHDBC connection, const QString& connectionText)
{
#ifdef _WIN32
    // The copy shares its buffer with the caller's string until data() detaches it, so the wipe
    // after the call touches this copy alone.
    QString text = connectionText;
    const SQLRETURN rc = SQLDriverConnectW(connection, nullptr,
                                           reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    wipe(text);
#else
    // The narrow API takes the text in the local 8-bit encoding. The converted bytes may hold the
    // password and are overwritten once the driver has returned.
    QByteArray text = connectionText.toLocal8Bit();
    const SQLRETURN rc = SQLDriverConnect(connection, nullptr,
                                          reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    text.fill('\0');
#endif
    return rc;
}

// The MDB Tools driver reports success for an empty file or one that is no database at all; it
// only finds out when it reads the catalog. Every Access database lists at least its system
// tables, so an open counts only once the driver can name one table.
MaybeFailure checkCatalog(SQLHDBC connection)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return odbcFailure(SQL_HANDLE_DBC, connection,
                           "Die Datenbank konnte nicht geöffnet werden", "HY000");
    MaybeFailure failure;
    // Null for catalog, schema, table and type means no filter. One fetched row is enough, so the
    // result set is not read to its end.
    SQLRETURN rc = SQLTables(statement, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    if (SQL_SUCCEEDED(rc))
        rc = SQLFetch(statement);
    // SQL_NO_DATA is not an error to ODBC and leaves no diagnostic, so this case needs its own
    // text and must be tested before the general failure.
    if (rc == SQL_NO_DATA)
        failure = Failure{kGenericFailure,
                          QStringLiteral("Die Datei ist keine lesbare Access-Datenbank: der "
                                         "Treiber findet darin keine Tabellen.")};
    else if (!SQL_SUCCEEDED(rc))
        failure = odbcFailure(SQL_HANDLE_STMT, statement,
                              "Die Datenbank konnte nicht geöffnet werden", "HY000");
    // Freeing the statement also closes its cursor; it comes after odbcFailure() has read the
    // statement's diagnostics.
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return failure;
}

} // namespace

OdbcConnections::~OdbcConnections()
{
    freeHandles();
}

MaybeFailure OdbcConnections::create()
{
    // A repeated create() starts from nothing: an earlier connection is closed and its handles are
    // freed rather than overwritten.
    freeHandles();
    SQLHENV environment = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment)))
        return Failure{kGenericFailure,
                       QStringLiteral("Die ODBC-Umgebung konnte nicht angelegt werden.")};
    // Stored at once so that freeHandles() can release the environment on the error paths below.
    m_environment = environment;
    // The ODBC version has to be declared before a connection handle is allocated; the driver
    // manager refuses the allocation otherwise.
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(environment, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        const Failure failure = odbcFailure(SQL_HANDLE_ENV, environment,
                                            "Die ODBC-Umgebung konnte nicht angelegt werden",
                                            "HY000");
        freeHandles();
        return failure;
    }
    SQLHDBC connection = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment, &connection))) {
        const Failure failure = odbcFailure(
            SQL_HANDLE_ENV, environment,
            "Das ODBC-Verbindungsobjekt konnte nicht angelegt werden", "HY000");
        freeHandles();
        return failure;
    }
    m_connection = connection;
    return std::nullopt;
}

MaybeFailure OdbcConnections::open(const QString& connectionText)
{
    // Reset before any return, so openFoundNoDriver() speaks of the latest open() only.
    m_noDriver = false;
    if (!m_connection)
        return noConnectionObject();
    if (!SQL_SUCCEEDED(driverConnect(m_connection, connectionText))) {
        // Reading a diagnostic record does not use it up, so odbcFailure() below finds the same
        // record again.
        const Diagnostic diagnostic = firstDiagnostic(SQL_HANDLE_DBC, m_connection);
        m_noDriver = isMissingDriver(diagnostic.state, diagnostic.text);
        return odbcFailure(SQL_HANDLE_DBC, m_connection,
                           "Die Datenbank konnte nicht geöffnet werden", "08001");
    }
    // The connection stands at this point although m_open is still false, so it has to be ended
    // here; freeHandles() would free the handle without disconnecting.
    if (MaybeFailure failure = checkCatalog(m_connection)) {
        SQLDisconnect(m_connection);
        return failure;
    }
    m_open = true;
    return std::nullopt;
}

MaybeFailure OdbcConnections::close()
{
    if (!m_connection)
        return noConnectionObject();
    // Closing a connection that never opened is a failure, as it is for an ADO connection on
    // Windows ("operation not allowed on a closed object"): a database that opens neither way
    // is then reported with step 120, as users have always seen it.
    if (!m_open)
        return Failure{
            -2146824584, // 0x800A0E78, ADO's adErrObjectClosed
            QStringLiteral("Der Vorgang ist für ein geschlossenes Objekt nicht zulässig.")};
    if (!SQL_SUCCEEDED(SQLDisconnect(m_connection)))
        return odbcFailure(SQL_HANDLE_DBC, m_connection,
                           "Die Verbindung konnte nicht geschlossen werden", "HY000");
    // Cleared only after a successful disconnect; after a failed one, release() and freeHandles()
    // still try to disconnect.
    m_open = false;
    return std::nullopt;
}

MaybeFailure OdbcConnections::release()
{
    if (!m_connection)
        return noConnectionObject();
    MaybeFailure failure;
    // ODBC does not free a connection handle that is still connected.
    if (m_open)
        SQLDisconnect(m_connection);
    m_open = false;
    if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_DBC, m_connection)))
        failure = odbcFailure(SQL_HANDLE_DBC, m_connection,
                              "Das ODBC-Verbindungsobjekt konnte nicht freigegeben werden",
                              "HY000");
    m_connection = nullptr;
    // With m_connection already null, this frees just the environment.
    freeHandles();
    return failure;
}

// Works from the inside out, as ODBC demands: disconnect, free the connection, then the
// environment. Each handle is set to null, so a further call, such as the destructor's after
// release(), does nothing.
void OdbcConnections::freeHandles()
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
