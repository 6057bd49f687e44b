// KM_Backup_odbc32: test-opens the Access database for KM_Backup with the ODBC drivers of its own
// bitness. Built as a 32-bit program it reaches the 32-bit Jet driver every Windows carries and
// the driver of 32-bit Office, which the 64-bit KM_Backup cannot load. KM_Backup drives it over
// standard input and output (HelperProtocol.h) with the same create, open, close and release
// steps, and the failures keep the numbers and texts KM_Backup gives for its own connection.

#include "HelperProtocol.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

// E_FAIL, for failures without a more precise number: 0 would read as "no failure".
constexpr long kGenericFailure = -2147467259;

// The result a step hands back. A default-built one is a success, so a step returns {} when
// nothing failed. failure() fills the members by position, so their order must stay as it is.
struct Outcome {
    bool ok = true;
    long number = 0;
    std::string state;
    std::string description;
};

// One ODBC diagnostic record. If none could be read it keeps its defaults, and odbcFailure() then
// replaces each of the three parts separately.
struct Diagnostic {
    std::string state;
    long native = 0;
    std::string text;
};

std::string trimmed(const std::string& text)
{
    const char* const space = " \t\n\r\v\f";
    const std::size_t first = text.find_first_not_of(space);
    // Text of nothing but white space becomes empty, so odbcFailure() treats such a driver message
    // as no message.
    if (first == std::string::npos)
        return {};
    // Both positions are inclusive, hence the + 1: for " abc\n" the first is 1 and the last is 3,
    // which gives a length of 3.
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

#ifdef _WIN32
std::wstring wideFromUtf8(const std::string& text)
{
    if (text.empty())
        return {};
    // The first call only counts the UTF-16 units. With an explicit byte count no terminator is
    // counted or written; the wstring keeps its own behind the text, and SQL_NTS in
    // driverConnect() relies on that.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), length);
    return wide;
}

std::string utf8FromWide(const SQLWCHAR* text)
{
    const auto* wide = reinterpret_cast<const wchar_t*>(text);
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    // With -1 as the input length the count includes the terminator, so 1 means an empty text and
    // 0 a failed conversion. "08001" gives 6 and is cut back to 5 below.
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
    // An SQLSTATE has five characters; the sixth place is for the terminator.
    SQLWCHAR state[6] = {};
    SQLWCHAR text[2048] = {};
    // Reads record 1 only. The buffer size is given in characters, not bytes. A longer message is
    // cut and reported as SQL_SUCCESS_WITH_INFO, which SQL_SUCCEEDED accepts.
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
    diagnostic.native = long(native);
    diagnostic.text = trimmed(diagnostic.text);
    return diagnostic;
}

// The driver's own words where it has any; otherwise what failed, with the SQLSTATE.
Outcome odbcFailure(SQLSMALLINT handleType, SQLHANDLE handle, const char* whatFailed,
                    const char* defaultState)
{
    // The diagnostics must be read before the handle is freed or used again, because the next ODBC
    // call on it discards them. Callers therefore come here before any clean-up.
    const Diagnostic diagnostic = firstDiagnostic(handleType, handle);
    Outcome failure;
    failure.ok = false;
    failure.state = diagnostic.state.empty() ? defaultState : diagnostic.state;
    failure.number = diagnostic.native != 0 ? diagnostic.native : kGenericFailure;
    // The driver's text stands alone, without the SQLSTATE. With no driver text and the state
    // 08001, a failed open reads "Die Datenbank konnte nicht geöffnet werden (ODBC 08001)".
    failure.description = !diagnostic.text.empty()
                              ? diagnostic.text
                              : std::string(whatFailed) + " (ODBC " + failure.state + ")";
    return failure;
}

Outcome failure(long number, const char* state, const char* description)
{
    return {false, number, state, description};
}

Outcome noConnectionObject()
{
    return failure(kGenericFailure, "HY009",
                   "Es ist kein ODBC-Verbindungsobjekt angelegt (ODBC HY009)");
}

// Connects and wipes the caller's text whether or not that worked, so another try needs a fresh
// text. SQL_DRIVER_NOPROMPT makes an insufficient text an error instead of opening a dialog nobody
// may see.
SQLRETURN driverConnect(SQLHDBC connection, std::string& connectionText)
{
#ifdef _WIN32
    std::wstring text = wideFromUtf8(connectionText);
    const SQLRETURN rc =
        SQLDriverConnectW(connection, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQL_NTS,
                          nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // The UTF-16 copy holds the same secret as connectionText. SecureZeroMemory is not optimised
    // away, as a plain memset just before the destructor could be.
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
#else
    const SQLRETURN rc =
        SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(connectionText.data()),
                         SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
#endif
    HelperProtocol::wipe(connectionText);
    return rc;
}

// The MDB Tools driver reports success for a file that is no database at all and only finds
// out when it reads the catalog: an open counts once the driver can name one table.
Outcome checkCatalog(SQLHDBC connection)
{
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        return odbcFailure(SQL_HANDLE_DBC, connection,
                           "Die Datenbank konnte nicht geöffnet werden", "HY000");
    Outcome outcome;
    // No name or type filter is given, so whatever table the driver lists first is enough. The row
    // is fetched but its columns are not read.
    SQLRETURN rc = SQLTables(statement, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    if (SQL_SUCCEEDED(rc))
        rc = SQLFetch(statement);
    // Tested before the general failure: SQL_NO_DATA does not count as succeeded either, but it
    // leaves no diagnostic record to explain itself.
    if (rc == SQL_NO_DATA)
        outcome = failure(kGenericFailure, "HY000",
                          "Die Datei ist keine lesbare Access-Datenbank: der Treiber findet "
                          "darin keine Tabellen.");
    else if (!SQL_SUCCEEDED(rc))
        outcome = odbcFailure(SQL_HANDLE_STMT, statement,
                              "Die Datenbank konnte nicht geöffnet werden", "HY000");
    // Freed only now, because odbcFailure() above still reads the diagnostics from this handle.
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return outcome;
}

// One ODBC connection, with the same rules as KM_Backup's own.
class Connection {
public:
    Connection() = default;
    ~Connection() { freeHandles(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Drops whatever an earlier create left, then allocates the environment and from it the
    // connection. After a failure neither handle remains, so the later steps report that there is
    // no connection object.
    Outcome create()
    {
        freeHandles();
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_environment))) {
            m_environment = SQL_NULL_HENV;
            // Without an environment there is no handle to ask for diagnostics, so the text is
            // fixed.
            return failure(kGenericFailure, "HY000",
                           "Die ODBC-Umgebung konnte nicht angelegt werden.");
        }
        // ODBC wants the version declared before a connection handle can be allocated from the
        // environment.
        if (!SQL_SUCCEEDED(SQLSetEnvAttr(m_environment, SQL_ATTR_ODBC_VERSION,
                                         reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
            const Outcome outcome = odbcFailure(
                SQL_HANDLE_ENV, m_environment, "Die ODBC-Umgebung konnte nicht angelegt werden",
                "HY000");
            freeHandles();
            return outcome;
        }
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, m_environment, &m_connection))) {
            m_connection = SQL_NULL_HDBC;
            // A failed allocation leaves its diagnostic on the parent handle, here the
            // environment, so it is read there before freeHandles() destroys it.
            const Outcome outcome = odbcFailure(
                SQL_HANDLE_ENV, m_environment,
                "Das ODBC-Verbindungsobjekt konnte nicht angelegt werden", "HY000");
            freeHandles();
            return outcome;
        }
        return {};
    }

    Outcome open(std::string& connectionText)
    {
        if (!m_connection) {
            // driverConnect() is not reached on this path, so the text is wiped here.
            HelperProtocol::wipe(connectionText);
            return noConnectionObject();
        }
        if (!SQL_SUCCEEDED(driverConnect(m_connection, connectionText)))
            return odbcFailure(SQL_HANDLE_DBC, m_connection,
                               "Die Datenbank konnte nicht geöffnet werden", "08001");
        Outcome outcome = checkCatalog(m_connection);
        if (!outcome.ok) {
            // m_open is still false, so neither close() nor release() would disconnect this one.
            // The connection handle stays allocated, and a further open can use it.
            SQLDisconnect(m_connection);
            return outcome;
        }
        m_open = true;
        return {};
    }

    Outcome close()
    {
        if (!m_connection)
            return noConnectionObject();
        // As KM_Backup's own connection: closing one that never opened is ADO's
        // adErrObjectClosed, so a failed open is still reported with the close step.
        if (!m_open)
            return failure(-2146824584, "HY010",
                           "Der Vorgang ist für ein geschlossenes Objekt nicht zulässig.");
        if (!SQL_SUCCEEDED(SQLDisconnect(m_connection)))
            return odbcFailure(SQL_HANDLE_DBC, m_connection,
                               "Die Verbindung konnte nicht geschlossen werden", "HY000");
        // A failed disconnect returns earlier and leaves m_open true, so release() tries to
        // disconnect once more.
        m_open = false;
        return {};
    }

    // Disconnects if needed and frees both handles. Only a failure to free the connection handle
    // is reported; the result of the disconnect is dropped. A second release finds no connection
    // object and fails.
    Outcome release()
    {
        if (!m_connection)
            return noConnectionObject();
        Outcome outcome;
        if (m_open)
            SQLDisconnect(m_connection);
        m_open = false;
        if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_DBC, m_connection)))
            outcome = odbcFailure(SQL_HANDLE_DBC, m_connection,
                                  "Das ODBC-Verbindungsobjekt konnte nicht freigegeben werden",
                                  "HY000");
        // Cleared first so that freeHandles() does not free the connection a second time and only
        // the environment is left for it.
        m_connection = SQL_NULL_HDBC;
        freeHandles();
        return outcome;
    }

private:
    // Goes from the inside out: ODBC refuses to free a connection that is still connected, or an
    // environment that still has connections. Null handles are skipped, so repeated calls do
    // nothing.
    void freeHandles()
    {
        if (m_connection) {
            if (m_open)
                SQLDisconnect(m_connection);
            SQLFreeHandle(SQL_HANDLE_DBC, m_connection);
            m_connection = SQL_NULL_HDBC;
            m_open = false;
        }
        if (m_environment) {
            SQLFreeHandle(SQL_HANDLE_ENV, m_environment);
            m_environment = SQL_NULL_HENV;
        }
    }

    SQLHENV m_environment = SQL_NULL_HENV;
    SQLHDBC m_connection = SQL_NULL_HDBC;
    // True from a passed catalog check in open() until the disconnect. It implies a connection
    // handle, which in turn implies an environment.
    bool m_open = false;
};

bool send(const HelperProtocol::Message& message)
{
    const std::string line = HelperProtocol::encode(message);
    // stdout is normally buffered in full when it is a pipe; without the flush the reply would
    // stay here while the other side waits for it.
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
}

HelperProtocol::Message reply(const Outcome& outcome)
{
    if (outcome.ok)
        return {"ok", {}};
    // For example, closing a connection that never opened sends "failed" with "-2146824584",
    // "HY010" and the text.
    return {"failed", {std::to_string(outcome.number), outcome.state, outcome.description}};
}

// False at the end of the input or when it is no message of the protocol; clean tells whether
// the input ended between two messages.
bool receive(HelperProtocol::Decoder& decoder, HelperProtocol::Message& message, bool& clean)
{
    clean = true;
    for (;;) {
        // c stays an int until it has been compared with EOF, so a byte of 0xFF is not taken for
        // the end of the input.
        const int c = std::getc(stdin);
        if (c == EOF)
            return false;
        clean = false;
        const char byte = char(c);
        std::size_t used = 0;
        // Feeding single bytes means nothing of the next message is read ahead, so the count in
        // used can be ignored.
        switch (decoder.feed(std::string_view(&byte, 1), message, used)) {
        case HelperProtocol::Parse::Complete:
            clean = true;
            return true;
        case HelperProtocol::Parse::Malformed:
            return false;
        case HelperProtocol::Parse::Incomplete:
            break;
        }
    }
}

} // namespace

// Sends the hello, then answers one request at a time until the input ends. The exit code is 0
// when it ends between two messages, 1 when output fails, and 2 for a broken or unknown message.
int main()
{
#ifdef _WIN32
    // Counted fields must arrive byte for byte: no CR LF translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Unbuffered, so the connection text leaves no copy in a stdio buffer.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    if (!send({std::string(HelperProtocol::kHelloWord), {std::string(HelperProtocol::kVersion)}}))
        return 1;
    // Lives outside the loop because its state spans several requests. Its destructor disconnects
    // when main returns, also when the input ends without a release.
    Connection connection;
    HelperProtocol::Decoder decoder;
    HelperProtocol::Message request;
    bool clean = true;
    while (receive(decoder, request, clean)) {
        Outcome outcome;
        // Word and field count must both match: "open" without a field ends the program like an
        // unknown word. A step that merely fails is answered, and the loop goes on.
        if (request.word == "create" && request.fields.empty())
            outcome = connection.create();
        else if (request.word == "open" && request.fields.size() == 1)
            outcome = connection.open(request.fields[0]);
        else if (request.word == "close" && request.fields.empty())
            outcome = connection.close();
        else if (request.word == "release" && request.fields.empty())
            outcome = connection.release();
        else
            return 2;
        for (std::string& field : request.fields)
            HelperProtocol::wipe(field);
        if (!send(reply(outcome)))
            return 1;
    }
    return clean ? 0 : 2;
}
