#pragma once

#include "core/Failure.h"

#include <QString>

// Copies `source` to `target`, replacing a file of that name. The bytes go into a temporary file
// beside the target, reach the disk, and only then take the target's name: a copy that fails or
// is killed half-way leaves the previous file under that name as it was. The copy runs in the
// kernel where the system allows it and never holds the whole file in memory.
MaybeFailure copyFileReplacing(const QString& source, const QString& target);
