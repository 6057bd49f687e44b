/*
 * Lists the backups of the configured database and restores one of them from the command line.
 * Both commands check their parameters first, then load the settings, and only then look at the
 * backup folders. Helpers that fail write their own message to the error output, so the callers
 * just return Failed; for a wrong call they return Usage without writing anything, because
 * runCommandLine() prints that message. A restore resolves its argument to one backup path and
 * hands it to Restore, either to copy it elsewhere or to replace the database.
 */
#include "commandline/BackupCommands.h"

#include "archive/BackupList.h"
#include "archive/Generations.h"
#include "archive/Restore.h"
#include "backup/DatabaseFileCheck.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "history/BackupLog.h"
#include "settings/AdvancedSettings.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Read only: unlike the program's start, the command line never writes the settings file.
std::optional<Settings> readSettings(const QString& programFolder, ConsolePort& console)
{
    // Each of the refusals below writes its own message, so an empty result needs no further
    // output from the caller.
    const QString path = joinProgramPath(programFolder, kSettingsFileName);
    Settings settings;
    QByteArray content;
    // Tested before reading so that a program never set up gets advice instead of a bare file
    // error.
    if (!QFileInfo(path).isFile()) {
        console.writeError(QStringLiteral("Es gibt keine Einstellungen (%1). Bitte richten Sie das "
                                          "Programm zuerst im Fenster ein.\n")
                               .arg(QDir::toNativeSeparators(path)));
        return std::nullopt;
    }
    if (const MaybeFailure failure = readWholeFile(path, content)) {
        console.writeError(failure->message() + QLatin1Char('\n'));
        return std::nullopt;
    }
    applySettingsFile(content, settings);
    // Without the database there is nothing to look for, and without the backup folder nowhere to
    // look, so both must be set.
    if (settings.Filename.isEmpty() || settings.TargetDir.isEmpty()) {
        console.writeError(QStringLiteral("In den Einstellungen (%1) fehlen die Datenbank oder der "
                                          "Sicherungspfad.\n")
                               .arg(QDir::toNativeSeparators(path)));
        return std::nullopt;
    }
    return settings;
}

// Plain digits without group separators, so that a script can read the column: 1048576 bytes give
// "1048576".
QString sizeText(qint64 bytes)
{
    return QString::number(bytes);
}

// A command prompt can wait longer for a slow network folder than a window.
constexpr std::chrono::seconds kSecondFolderAnswer{30};

// The backup folder's backups and the second folder's; where the second folder cannot be read,
// the error output says why.
QList<BackupFile> allBackups(const Settings& settings, const QString& programFolder,
                             ConsolePort& console)
{
    AdvancedSettings advanced;
    AdvancedSettingsStore(programFolder).load(advanced);
    MaybeFailure secondFolderFailure;
    // The failure comes back beside the list instead of replacing it, so the backups that could be
    // read are still returned.
    const QList<BackupFile> backups = listBackups(settings, advanced.Zweitziel.trimmed(),
                                                  kSecondFolderAnswer, &secondFolderFailure);
    if (secondFolderFailure)
        console.writeError(QStringLiteral("Die Backups im Zweitziel-Ordner fehlen: %1\n")
                               .arg(secondFolderFailure->description));
    return backups;
}

int listBackups(const Settings& settings, const QString& programFolder, DatabaseFileCheck& check,
                ConsolePort& console)
{
    const QList<BackupFile> backups = allBackups(settings, programFolder, console);
    // Having no backup yet is an answer, not a failure, so the status is Success.
    if (backups.isEmpty()) {
        console.writeOut(QStringLiteral("Es gibt noch kein Backup der Datenbank %1.\n")
                             .arg(QDir::toNativeSeparators(settings.Filename)));
        return CommandLineStatus::Success;
    }
    // Each file is checked just before its line is written, so a long list appears step by step. A
    // bad verdict shows in its column and leaves the exit status at Success.
    for (const BackupFile& backup : backups) {
        console.writeOut(backup.path + QLatin1Char('\t') +
                         backup.written.toString(QStringLiteral("dd.MM.yyyy HH:mm")) +
                         QLatin1Char('\t') + sizeText(backup.size) + QLatin1Char('\t') +
                         verdictText(check.checkFile(backup.path)) + QLatin1Char('\t') +
                         placeText(backup.place) + QLatin1Char('\n'));
    }
    return CommandLineStatus::Success;
}

// A path as given, otherwise the listed backup of that file name: the backup folder's where the
// second folder holds a copy of the same name.
QString findBackup(const Settings& settings, const QString& programFolder, const QString& file,
                   ConsolePort& console)
{
    // An existing file wins over a listed backup of the same name. A relative path counts from the
    // current directory and is made absolute here.
    if (QFileInfo(file).isFile())
        return QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
    // This first pass leaves out the second folder, so a name found here does not wait up to 30
    // seconds for a slow network. It also gives the backup folder precedence.
    for (const BackupFile& backup : listBackups(settings)) {
        if (QFileInfo(backup.path).fileName() == file)
            return backup.path;
    }
    // Reached only when the first pass found nothing; only then can an unreadable second folder
    // produce a message.
    for (const BackupFile& backup : allBackups(settings, programFolder, console)) {
        if (QFileInfo(backup.path).fileName() == file)
            return backup.path;
    }
    // The empty text means not found; runRestore() turns it into its message.
    return {};
}

} // namespace

int runListBackups(const QStringList& parameters, CommandPorts& ports)
{
    if (!parameters.isEmpty())
        return CommandLineStatus::Usage;
    const std::optional<Settings> settings = readSettings(ports.programFolder, ports.console);
    if (!settings)
        return CommandLineStatus::Failed;
    return listBackups(*settings, ports.programFolder, ports.fileCheck, ports.console);
}

int runRestore(const QStringList& parameters, CommandPorts& ports)
{
    // Exactly "FILE --to PATH" sets this; "FILE --to" without a path has two parameters and ends
    // as a wrong call.
    const bool hasTo = parameters.size() == 3 && parameters[1] == QLatin1String("--to");
    // The count is tested first, so parameters[0] is not touched when the list is empty. Empty
    // texts, such as an unset variable in a script, are refused too.
    if ((parameters.size() != 1 && !hasTo) || parameters[0].isEmpty() ||
        (hasTo && parameters[2].isEmpty()))
        return CommandLineStatus::Usage;
    const QString& file = parameters[0];
    ConsolePort& console = ports.console;
    const std::optional<Settings> settings = readSettings(ports.programFolder, console);
    if (!settings)
        return CommandLineStatus::Failed;

    const QString backup = findBackup(*settings, ports.programFolder, file, console);
    if (backup.isEmpty()) {
        console.writeError(QStringLiteral("Das Backup „%1“ gibt es nicht. Die Backups nennt "
                                          "KM_Backup --list-backups.\n")
                               .arg(file));
        return CommandLineStatus::Failed;
    }

    // The order of these three follows their use: Generations takes the log, and Restore takes
    // both.
    const BackupLog log(ports.programFolder);
    Generations generations(*settings, ports.fileCheck, ports.clock, &log);
    Restore restore(*settings, ports.fileCheck, ports.clock, &log, generations);
    if (hasTo) {
        QString destination = parameters[2];
        // A folder gets the backup's own file name: "kopien" with the backup "a.mdb" becomes
        // "kopien/a.mdb". This has to precede the existence test, which would otherwise refuse
        // every existing folder.
        if (QFileInfo(destination).isDir())
            destination = QDir(destination).filePath(QFileInfo(backup).fileName());
        destination = QDir::toNativeSeparators(QFileInfo(destination).absoluteFilePath());
        // Without a window to ask in, nothing is overwritten.
        if (QFileInfo::exists(destination)) {
            console.writeError(QStringLiteral("Die Datei %1 gibt es schon. Es wurde nichts geändert.\n")
                                   .arg(destination));
            return CommandLineStatus::Failed;
        }
        if (const MaybeFailure failure = restore.copyTo(backup, destination)) {
            console.writeError(failure->message() + QLatin1Char('\n'));
            return CommandLineStatus::Failed;
        }
        // Both texts go into one arg() call, so a "%2" within the first path is not taken for a
        // placeholder.
        console.writeOut(QStringLiteral("Das Backup %1 wurde nach %2 kopiert.\n").arg(backup, destination));
        return CommandLineStatus::Success;
    }

    // Filled by replaceDatabase() with the place of the previous database; while it stays empty,
    // the second message below is left out.
    QString kept;
    if (const MaybeFailure failure = restore.replaceDatabase(backup, &kept)) {
        console.writeError(failure->message() + QLatin1Char('\n'));
        return CommandLineStatus::Failed;
    }
    console.writeOut(QStringLiteral("Die Datenbank %1 wurde durch das Backup %2 ersetzt.\n")
                         .arg(QDir::toNativeSeparators(settings->Filename), backup));
    if (!kept.isEmpty())
        console.writeOut(QStringLiteral("Die vorige Datenbank liegt unter %1.\n").arg(kept));
    return CommandLineStatus::Success;
}
