#pragma once

#include <QStringList>

struct CommandPorts;

// "--list-backups" prints every backup of the configured database, one line each: file, date
// and time, size in bytes, verdict of the file check, separated by tabs.
int runListBackups(const QStringList& parameters, CommandPorts& ports);

// "--restore FILE" puts FILE in place of the database under the same rules as the window;
// "--restore FILE --to PATH" copies it to PATH (a file that does not exist yet, or a folder).
// FILE may be a path or the name of a listed backup.
int runRestore(const QStringList& parameters, CommandPorts& ports);
