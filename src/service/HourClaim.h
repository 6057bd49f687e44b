#pragma once

#include "service/SharedStateFile.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

// Who makes a backup, as another instance names it: the computer and what runs there.
struct BackupHolder {
    QString computer;
    QString role; // "Dienst", "Befehl" or "KM_Backup" for the tray program
    qint64 processId = 0;

    // This process on this computer.
    static BackupHolder thisProcess(const QString& role);
    bool operator==(const BackupHolder& other) const = default;
};

// "bereits von SERVER gesichert (Dienst)": what the log and the status line say of an hour
// that another instance backed up.
QString backedUpByText(const BackupHolder& holder);

// One backup per due hour for each database and backup folder, however many instances (the tray
// program, the service, a scheduler's call, on one or on several computers) would make it. The
// first to come claims the hour in a small file beside the backups; while it works it holds a
// lock that its end frees, also a crash. Another instance that comes for the same hour waits
// until the holder is done: after a good backup it makes none itself, after a failed one, or
// when the holder ended without finishing, it takes the hour over and tries for itself.
class HourClaim {
public:
    enum class State { Running, Succeeded, Failed };
    enum class Verdict {
        Ours,             // back up now, then finish()
        BackedUpByOther,  // holder() made it or is still at it after the longest wait
    };

    struct Options {
        // A holder still at work after this long is left to it.
        std::chrono::milliseconds longestWait{std::chrono::minutes(15)};
        std::chrono::milliseconds lookInterval{250};
    };

    HourClaim(const QString& backupFolder, const QString& databasePath, const QDateTime& slot,
              BackupHolder self, Options options);
    HourClaim(const QString& backupFolder, const QString& databasePath, const QDateTime& slot,
              BackupHolder self)
        : HourClaim(backupFolder, databasePath, slot, std::move(self), Options())
    {
    }
    // An hour still held counts as failed, so that another instance may try it.
    ~HourClaim();
    HourClaim(const HourClaim&) = delete;
    HourClaim& operator=(const HourClaim&) = delete;

    // Where the folder takes no claim, the hour is ours: the backup itself then tells what is
    // wrong with the folder.
    Verdict take();
    void finish(bool succeeded);

    // The other instance and what it last recorded, after BackedUpByOther.
    const BackupHolder& holder() const { return m_other; }
    State holderState() const { return m_otherState; }

    // "<name of the database><extension>.kmb-stunde" in the backup folder.
    static QString claimFileName(const QString& databasePath);

private:
    struct Record {
        QDateTime slot;
        BackupHolder holder;
        State state = State::Running;
    };
    static std::optional<Record> parse(const QByteArray& content);
    static QByteArray format(const Record& record);
    int runLock() const;

    QString m_path;
    QDateTime m_slot;
    BackupHolder m_self;
    Options m_options;
    SharedStateFile m_file;
    bool m_ours = false;
    BackupHolder m_other;
    State m_otherState = State::Running;
};
