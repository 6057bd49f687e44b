#pragma once

#include "backup/DatabaseConnections.h"

// A database connection through an ODBC driver manager that also says whether its most recent
// open failed for want of the driver named in the connection text, rather than because of the
// database: then another driver name or a helper of the other bitness may still answer.
class DriverConnections : public DatabaseConnections {
public:
    virtual bool openFoundNoDriver() const = 0;
};

// IM002: no driver by that name (Windows). IM003: registered, but the driver cannot be loaded,
// such as a 32-bit driver in a 64-bit process. unixODBC reports both as 01000 "Can't open lib".
inline bool isMissingDriver(const QString& state, const QString& description)
{
    return state == QLatin1String("IM002") || state == QLatin1String("IM003") ||
           (state == QLatin1String("01000") &&
            description.contains(QLatin1String("[Driver Manager]Can't open lib")));
}
