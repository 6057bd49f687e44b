/*
 * Stores or removes a password for the database or for mail through two shared helpers; the four
 * run functions differ only in the prompt and in the store they pick from CommandPorts. Each
 * helper rejects parameters first, then calls the store, and reports the store's outcome as a
 * console message and an exit status.
 */
#include "commandline/PasswordCommands.h"

#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "credentials/DatabasePasswordStore.h"

namespace {

int setPassword(const QStringList& parameters, ConsolePort& console, const QString& prompt,
                DatabasePasswordStore& store)
{
    // Checked before the prompt, so a password given as an argument is refused, neither stored nor
    // asked for again.
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    const std::optional<QString> password = console.readSecretLine(prompt);
    // An empty password would look like a stored one but act like none; removing is its own
    // option.
    if (!password || password->isEmpty()) {
        console.writeError(QStringLiteral("Es wurde kein Kennwort eingegeben. Es wurde nichts "
                                          "gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    // A MaybeFailure that holds a value is the failure, so this branch is the error path and
    // falling through means success.
    if (const MaybeFailure failure = store.storePassword(*password)) {
        console.writeError(failure->message()
                           + QStringLiteral("\nDas Kennwort wurde nicht gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Kennwort gespeichert.\n"));
    return CommandLineStatus::Success;
}

// Unlike setPassword it reads nothing from the console, so it also works where no input is
// available.
int clearPassword(const QStringList& parameters, ConsolePort& console, DatabasePasswordStore& store)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    if (const MaybeFailure failure = store.clearPassword()) {
        console.writeError(failure->message()
                           + QStringLiteral("\nDas Kennwort wurde nicht entfernt.\n"));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Kennwort entfernt.\n"));
    return CommandLineStatus::Success;
}

} // namespace

int runSetDatabasePassword(const QStringList& parameters, CommandPorts& ports)
{
    return setPassword(parameters, ports.console, QStringLiteral("Kennwort für die Datenbank: "),
                       ports.passwords);
}

int runClearDatabasePassword(const QStringList& parameters, CommandPorts& ports)
{
    return clearPassword(parameters, ports.console, ports.passwords);
}

int runSetMailPassword(const QStringList& parameters, CommandPorts& ports)
{
    return setPassword(parameters, ports.console, QStringLiteral("Kennwort für den Mailversand: "),
                       ports.mailPasswords);
}

int runClearMailPassword(const QStringList& parameters, CommandPorts& ports)
{
    return clearPassword(parameters, ports.console, ports.mailPasswords);
}
