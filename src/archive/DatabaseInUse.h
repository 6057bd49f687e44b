#pragma once

#include "core/Failure.h"

#include <QString>

// Why the database at `path` must not be replaced now, naming what holds it, or none when no one
// has it open. Access and its engine leave a lock file "<name>.ldb" or "<name>.laccdb" beside a
// database while it is open, from any computer on the network. Beyond that, on Windows the file
// must open exclusively; elsewhere no program may hold a lock on it (a record lock or a whole-file
// lock), since POSIX has no exclusive open. A missing database is held by no one. Where `path`
// is a link, the file it leads to counts, and lock files beside either name.
MaybeFailure databaseInUse(const QString& path);
