#include "commandline/PasswordCommands.h"

#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "credentials/DatabasePasswordStore.h"

int runSetDatabasePassword(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    ConsolePort& console = ports.console;
    const std::optional<QString> password =
        console.readSecretLine(QStringLiteral("Kennwort für die Datenbank: "));
    // An empty password would look like a stored one but act like none; removing is its own
    // option.
    if (!password || password->isEmpty()) {
        console.writeError(QStringLiteral("Es wurde kein Kennwort eingegeben. Es wurde nichts "
                                          "gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    if (const MaybeFailure failure = ports.passwords.storePassword(*password)) {
        console.writeError(failure->message()
                           + QStringLiteral("\nDas Kennwort wurde nicht gespeichert.\n"));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Kennwort gespeichert.\n"));
    return CommandLineStatus::Success;
}

int runClearDatabasePassword(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    if (const MaybeFailure failure = ports.passwords.clearPassword()) {
        ports.console.writeError(failure->message()
                                 + QStringLiteral("\nDas Kennwort wurde nicht entfernt.\n"));
        return CommandLineStatus::Failed;
    }
    ports.console.writeOut(QStringLiteral("Kennwort entfernt.\n"));
    return CommandLineStatus::Success;
}
