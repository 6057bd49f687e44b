#include "app/TrayProgram.h"
#include "commandline/CommandLine.h"
#include "commandline/CommandLineProgram.h"

#include <QStringList>

int main(int argc, char* argv[])
{
    // The tray program takes no arguments of its own but the toolkit's; anything else is a
    // command (src/commandline), the runs without a desktop among them.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    if (!startsTheProgram(arguments))
        return runCommandLineProgram(argc, argv);
    // Qt Widgets come with the tray program's library, loaded only now.
    return runTrayProgram(argc, argv);
}
