/*
 * Tells arguments that start the tray program from those meant for the command line, and carries
 * out the options that set or clear the database password or show the help. startsTheProgram only
 * inspects the list. runCommandLine picks one handler, which talks to the user through the
 * ConsolePort, changes the password through the DatabasePasswordStore and returns an exit status.
 * Both are passed in by reference, so the dispatch itself needs neither a real terminal nor the
 * system's store; the overload without them supplies the real ones.
 */
#include "credentials/CommandLine.h"

#include "core/MessagePort.h"
#include "credentials/Console.h"
#include "credentials/DatabasePasswordStore.h"
#include "credentials/KeychainPasswordStore.h"

namespace {

// These names are both matched in runCommandLine and inserted into the usage and help texts, so
// the two cannot drift apart.
const QString kSetOption = QStringLiteral("--set-database-password");
const QString kClearOption = QStringLiteral("--clear-database-password");
const QString kHelpOption = QStringLiteral("--help");

QString usageLine()
{
    return QStringLiteral("Aufruf: %1 [%2 | %3 | --list-backups | --restore DATEI [--to PFAD] | %4]\n")
        .arg(kApplicationTitle, kSetOption, kClearOption, kHelpOption);
}

QString helpText()
{
    // The spaces after a placeholder depend on the length of the option put there: 23 characters
    // for %2 plus 4 spaces, and 25 for %3 plus 2, both give the 27 columns the descriptions line
    // up on. Renaming an option means adjusting them.
    return QStringLiteral(
               "Aufruf: %1 [Option]\n"
               "\n"
               "Ohne Option startet %1 als Programm im Infobereich.\n"
               "\n"
               "Optionen:\n"
               "  %2    fragt das Kennwort für die Datenbank ab und legt es im\n"
               "                             Kennwortspeicher des Systems ab. Ohne Terminal wird\n"
               "                             die erste Zeile der Standardeingabe gelesen.\n"
               "  %3  entfernt das Kennwort für die Datenbank aus dem\n"
               "                             Kennwortspeicher des Systems.\n"
               "  --list-backups             listet alle Backups der Datenbank auf, die neuesten\n"
               "                             zuerst: Datei, Datum und Uhrzeit, Größe in Bytes und\n"
               "                             das Ergebnis der Dateiprüfung.\n"
               "  --restore DATEI            ersetzt die Datenbank durch das Backup DATEI, wenn sie\n"
               "                             niemand geöffnet hat; die jetzige Datenbank wird vorher\n"
               "                             im Sicherungsordner aufbewahrt.\n"
               "  --restore DATEI --to PFAD  kopiert das Backup DATEI nach PFAD (eine neue Datei\n"
               "                             oder ein Ordner).\n"
               "  %4                     zeigt diese Hilfe.\n")
        .arg(kApplicationTitle, kSetOption, kClearOption, kHelpOption);
}

// Reads the password before touching the store, so missing or empty input leaves a password stored
// earlier as it was.
int setPassword(ConsolePort& console, DatabasePasswordStore& store)
{
    const std::optional<QString> password =
        console.readSecretLine(QStringLiteral("Kennwort für die Datenbank: "));
    // An empty password would look like a stored one but act like none; removing is its own
    // option.
    if (!password || password->isEmpty()) {
        console.writeError(QStringLiteral("Es wurde kein Kennwort eingegeben. Es wurde nichts "
                                          "gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    if (const MaybeFailure failure = store.storePassword(*password)) {
        console.writeError(failure->message()
                           + QStringLiteral("\nDas Kennwort wurde nicht gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Kennwort gespeichert.\n"));
    return CommandLineStatus::Success;
}

int clearPassword(ConsolePort& console, DatabasePasswordStore& store)
{
    // The store also reports success when there was nothing to remove, so clearing twice ends with
    // Success both times.
    if (const MaybeFailure failure = store.clearPassword()) {
        console.writeError(failure->message()
                           + QStringLiteral("\nDas Kennwort wurde nicht entfernt.\n"));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Kennwort entfernt.\n"));
    return CommandLineStatus::Success;
}

} // namespace

bool startsTheProgram(const QStringList& arguments)
{
    // Qt's options for every application, for widgets and for X11; all accept "--" as well.
    static const QStringList withValue = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
        "qwindowicon", "qwindowtitle", "session", "style", "stylesheet", "display",
        "geometry", "title", "name", "visual", "ncols", "cmap", "qmljsdebugger"};
    static const QStringList alone = {"reverse", "widgetcount", "nograb", "dograb", "sync"};
    // Every argument must be recognised; the first one that is not, such as "--help", makes the
    // whole list a matter for the command line. An empty list passes straight through to true.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        QString option = arguments[i];
        // Drops one dash, so that "--style" and "-style" both end up as "style" below; with three
        // dashes one is left over and no name matches.
        if (option.startsWith(QLatin1String("--")))
            option.remove(0, 1);
        // Refuses plain words, and also a lone "-" or "--", which have no name after the dashes.
        if (!option.startsWith(QLatin1Char('-')) || option.size() < 2)
            return false;
        option.remove(0, 1);
        const qsizetype equals = option.indexOf(QLatin1Char('='));
        // The "name=value" form, as in "-style=fusion", is accepted only for options that take a
        // value, so "-reverse=1" is refused.
        if (equals > 0) {
            if (!withValue.contains(option.left(equals)))
                return false;
        } else if (withValue.contains(option)) {
            // Steps over the value without looking at it, since it may be any text: for "-platform
            // offscreen" the loop goes on after "offscreen". An option whose value is missing at
            // the end of the list is refused.
            if (++i == arguments.size())
                return false;
        } else if (!alone.contains(option)) {
            return false;
        }
    }
    return true;
}

int runCommandLine(const QStringList& arguments, ConsolePort& console,
                   DatabasePasswordStore& store)
{
    // Exactly one argument is expected. Any other number leaves the option empty, which matches
    // none of the names and so ends in the usage error, even for "--help" followed by something
    // else.
    const QString option = arguments.size() == 1 ? arguments.first() : QString();
    if (option == kSetOption)
        return setPassword(console, store);
    if (option == kClearOption)
        return clearPassword(console, store);
    if (option == kHelpOption) {
        console.writeOut(helpText());
        return CommandLineStatus::Success;
    }
    // The wrong argument is not repeated: it may be a password typed in the wrong place.
    console.writeError(QStringLiteral("Ungültiger Aufruf.\n") + usageLine());
    return CommandLineStatus::Usage;
}

int runCommandLine(const QStringList& arguments)
{
    // Both objects live until the handler has returned, because it only holds references to them.
    SystemConsole console;
    KeychainPasswordStore store;
    return runCommandLine(arguments, console, store);
}
