/*
 * Lists the backups of the configured database or restores one of them from the command line.
 * runArchiveCommand() parses the call first and then reads the settings, so a wrong call ends with
 * 2 and missing settings with 1 before a backup is looked at. For a restore, findBackup() turns
 * the file argument into a path, which Restore then copies elsewhere or puts in place of the
 * database. Texts go out through CommandOutput, not straight to a stream.
 */
#include "archive/ArchiveCommandLine.h"

#include "archive/BackupList.h"
#include "archive/Generations.h"
#include "archive/Restore.h"
#include "backup/DatabaseFileCheck.h"
#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "history/BackupLog.h"
#include "settings/AdvancedSettings.h"
#include "settings/Settings.h"
#include "settings/SettingsFile.h"

#include <QDir>
#include <QFileInfo>

namespace {

const QString kListOption = QStringLiteral("--list-backups");
const QString kRestoreOption = QStringLiteral("--restore");
const QString kToOption = QStringLiteral("--to");

constexpr int kSuccess = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// One parsed call. hasTo is kept apart from an empty `to`: without it, "--to" with an empty path
// would look like a plain restore and replace the database.
struct Call {
    bool list = false;
    QString file;
    QString to;
    bool hasTo = false;
};

// Accepts the exact forms only, options in fixed order. "--restore A --to" has three arguments and
// fits neither the form with two nor the one with four, so it gives nullopt instead of a restore
// without a destination.
std::optional<Call> parse(const QStringList& arguments)
{
    Call call;
    if (arguments == QStringList{kListOption}) {
        call.list = true;
        return call;
    }
    if (arguments.size() == 2 && arguments[0] == kRestoreOption) {
        call.file = arguments[1];
    } else if (arguments.size() == 4 && arguments[0] == kRestoreOption &&
               arguments[2] == kToOption) {
        call.file = arguments[1];
        call.to = arguments[3];
        call.hasTo = true;
    } else {
        return std::nullopt;
    }
    // A quoted empty argument still counts as an argument, so the size checks above let it
    // through.
    if (call.file.isEmpty() || (call.hasTo && call.to.isEmpty()))
        return std::nullopt;
    return call;
}

// Read only: unlike the program's start, the command line never writes the settings file.
std::optional<Settings> readSettings(const QString& programFolder, const CommandOutput& output)
{
    const QString path = joinProgramPath(programFolder, kSettingsFileName);
    Settings settings;
    QByteArray content;
    // Also true where a folder has the name of the settings file.
    if (!QFileInfo(path).isFile()) {
        output.error(QStringLiteral("Es gibt keine Einstellungen (%1). Bitte richten Sie das "
                                    "Programm zuerst im Fenster ein.\n")
                         .arg(QDir::toNativeSeparators(path)));
        return std::nullopt;
    }
    if (const MaybeFailure failure = readWholeFile(path, content)) {
        output.error(failure->message() + QLatin1Char('\n'));
        return std::nullopt;
    }
    applySettingsFile(content, settings);
    // Checked here so that the callers can rely on both being set.
    if (settings.Filename.isEmpty() || settings.TargetDir.isEmpty()) {
        output.error(QStringLiteral("In den Einstellungen (%1) fehlen die Datenbank oder der "
                                    "Sicherungspfad.\n")
                         .arg(QDir::toNativeSeparators(path)));
        return std::nullopt;
    }
    return settings;
}

// Plain digits without grouping, whatever the locale, so that scripts can read the column: 1048576
// stays "1048576".
QString sizeText(qint64 bytes)
{
    return QString::number(bytes);
}

// A command prompt can wait longer for a slow network folder than a window.
constexpr std::chrono::seconds kSecondFolderAnswer{30};

// The backup folder's backups and the second folder's; where the second folder cannot be read,
// the error output says why.
QList<BackupFile> allBackups(const Settings& settings, const QString& programFolder,
                             const CommandOutput& output)
{
    AdvancedSettings advanced;
    AdvancedSettingsStore(programFolder).load(advanced);
    MaybeFailure secondFolderFailure;
    // Trimmed, so a setting of nothing but spaces counts as no second folder and is not looked
    // for.
    const QList<BackupFile> backups = listBackups(settings, advanced.Zweitziel.trimmed(),
                                                  kSecondFolderAnswer, &secondFolderFailure);
    // Reported but not fatal: the backups of the backup folder are still returned.
    if (secondFolderFailure)
        output.error(QStringLiteral("Die Backups im Zweitziel-Ordner fehlen: %1\n")
                         .arg(secondFolderFailure->description));
    return backups;
}

// The status tells whether the listing worked, not whether the backups are good: a damaged one
// shows its fault in the fourth column and the call still gives 0. An empty list is a success too.
int listBackups(const Settings& settings, const QString& programFolder, DatabaseFileCheck& check,
                const CommandOutput& output)
{
    const QList<BackupFile> backups = allBackups(settings, programFolder, output);
    if (backups.isEmpty()) {
        output.out(QStringLiteral("Es gibt noch kein Backup der Datenbank %1.\n")
                       .arg(QDir::toNativeSeparators(settings.Filename)));
        return kSuccess;
    }
    // Each file is checked just before its line is printed, so lines appear one by one while later
    // backups are still waiting for their check.
    for (const BackupFile& backup : backups) {
        output.out(backup.path + QLatin1Char('\t') +
                   backup.written.toString(QStringLiteral("dd.MM.yyyy HH:mm")) +
                   QLatin1Char('\t') + sizeText(backup.size) + QLatin1Char('\t') +
                   verdictText(check.checkFile(backup.path)) + QLatin1Char('\t') +
                   placeText(backup.place) + QLatin1Char('\n'));
    }
    return kSuccess;
}

// A path as given, otherwise the listed backup of that file name: the backup folder's where the
// second folder holds a copy of the same name.
QString findBackup(const Settings& settings, const QString& programFolder, const QString& file,
                   const CommandOutput& output)
{
    // An existing file wins over a listed backup of the same name, and it need not be a listed
    // backup at all. A relative path counts from the current folder.
    if (QFileInfo(file).isFile())
        return QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
    // The backup folder is searched alone first, so a name found there never waits up to 30
    // seconds for the second folder. The list is newest first, so of equal names the newest is
    // taken. The four-argument listBackups() above hides the global one here; the compiler still
    // finds that through the type of `settings`.
    for (const BackupFile& backup : listBackups(settings)) {
        if (QFileInfo(backup.path).fileName() == file)
            return backup.path;
    }
    // Reads the backup folder again together with the second one; by now a match can be expected
    // only from the second.
    for (const BackupFile& backup : allBackups(settings, programFolder, output)) {
        if (QFileInfo(backup.path).fileName() == file)
            return backup.path;
    }
    return {};
}

} // namespace

// Looks at the first argument only. "--restore" without a file is therefore claimed here too and
// ends in runArchiveCommand() with the usage text and status 2.
bool isArchiveCommand(const QStringList& arguments)
{
    return !arguments.isEmpty() &&
           (arguments.first() == kListOption || arguments.first() == kRestoreOption);
}

int runArchiveCommand(const QStringList& arguments, const QString& programFolder,
                      const Clock& clock, DatabaseFileCheck& check, const CommandOutput& output)
{
    const std::optional<Call> call = parse(arguments);
    if (!call) {
        output.error(QStringLiteral("Ungültiger Aufruf.\nAufruf: KM_Backup --list-backups\n"
                                    "       KM_Backup --restore DATEI [--to PFAD]\n"));
        return kUsage;
    }
    const std::optional<Settings> settings = readSettings(programFolder, output);
    if (!settings)
        return kFailed;
    if (call->list)
        return listBackups(*settings, programFolder, check, output);

    const QString backup = findBackup(*settings, programFolder, call->file, output);
    if (backup.isEmpty()) {
        output.error(QStringLiteral("Das Backup „%1“ gibt es nicht. Die Backups nennt "
                                    "KM_Backup --list-backups.\n")
                         .arg(call->file));
        return kFailed;
    }

    // Set up only once a backup has been found, so a listing or an unknown name ends without them.
    const BackupLog log(programFolder);
    Generations generations(*settings, check, clock, &log);
    Restore restore(*settings, check, clock, &log, generations);
    if (call->hasTo) {
        QString destination = call->to;
        // A folder as destination keeps the file name of the backup: with "--to Alt" and a backup
        // named a.mdb the destination becomes Alt/a.mdb. This comes before the test for an
        // existing file, which would otherwise refuse every existing folder.
        if (QFileInfo(destination).isDir())
            destination = QDir(destination).filePath(QFileInfo(backup).fileName());
        // Made absolute so that the messages name the real place instead of one relative to the
        // current folder.
        destination = QDir::toNativeSeparators(QFileInfo(destination).absoluteFilePath());
        // Without a window to ask in, nothing is overwritten.
        if (QFileInfo::exists(destination)) {
            output.error(QStringLiteral("Die Datei %1 gibt es schon. Es wurde nichts geändert.\n")
                             .arg(destination));
            return kFailed;
        }
        if (const MaybeFailure failure = restore.copyTo(backup, destination)) {
            output.error(failure->message() + QLatin1Char('\n'));
            return kFailed;
        }
        output.out(QStringLiteral("Das Backup %1 wurde nach %2 kopiert.\n").arg(backup, destination));
        return kSuccess;
    }

    // Filled in by replaceDatabase() with the place of the previous database; while it stays
    // empty, the success message leaves that line out.
    QString kept;
    if (const MaybeFailure failure = restore.replaceDatabase(backup, &kept)) {
        output.error(failure->message() + QLatin1Char('\n'));
        return kFailed;
    }
    output.out(QStringLiteral("Die Datenbank %1 wurde durch das Backup %2 ersetzt.\n")
                   .arg(QDir::toNativeSeparators(settings->Filename), backup));
    if (!kept.isEmpty())
        output.out(QStringLiteral("Die vorige Datenbank liegt unter %1.\n").arg(kept));
    return kSuccess;
}
