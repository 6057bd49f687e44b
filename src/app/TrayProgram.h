#pragma once

#ifdef _WIN32
#define KMB_TRAY_EXPORT extern "C" __declspec(dllexport)
#else
#define KMB_TRAY_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// The file beside KM_Backup that holds the tray program: the one part of the program that uses
// Qt Widgets and Qt Gui. The program loads it only to show its tray icon and windows, so a run
// without a desktop ("--backup", "--dienst") and the command-line options never load them.
#ifdef _WIN32
inline constexpr char kTrayProgramFile[] = "KM_Backup_tray.dll";
#else
inline constexpr char kTrayProgramFile[] = "KM_Backup_tray.so";
#endif

// In the library: the tray program's start-up and event loop; returns the exit status.
KMB_TRAY_EXPORT int kmbRunTrayProgram(int argc, char* argv[]);

// In the program: loads the library from the program folder and runs kmbRunTrayProgram(). A
// library that is missing or damaged is reported in German (on Windows in a message box) and
// gives status 1.
int runTrayProgram(int argc, char* argv[]);
