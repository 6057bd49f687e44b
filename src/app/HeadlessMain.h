#pragma once

#include <QStringList>

// Whether the arguments (without the program name) ask for a run without a desktop or for the
// setting up of the Windows service: "--backup", "--dienst", "--dienst-einrichten",
// "--dienst-entfernen".
bool isHeadlessCommand(const QStringList& arguments);

// Runs that command on QCoreApplication alone: no window, no tray, no display, and Qt Widgets
// never touched. Returns the exit status: 0 success, 1 failure, 2 a wrong call.
int runHeadlessCommand(int argc, char* argv[], const QStringList& arguments);
