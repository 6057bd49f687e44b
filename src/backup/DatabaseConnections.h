#pragma once

#include "core/Failure.h"

#include <QString>

#include <chrono>
#include <optional>

// A wait as messages name it, in whole seconds rounded up: "60 Sekunden", "1 Sekunde".
inline QString secondsText(std::chrono::milliseconds wait)
{
    const qint64 seconds = qMax<qint64>(1, (wait.count() + 999) / 1000);
    return seconds == 1 ? QStringLiteral("1 Sekunde") : QStringLiteral("%1 Sekunden").arg(seconds);
}

// The database connection the backup job test-opens, one at a time: create a connection object,
// open it from a connection text, close it, release it. Each call reports a failure with a
// number that is never 0 and a description; the job decides what a failure means.
class DatabaseConnections {
public:
    virtual ~DatabaseConnections() = default;
    virtual MaybeFailure create() = 0;
    virtual MaybeFailure open(const QString& connectionText) = 0;
    virtual MaybeFailure close() = 0;
    virtual MaybeFailure release() = 0;
    // After an open that failed because the driver gave no answer at all: how long it was waited
    // for before it was ended. Its connection is gone then, and a second try would only wait as
    // long again.
    virtual std::optional<std::chrono::milliseconds> openUnansweredAfter() const
    {
        return std::nullopt;
    }
};
