#include "history/BackupLog.h"

#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "core/SystemError.h"
#include "core/Windows1252.h"

#include <QFile>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const QString kLogName = QStringLiteral("BCK_Backup.log");
const QString kOlderLogName = QStringLiteral("BCK_Backup.1.log");
const QString kHeader = QStringLiteral(
    "Beginn;Art;Stunde;Ergebnis;Backup-Datei;Größe (Bytes);Dauer (s);Fehlertext");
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
    if (std::optional<QByteArray> bytes = encodeWindows1252(text))
        return *bytes;
    QByteArray bytes;
    for (const char32_t codePoint : text.toUcs4()) {
        const std::optional<QByteArray> one = encodeWindows1252(QString::fromUcs4(&codePoint, 1));
        bytes += one ? *one : QByteArrayLiteral("?");
    }
    return bytes;
}

// A crash in the middle of a write can leave a line without its end.
bool endsWithLineBreak(const QString& path, qint64 size)
{
    QFile file(path);
    if (size < kLineEnd.size() || !file.open(QIODevice::ReadOnly))
        return false;
    return file.seek(size - kLineEnd.size()) && file.read(kLineEnd.size()) == kLineEnd;
}

#ifdef _WIN32

std::wstring wide(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

MaybeFailure appendToFile(const QString& path, const QByteArray& bytes)
{
    // Append-only access: every write lands at the end, whatever else has the file open.
    HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return lastSystemFailure();
    MaybeFailure failure = writeAll(reinterpret_cast<qintptr>(file), bytes.constData(), bytes.size());
    if (!failure && !FlushFileBuffers(file))
        failure = lastSystemFailure();
    CloseHandle(file);
    return failure;
}

MaybeFailure moveReplacing(const QString& from, const QString& to)
{
    if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return lastSystemFailure();
    return std::nullopt;
}

#else

MaybeFailure appendToFile(const QString& path, const QByteArray& bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return lastSystemFailure();
    // One write for the whole line; writeAll only finishes a write the kernel cut short.
    MaybeFailure failure = writeAll(fd, bytes.constData(), bytes.size());
    if (!failure && ::fsync(fd) != 0 && errno != EINVAL)
        failure = lastSystemFailure();
    if (::close(fd) != 0 && !failure)
        failure = lastSystemFailure();
    return failure;
}

MaybeFailure moveReplacing(const QString& from, const QString& to)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return lastSystemFailure();
    return std::nullopt;
}

#endif

} // namespace

BackupLog::BackupLog(const QString& programFolder)
    : m_path(joinProgramPath(programFolder, kLogName)),
      m_olderPath(joinProgramPath(programFolder, kOlderLogName))
{
}

QByteArray BackupLog::headerLine()
{
    return toWindows1252(kHeader) + kLineEnd;
}

QByteArray BackupLog::entryLine(const BackupLogEntry& entry)
{
    const bool succeeded = entry.error.isEmpty();
    const QStringList fields = {
        entry.started.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")),
        !entry.kind.isEmpty() ? entry.kind
        : entry.slot          ? QStringLiteral("geplant")
                              : QStringLiteral("manuell"),
        entry.slot ? entry.slot->toString(QStringLiteral("HH:mm")) : QString(),
        succeeded ? QStringLiteral("OK") : QStringLiteral("Fehler"),
        succeeded ? field(entry.backupPath) : QString(),
        succeeded ? QString::number(entry.backupSize) : QString(),
        seconds(entry.durationMs),
        field(entry.error),
    };
    return toWindows1252(fields.join(QLatin1Char(';'))) + kLineEnd;
}

MaybeFailure BackupLog::append(const BackupLogEntry& entry) const
{
    const QFileInfo existing(m_path);
    qint64 size = existing.exists() ? existing.size() : 0;

    // A failed move only means the file grows on; the line itself still goes in.
    MaybeFailure rotationFailure;
    if (size >= kRotateAtBytes) {
        rotationFailure = moveReplacing(m_path, m_olderPath);
        if (!rotationFailure)
            size = 0;
    }

    QByteArray bytes;
    if (size == 0)
        bytes = headerLine();
    else if (!endsWithLineBreak(m_path, size))
        bytes = kLineEnd;
    bytes += entryLine(entry);

    if (MaybeFailure failure = appendToFile(m_path, bytes))
        return failure;
    return rotationFailure;
}
