/*
 * Maps the first command line argument to a function through one table, which also supplies the
 * usage line and the help. runCommandLine() finds the row, passes the remaining arguments to its
 * function and returns the status; for Usage it adds the message, with either the calls named by
 * the row or the whole usage line. startsTheProgram() stands apart from the table: it accepts only
 * toolkit options and so tells a start of the tray program from a command. A new row reaches
 * lookup, usage and help without further changes.
 */
#include "commandline/CommandLine.h"

#include "commandline/BackupCommands.h"
#include "commandline/Console.h"
#include "commandline/PasswordCommands.h"
#include "commandline/ServiceCommands.h"
#include "core/MessagePort.h"

#include <QList>

namespace {

// One entry of the option list in the help. A command may have several, as "--restore" does for
// its call with and without "--to".
struct HelpRow {
    QString call;
    QString text; // its lines separated by '\n'
};

// A command returns CommandLineStatus::Usage for a wrong call and leaves the message to
// runCommandLine, so that every wrong call reads alike.
using CommandFunction = int (*)(const QStringList& parameters, CommandPorts& ports);

// A row of the table. The option is compared as a whole, while synopsis and help are only printed,
// so changing those texts does not alter which calls are accepted.
struct Command {
    QString option;
    QString synopsis; // its part of the usage line
    QList<HelpRow> help;
    CommandFunction run;
    // The commands whose calls a wrong call of this one shows; none: the whole usage line.
    QStringList usageOnWrongCall = {};
};

// Declared ahead because the table needs its address, while its body needs helpText(), which reads
// the table.
int showHelp(const QStringList& parameters, CommandPorts& ports);

// These four options are named more than once, as a row's option and in usageOnWrongCall.
// usageOf() looks them up again, so both places must hold the same text.
const QString kList = QStringLiteral("--list-backups");
const QString kRestore = QStringLiteral("--restore");
const QString kInstallService = QStringLiteral("--dienst-einrichten");
const QString kRemoveService = QStringLiteral("--dienst-entfernen");

// Every command of the program: the usage line and the help follow this order. A new command is
// a function in a file of its own beside this one and a row here; what it needs of the world
// goes into CommandPorts. All of them run on QCoreApplication, in KM_Backup and, on Windows, in
// KM_Backup.com, which loads no widgets.
const QList<Command>& commands()
{
    // Built on the first call and kept until the program ends, so the pointers that findCommand()
    // returns stay valid.
    static const QList<Command> table = {
        {QStringLiteral("--backup"), QStringLiteral("--backup"),
         {{QStringLiteral("--backup"),
           QStringLiteral("macht jetzt ein Backup wie zu einer vollen Stunde, ohne\n"
                          "Fenster, für einen Zeitplaner (cron, systemd-Timer,\n"
                          "Aufgabenplanung); eine Zeile Ausgabe. Ergebnis 0, wenn\n"
                          "das Backup gemacht ist oder ein anderer es gemacht hat.")}},
         runBackupCommand},
        {QStringLiteral("--dienst"), QStringLiteral("--dienst"),
         {{QStringLiteral("--dienst"),
           QStringLiteral("sichert ohne Fenster nach dem Zeitplan des Programms,\n"
                          "bis es beendet wird (Dienst, systemd-Unit); eine Zeile\n"
                          "je Backup.")}},
         runServiceCommand},
        {kInstallService, QStringLiteral("--dienst-einrichten [--konto BENUTZER]"),
         {{QStringLiteral("--dienst-einrichten"),
           QStringLiteral("richtet unter Windows den Dienst KM_Backup ein und\n"
                          "startet ihn; als Administrator aufrufen. Er läuft\n"
                          "als LocalSystem, mit --konto unter einem Konto:")},
          {QStringLiteral("  --konto BENUTZER"),
           QStringLiteral("der Dienst läuft als BENUTZER (für eine Freigabe im\n"
                          "Netz); das Kennwort wird einmal abgefragt, an Windows\n"
                          "übergeben und nicht gespeichert.")}},
         runInstallServiceCommand, {kInstallService, kRemoveService}},
        {kRemoveService, kRemoveService,
         {{kRemoveService, QStringLiteral("beendet und entfernt den Windows-Dienst.")}},
         runRemoveServiceCommand, {kInstallService, kRemoveService}},
        {QStringLiteral("--set-database-password"), QStringLiteral("--set-database-password"),
         {{QStringLiteral("--set-database-password"),
           QStringLiteral("fragt das Kennwort für die Datenbank ab und legt es im\n"
                          "Kennwortspeicher des Systems ab. Ohne Terminal wird\n"
                          "die erste Zeile der Standardeingabe gelesen.")}},
         runSetDatabasePassword},
        {QStringLiteral("--clear-database-password"), QStringLiteral("--clear-database-password"),
         {{QStringLiteral("--clear-database-password"),
           QStringLiteral("entfernt das Kennwort für die Datenbank aus dem\n"
                          "Kennwortspeicher des Systems.")}},
         runClearDatabasePassword},
        {QStringLiteral("--set-mail-password"), QStringLiteral("--set-mail-password"),
         {{QStringLiteral("--set-mail-password"),
           QStringLiteral("fragt das Kennwort für den Mailversand (MailBenutzer in\n"
                          "BCK_Erweitert.ini) ab und legt es im Kennwortspeicher\n"
                          "des Systems ab. Ohne Terminal wird die erste Zeile der\n"
                          "Standardeingabe gelesen.")}},
         runSetMailPassword},
        {QStringLiteral("--clear-mail-password"), QStringLiteral("--clear-mail-password"),
         {{QStringLiteral("--clear-mail-password"),
           QStringLiteral("entfernt das Kennwort für den Mailversand aus dem\n"
                          "Kennwortspeicher des Systems.")}},
         runClearMailPassword},
        {kList, kList,
         {{kList, QStringLiteral("listet alle Backups der Datenbank auf, die neuesten\n"
                                 "zuerst: Datei, Datum und Uhrzeit, Größe in Bytes und\n"
                                 "das Ergebnis der Dateiprüfung.")}},
         runListBackups, {kList, kRestore}},
        {kRestore, QStringLiteral("--restore DATEI [--to PFAD]"),
         {{QStringLiteral("--restore DATEI"),
           QStringLiteral("ersetzt die Datenbank durch das Backup DATEI, wenn sie\n"
                          "niemand geöffnet hat; die jetzige Datenbank wird vorher\n"
                          "im Sicherungsordner aufbewahrt.")},
          {QStringLiteral("--restore DATEI --to PFAD"),
           QStringLiteral("kopiert das Backup DATEI nach PFAD (eine neue Datei\n"
                          "oder ein Ordner).")}},
         runRestore, {kList, kRestore}},
        {QStringLiteral("--help"), QStringLiteral("--help"),
         {{QStringLiteral("--help"), QStringLiteral("zeigt diese Hilfe.")}}, showHelp},
    };
    return table;
}

// The match is exact and case-sensitive: "--restore" is found, "--Restore" and "--restore=x" are
// not. Null means that there is no such command.
const Command* findCommand(const QString& option)
{
    for (const Command& command : commands()) {
        if (command.option == option)
            return &command;
    }
    return nullptr;
}

// Joins the synopses in table order, so it starts with "--backup | --dienst" after the program
// title.
QString usageLine()
{
    QStringList synopses;
    for (const Command& command : commands())
        synopses.append(command.synopsis);
    return QStringLiteral("Aufruf: %1 [%2]\n").arg(kApplicationTitle, synopses.join(QStringLiteral(" | ")));
}

// A wrong "--restore" shows two lines, the calls of "--list-backups" and "--restore"; a wrong
// "--backup" names no commands in its row and gets the whole usage line.
QString usageOf(const Command& command)
{
    if (command.usageOnWrongCall.isEmpty())
        return usageLine();
    QString usage;
    // Each option listed here must have a row in the table, because the result of findCommand() is
    // used without a test for null.
    for (const QString& option : command.usageOnWrongCall) {
        usage += (usage.isEmpty() ? QStringLiteral("Aufruf: ") : QStringLiteral("       ")) +
                 kApplicationTitle + QLatin1Char(' ') + findCommand(option)->synopsis + QLatin1Char('\n');
    }
    return usage;
}

// Makes two passes over the table: the first finds the widest call, the second writes the rows in
// two columns.
QString helpText()
{
    qsizetype width = 0;
    for (const Command& command : commands()) {
        for (const HelpRow& row : command.help)
            width = qMax(width, row.call.size());
    }
    // The 4 are the two spaces before the call and the two after it. The longest call now has 25
    // characters, so continuation lines start after 29 spaces, right below the first line's text.
    const QString indent(width + 4, QLatin1Char(' '));
    QString text = QStringLiteral("Aufruf: %1 [Option]\n"
                                  "\n"
                                  "Ohne Option startet %1 als Programm im Infobereich.\n"
                                  "\n"
                                  "Optionen:\n")
                       .arg(kApplicationTitle);
    for (const Command& command : commands()) {
        // The text is copied before replace(), which changes its string in place; the table is
        // constant.
        for (const HelpRow& row : command.help) {
            text += QStringLiteral("  ") + row.call.leftJustified(width) + QStringLiteral("  ") +
                    QString(row.text).replace(QLatin1Char('\n'), QLatin1Char('\n') + indent) +
                    QLatin1Char('\n');
        }
    }
    return text;
}

int showHelp(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    ports.console.writeOut(helpText());
    return CommandLineStatus::Success;
}

} // namespace

// Walks through the arguments and stops at the first one that is not a toolkit option. No
// arguments at all give true. "-platform offscreen" and "--style=fusion" are accepted,
// "--list-backups" is not.
bool startsTheProgram(const QStringList& arguments)
{
    // Qt's options for every application, for widgets and for X11; all accept "--" as well.
    static const QStringList withValue = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
        "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "display",
        "geometry", "title", "name", "visual", "ncols", "cmap", "qmljsdebugger"};
    static const QStringList alone = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString option = arguments[i];
        // Brings both spellings to one form: "--style" becomes "-style". A lone "-" or "--" ends
        // up as "-" and is refused below for its length.
        if (option.startsWith(QLatin1String("--")))
            option.remove(0, 1);
        if (!option.startsWith(QLatin1Char('-')) || option.size() < 2)
            return false;
        option.remove(0, 1);
        // In "style=fusion" the sign is at position 5, and the five characters before it are
        // looked up. Options without a value do not accept one, so "-sync=1" gives false.
        const qsizetype equals = option.indexOf(QLatin1Char('='));
        if (equals > 0) {
            if (!withValue.contains(option.left(equals)))
                return false;
        } else if (withValue.contains(option)) {
            // Skips the value without looking at it, so it may begin with "-" as well. An option
            // that needs a value but comes last gives false.
            if (++i == arguments.size())
                return false;
        } else if (!alone.contains(option)) {
            return false;
        }
    }
    return true;
}

// Without arguments, or with an unknown first one, no command runs and the status is Usage.
// "--restore" without a file also ends as Usage, but that status comes from the command itself and
// the message shows only its related calls.
int runCommandLine(const QStringList& arguments, CommandPorts& ports)
{
    const Command* command = arguments.isEmpty() ? nullptr : findCommand(arguments.first());
    // mid(1) drops the option, so a command sees only its own parameters: "--restore a.mdb" passes
    // just "a.mdb".
    const int status = command ? command->run(arguments.mid(1), ports) : CommandLineStatus::Usage;
    // The wrong argument is not repeated: it may be a password typed in the wrong place.
    if (status == CommandLineStatus::Usage)
        ports.console.writeError(QStringLiteral("Ungültiger Aufruf.\n") +
                                 (command ? usageOf(*command) : usageLine()));
    return status;
}
