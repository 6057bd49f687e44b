#pragma once

#include <QDateTime>

// A local wall-clock value held without a time zone, so that adding an hour is plain calendar
// arithmetic (60 minutes after 23:00:00 is 00:00:00 of the next day) and never jumps at a
// daylight-saving change. Every date-time of the program is made by this function.
inline QDateTime wallClock(const QDate& date, const QTime& time)
{
    return QDateTime(date, time, Qt::UTC);
}

// Local wall-clock time with the fraction of a second dropped; tests substitute their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
};
