#include "app/HeadlessMain.h"
#include "app/TrayProgram.h"
#include "commandline/CommandLine.h"
#include "commandline/CommandLineProgram.h"

#include <QStringList>

int main(int argc, char* argv[])
{
    // The tray program takes no arguments of its own but the toolkit's; the program's options
    // run it without a desktop, or are a command (src/commandline).
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (isHeadlessCommand(arguments))
        return runHeadlessCommand(argc, argv, arguments);
    if (!startsTheProgram(arguments))
        return runCommandLineProgram(argc, argv);
    // Qt Widgets come with the tray program's library, loaded only now.
    return runTrayProgram(argc, argv);
}
