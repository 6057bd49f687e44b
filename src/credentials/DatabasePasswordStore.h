#pragma once

#include "core/Failure.h"

#include <QString>

// Where the database password is kept for the backup job: the command line stores and clears it.
class DatabasePasswordStore {
public:
    virtual ~DatabasePasswordStore() = default;
    virtual MaybeFailure storePassword(const QString& password) = 0;
    // Success also when no password was stored.
    virtual MaybeFailure clearPassword() = 0;
};
