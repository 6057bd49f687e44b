#pragma once

#include <QStringList>

class ConsolePort;
class DatabasePasswordStore;

// Exit statuses of the command line.
namespace CommandLineStatus {
constexpr int Success = 0;
constexpr int Failed = 1;
constexpr int Usage = 2;
} // namespace CommandLineStatus

// Whether these arguments (without the program name) start the tray program: none at all, or
// only the toolkit's own options such as "-platform offscreen", "-style fusion" or the
// "-session" a session manager adds when it restarts the program.
bool startsTheProgram(const QStringList& arguments);

// Handles the options that set up the database password (arguments without the program name)
// and returns the exit status. The password is only ever read from the console, never taken
// from an argument, and never written anywhere but into the store.
int runCommandLine(const QStringList& arguments, ConsolePort& console,
                   DatabasePasswordStore& store);

// The same on the process's terminal and the system's credential store.
int runCommandLine(const QStringList& arguments);
