#pragma once

// The command line as a whole process: a QCoreApplication (no widget is ever made, and the
// library links none), the system's console, clock, file check and credential store. Any
// executable that finds its arguments are not the tray program's (startsTheProgram) calls this
// from main and returns what it returns.
int runCommandLineProgram(int argc, char* argv[]);
