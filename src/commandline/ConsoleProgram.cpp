// KM_Backup.com, the console companion of KM_Backup.exe on Windows. A command prompt waits for a
// console program and gives it its window for input and output, while it starts a GUI program
// and returns at once; this one runs the same commands itself, without widgets. cmd prefers
// ".com" to ".exe", so "KM_Backup --list-backups" in the program folder comes here.

#include "commandline/CommandLine.h"
#include "commandline/CommandLineProgram.h"
#include "commandline/Console.h"
#include "core/SystemError.h"

#include <QString>
#include <QStringList>

#include <windows.h>

#include <string>

namespace {

// The command line after the program's name, exactly as typed, so that its quoting survives.
// The name ends where CommandLineToArgvW ends it: at the closing quote, or else at a blank.
const wchar_t* argumentsAsTyped()
{
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"')
            ++line;
        if (*line)
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    return line;
}

std::wstring trayProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L'\\') + 1);
    return path + L"KM_Backup.exe";
}

// The tray program runs on after this one has ended, as if KM_Backup.exe had been started.
int startTrayProgram()
{
    const std::wstring program = trayProgramPath();
    std::wstring commandLine = L"\"" + program + L"\"" + argumentsAsTyped();
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // Detached: the tray program keeps nothing of this console, not even its output handles, so
    // whoever reads this program's output sees its end when it ends.
    if (program.empty() || !CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                                           FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                                           &process)) {
        SystemConsole().writeError(lastSystemFailure().message() +
                                   QStringLiteral("\nKM_Backup.exe wurde nicht gestartet.\n"));
        return CommandLineStatus::Failed;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return CommandLineStatus::Success;
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (startsTheProgram(arguments))
        return startTrayProgram();
    return runCommandLineProgram(argc, argv);
}
