/* An ODBC driver whose connect never returns, as a driver does that waits on a share that went
 * away or on a prompt nobody sees. unixODBC loads any shared library registered as a driver, so
 * the tests meet it through the real driver manager, also under Wine. Where the environment
 * variable KMB_UNANSWERED_DRIVER_MARK names a file, the connect first adds the number of its
 * process to it as a line, so that a test knows the wait has begun and which process waits. */
#include <sql.h>
#include <sqlext.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int handles[64];
static int nextHandle;

EXPORT SQLRETURN SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output)
{
    (void)type;
    (void)input;
    *output = &handles[nextHandle++ % 64];
    return SQL_SUCCESS;
}

EXPORT SQLRETURN SQLFreeHandle(SQLSMALLINT type, SQLHANDLE handle)
{
    (void)type;
    (void)handle;
    return SQL_SUCCESS;
}

EXPORT SQLRETURN SQLSetEnvAttr(SQLHENV environment, SQLINTEGER attribute, SQLPOINTER value,
                               SQLINTEGER length)
{
    (void)environment;
    (void)attribute;
    (void)value;
    (void)length;
    return SQL_SUCCESS;
}

EXPORT SQLRETURN SQLSetConnectAttr(SQLHDBC connection, SQLINTEGER attribute, SQLPOINTER value,
                                   SQLINTEGER length)
{
    (void)connection;
    (void)attribute;
    (void)value;
    (void)length;
    return SQL_SUCCESS;
}

static SQLRETURN neverAnswer(void)
{
    const char* mark = getenv("KMB_UNANSWERED_DRIVER_MARK");
    if (mark && *mark) {
        char line[32];
        const int length = snprintf(line, sizeof line, "%ld\n", (long)getpid());
        const int file = open(mark, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (file >= 0) {
            if (write(file, line, (size_t)length) != length)
                (void)0;
            close(file);
        }
    }
    for (;;)
        pause();
    return SQL_ERROR;
}

EXPORT SQLRETURN SQLDriverConnect(SQLHDBC connection, SQLHWND window, SQLCHAR* in,
                                  SQLSMALLINT inLength, SQLCHAR* out, SQLSMALLINT outMax,
                                  SQLSMALLINT* outLength, SQLUSMALLINT completion)
{
    (void)connection;
    (void)window;
    (void)in;
    (void)inLength;
    (void)out;
    (void)outMax;
    (void)outLength;
    (void)completion;
    return neverAnswer();
}

EXPORT SQLRETURN SQLConnect(SQLHDBC connection, SQLCHAR* server, SQLSMALLINT serverLength,
                            SQLCHAR* user, SQLSMALLINT userLength, SQLCHAR* password,
                            SQLSMALLINT passwordLength)
{
    (void)connection;
    (void)server;
    (void)serverLength;
    (void)user;
    (void)userLength;
    (void)password;
    (void)passwordLength;
    return neverAnswer();
}

EXPORT SQLRETURN SQLDisconnect(SQLHDBC connection)
{
    (void)connection;
    return SQL_SUCCESS;
}

EXPORT SQLRETURN SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record,
                               SQLCHAR* state, SQLINTEGER* native, SQLCHAR* text,
                               SQLSMALLINT textMax, SQLSMALLINT* textLength)
{
    (void)type;
    (void)handle;
    (void)record;
    (void)state;
    (void)native;
    (void)text;
    (void)textMax;
    (void)textLength;
    return SQL_NO_DATA;
}
