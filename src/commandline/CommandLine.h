#pragma once

#include <QString>
#include <QStringList>

class Clock;
class ConsolePort;
class DatabaseConnections;
class DatabaseFileCheck;
class DatabasePasswordStore;
class MailPasswordStore;
class PasswordSource;

// Exit statuses of the command line.
namespace CommandLineStatus {
constexpr int Success = 0;
constexpr int Failed = 1; // refused or failed
constexpr int Usage = 2; // a wrong call
} // namespace CommandLineStatus

// What the commands use of the world outside; tests hand in fakes. A command that needs more
// gets a port here, made in CommandLineProgram.cpp.
struct CommandPorts {
    ConsolePort& console;
    QString programFolder;
    const Clock& clock;
    DatabaseFileCheck& fileCheck;
    DatabasePasswordStore& passwords;
    // The mail account's password, in the same store under a key of its own.
    DatabasePasswordStore& mailPasswords;
    // For the backups of "--backup" and "--dienst": the test-open of the database, the password
    // it may need, and the check of the live database (none: the Access file format's).
    DatabaseConnections* connections = nullptr;
    PasswordSource* databasePassword = nullptr;
    DatabaseFileCheck* databaseCheck = nullptr;
    // The mail account's password for the e-mail notices of those runs; none: no login.
    MailPasswordStore* mailPasswordSource = nullptr;
};

// Whether these arguments (without the program name) start the tray program: none at all, or
// only the toolkit's own options such as "-platform offscreen", "-style fusion" or the
// "-session" a session manager adds when it restarts the program.
bool startsTheProgram(const QStringList& arguments);

// Runs the command that the arguments (without the program name) name and returns its exit
// status. The commands, their usage line and their help are in the table in CommandLine.cpp.
int runCommandLine(const QStringList& arguments, CommandPorts& ports);
