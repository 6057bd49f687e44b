#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class Clock;
class DatabaseFileCheck;

// Where the administrator's commands write: the normal output and the error output.
struct CommandOutput {
    std::function<void(const QString&)> out;
    std::function<void(const QString&)> error;
};

// Whether the arguments (without the program name) are one of the commands below.
bool isArchiveCommand(const QStringList& arguments);

// "--list-backups" prints every backup of the configured database, those in the second folder
// too, one line each: file, date and time, size in bytes, verdict of the file check, place
// ("Sicherungsordner" or "Zweitziel"), separated by tabs. "--restore FILE" puts
// FILE in place of the database under the same rules as the window; "--restore FILE --to PATH"
// copies it to PATH (a file that does not exist yet, or a folder). FILE may be a path or the
// name of a listed backup. Returns 0 on success, 1 when refused or failed, 2 for a wrong call.
int runArchiveCommand(const QStringList& arguments, const QString& programFolder,
                      const Clock& clock, DatabaseFileCheck& check, const CommandOutput& output);
