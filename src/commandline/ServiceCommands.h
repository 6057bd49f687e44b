#pragma once

#include <QStringList>

#include <cstdio>

struct CommandPorts;

// "--backup": one backup now, as at a full hour (its claim, the log line of kind "Befehl", the
// day's generation), one line on the output; 0 when it is made or another instance made it.
int runBackupCommand(const QStringList& parameters, CommandPorts& ports);

// "--dienst": the tray program's schedule without a window until SIGTERM, SIGINT or (under the
// Service Control Manager) the service stop; one line per backup.
int runServiceCommand(const QStringList& parameters, CommandPorts& ports);

// "--dienst-einrichten [--konto BENUTZER]" and "--dienst-entfernen": the Windows service.
int runInstallServiceCommand(const QStringList& parameters, CommandPorts& ports);
int runRemoveServiceCommand(const QStringList& parameters, CommandPorts& ports);

// Before the application object exists, for the arguments (without the program name): a run
// without a window hears SIGTERM and SIGINT on a thread of its own and takes the plain event
// loop. Returns the stream for the program's own output lines: for those runs standard output,
// kept apart from what an ODBC driver prints there; otherwise stdout itself.
std::FILE* prepareForCommand(const QStringList& arguments);
