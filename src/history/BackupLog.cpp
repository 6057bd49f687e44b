#include "history/BackupLog.h"

#include "core/ProgramFolder.h"
#include "core/SystemError.h"
#include "core/Windows1252.h"
#include "history/LogFile.h"

namespace {

const QString kLogName = QStringLiteral("BCK_Backup.log");
const QString kOlderLogName = QStringLiteral("BCK_Backup.1.log");
const QString kHeader = QStringLiteral(
    "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Größe (Bytes);Dauer (s);Fehlertext");
const QString kBackedUpElsewhere = QStringLiteral("Bereits gesichert");
const QByteArray kLineEnd = QByteArrayLiteral("\r\n");

// Quoted only where needed, so that plain fields stay readable in a text editor too.
QString field(const QString& text)
{
    if (!text.contains(QLatin1Char(';')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// Tenths of a second with a decimal comma, as a German spreadsheet reads a number.
QString seconds(qint64 milliseconds)
{
    const qint64 tenths = (qMax<qint64>(0, milliseconds) + 50) / 100;
    return QStringLiteral("%1,%2").arg(tenths / 10).arg(tenths % 10);
}

// Unlike the settings file, a log line must never be refused: an unknown character becomes "?".
QByteArray toWindows1252(const QString& text)
{
    return encodeWindows1252Replacing(text);
}

} // namespace

BackupLog::BackupLog(const QString& programFolder, qint64 rotateAtBytes)
    : m_path(joinProgramPath(programFolder, kLogName)),
      m_olderPath(joinProgramPath(programFolder, kOlderLogName)),
      m_rotateAtBytes(rotateAtBytes)
{
}

QByteArray BackupLog::headerLine()
{
    return toWindows1252(kHeader) + kLineEnd;
}

QByteArray BackupLog::entryLine(const BackupLogEntry& entry)
{
    const bool succeeded = entry.error.isEmpty() && entry.backedUpBy.isEmpty();
    const QString result = !entry.backedUpBy.isEmpty() ? kBackedUpElsewhere
                           : succeeded                 ? QStringLiteral("OK")
                                                       : QStringLiteral("Fehler");
    const QStringList fields = {
        entry.started.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
        !entry.kind.isEmpty() ? entry.kind
        : entry.slot          ? QStringLiteral("geplant")
                              : QStringLiteral("manuell"),
        entry.slot ? entry.slot->toString(QStringLiteral("HH:mm")) : QString(),
        result,
        succeeded ? field(entry.backupPath) : QString(),
        succeeded ? QString::number(entry.backupSize) : QString(),
        seconds(entry.durationMs),
        field(!entry.backedUpBy.isEmpty() ? entry.backedUpBy
                                          : succeeded ? entry.note : entry.error),
    };
    return toWindows1252(fields.join(QLatin1Char(';'))) + kLineEnd;
}

MaybeFailure BackupLog::append(const BackupLogEntry& entry) const
{
    const QDeadlineTimer deadline(kLockWaitMs);
    // A failed move only means the file grows on; the line itself still goes in.
    MaybeFailure rotationFailure;
    bool rotationTried = false;
    for (;;) {
        LogFile file;
        if (MaybeFailure failure = file.open(m_path))
            return failure;
        if (MaybeFailure failure = file.lock(deadline))
            return failure;
        // Another instance rotated the log while this one waited for the lock.
        if (!file.isNamed(m_path)) {
            if (deadline.hasExpired())
                return windowsFailure(WindowsError::SharingViolation);
            continue;
        }
        qint64 size = 0;
        if (MaybeFailure failure = file.size(size))
            return failure;
        if (size >= m_rotateAtBytes && !rotationTried) {
            rotationTried = true;
            rotationFailure = moveReplacing(m_path, m_olderPath);
            if (!rotationFailure)
                continue;
        }

        QByteArray bytes;
        if (size == 0)
            bytes = headerLine();
        else if (!file.endsWith(kLineEnd, size)) // a crash in the middle of a write
            bytes = kLineEnd;
        bytes += entryLine(entry);
        if (MaybeFailure failure = file.append(bytes))
            return failure;
        return rotationFailure;
    }
}
