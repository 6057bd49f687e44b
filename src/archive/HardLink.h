#pragma once

#include "core/Failure.h"

#include <QString>

// A second name `link` for the file `existing`, in the same file system; fails where the file
// system has no hard links (FAT, many network shares), across file systems, and where `link`
// exists.
MaybeFailure makeHardLink(const QString& existing, const QString& link);

// How many names the file has; 1 when it cannot be told.
int linkCount(const QString& path);

// Whether the two names are of one file: the same file on the same volume, whatever the way
// there. False where either cannot be looked at.
bool isSameFile(const QString& first, const QString& second);

// Gives `from` the name `to` in one step, replacing a file of that name.
MaybeFailure renameReplacing(const QString& from, const QString& to);
