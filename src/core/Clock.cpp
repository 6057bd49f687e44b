/*
 * Reads the local time once and rebuilds it from whole seconds.
 */
#include "core/Clock.h"

QDateTime SystemClock::now() const
{
    const QDateTime local = QDateTime::currentDateTime();
    const QTime time = local.time();
    return wallClock(local.date(), QTime(time.hour(), time.minute(), time.second()));
}
