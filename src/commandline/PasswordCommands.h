#pragma once

#include <QStringList>

struct CommandPorts;

// "--set-database-password" asks for the database password and puts it into the store;
// "--clear-database-password" removes it; "--set-mail-password" and "--clear-mail-password" do
// the same for the mail account's password. A password is only ever read from the console, never
// taken from an argument, and never written anywhere but into the store.
int runSetDatabasePassword(const QStringList& parameters, CommandPorts& ports);
int runClearDatabasePassword(const QStringList& parameters, CommandPorts& ports);
int runSetMailPassword(const QStringList& parameters, CommandPorts& ports);
int runClearMailPassword(const QStringList& parameters, CommandPorts& ports);
