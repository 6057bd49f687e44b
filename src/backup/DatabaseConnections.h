#pragma once

#include "core/Failure.h"

#include <QString>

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
};
