#pragma once

#include <QStringList>

struct CommandPorts;

// "--list-backups" prints every backup of the configured database, those in the second folder
// too, one line each: file, date and time, size in bytes, verdict of the file check, place
// ("Sicherungsordner" or "Zweitziel"), separated by tabs.
int runListBackups(const QStringList& parameters, CommandPorts& ports);

// "--restore FILE" puts FILE in place of the database under the same rules as the window;
// "--restore FILE --to PATH" copies it to PATH (a file that does not exist yet, or a folder).
// FILE may be a path or the name of a listed backup (the backup folder's where the second folder
// has one of the same name).
int runRestore(const QStringList& parameters, CommandPorts& ports);
