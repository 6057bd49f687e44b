/*
 * Reads the log that BackupLog writes, in two ways. readBackupLog takes the whole file, checks its
 * header, splits the rest with records() and turns each record into a LoggedJob with job(),
 * counting those it cannot understand. lastLogLines skips that parsing and returns the last raw
 * lines for display. The column order, date format and result words here must stay in step with
 * BackupLog::entryLine.
 */
#include "history/BackupLogReader.h"

#include "core/FileIo.h"
#include "core/Windows1252.h"
#include "history/BackupLog.h"

#include <QFile>
#include <QFileInfo>

namespace {

// Splits the text into records of fields: ";" between fields, CR LF between records, and a
// field in double quotes may hold both, with a doubled quote for a quote.
QList<QStringList> records(const QString& text)
{
    QList<QStringList> result;
    QStringList fields;
    QString field;
    bool quoted = false;
    bool any = false;
    // Example: the field "a;""b""" is read as a;"b", because inside quotes the ";" is content and
    // each doubled quote gives one. A quote in the middle of an unquoted field, and a CR or LF
    // standing alone, are ordinary characters.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
            continue;
        }
        if (c == u'"' && field.isEmpty()) {
            quoted = true;
            any = true;
        } else if (c == u';') {
            fields.append(field);
            field.clear();
            any = true;
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            fields.append(field);
            result.append(fields);
            fields.clear();
            field.clear();
            any = false;
            ++i;
        } else {
            field += c;
            any = true;
        }
    }
    // `any` is false right after a CR LF, so a properly ended text adds no empty record here,
    // while a last line cut short is still returned.
    if (any) {
        fields.append(field);
        result.append(fields);
    }
    return result;
}

std::optional<LoggedJob> job(const QStringList& fields)
{
    // The eight columns of BackupLog's header. The path, size and duration in fields 4 to 6 are
    // not used.
    if (fields.size() != 8)
        return std::nullopt;
    LoggedJob job;
    const QDateTime started =
        QDateTime::fromString(fields[0], QStringLiteral("dd.MM.yyyy HH:mm:ss"));
    if (!started.isValid() || fields[1].isEmpty())
        return std::nullopt;
    // The log names no time zone. The digits are taken over unchanged and labelled UTC, not
    // converted, so 02:30:00 in the file stays 02:30:00 and compares directly with what backupTime
    // returns.
    job.started = QDateTime(started.date(), started.time(), Qt::UTC);
    job.kind = fields[1];
    if (!fields[2].isEmpty()) {
        const QTime slot = QTime::fromString(fields[2], QStringLiteral("HH:mm"));
        if (!slot.isValid())
            return std::nullopt;
        job.slot = slot;
    }
    if (fields[3] == QLatin1String("OK"))
        job.succeeded = true;
    else if (fields[3] == QLatin1String("Bereits gesichert"))
        job.backedUpElsewhere = true;
    else if (fields[3] != QLatin1String("Fehler"))
        return std::nullopt;
    // This column holds the error only after "Fehler"; after "OK" it is the note, and after
    // "Bereits gesichert" it tells who made the backup.
    job.error = fields[7];
    return job;
}

} // namespace

LogReading readBackupLog(const QString& path)
{
    LogReading reading;
    if (!QFileInfo(path).isFile())
        return reading;
    QByteArray content;
    if (readWholeFile(path, content)) {
        reading.state = LogReading::State::Damaged;
        return reading;
    }
    const QByteArray header = BackupLog::headerLine();
    // Compared byte for byte, CR LF included, so an empty file or one with an edited header counts
    // as damaged as a whole.
    if (!content.startsWith(header)) {
        reading.state = LogReading::State::Damaged;
        return reading;
    }
    reading.state = LogReading::State::Read;
    for (const QStringList& fields : records(decodeWindows1252(content.mid(header.size())))) {
        // One bad record does not spoil the reading: the state stays Read and the record is only
        // counted.
        if (std::optional<LoggedJob> one = job(fields))
            reading.jobs.append(*one);
        else
            ++reading.unreadableLines;
    }
    return reading;
}

// Leaves out other entries, such as "Wiederherstellung". A new kind naming who ran a backup has to
// be added here to count as one.
bool isBackupJob(const LoggedJob& job)
{
    return job.kind == QLatin1String("geplant") || job.kind == QLatin1String("manuell") ||
           job.kind == QLatin1String("Dienst") || job.kind == QLatin1String("Befehl");
}

// A job for the 14:00 slot that began at 14:00:07 gives 14:00:00 on the day it started; a job
// without a slot gives its actual start.
QDateTime backupTime(const LoggedJob& job)
{
    return job.slot ? QDateTime(job.started.date(), *job.slot, Qt::UTC) : job.started;
}

// Returns up to `count` lines with the file's first line in front, so up to count + 1 entries.
// Line breaks inside quoted fields split here too, unlike in records().
QStringList lastLogLines(const QString& path, int count)
{
    // Lines are short; this much holds the last few even with long error texts.
    constexpr qint64 kTailBytes = 64 * 1024;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = file.readLine().trimmed();
    const qint64 afterHeader = file.pos();
    const qint64 size = file.size();
    // For a file of 200,000 bytes reading starts at 134,464; a short file is read from just after
    // the header, so the header never appears twice.
    const qint64 from = qMax(afterHeader, size - kTailBytes);
    if (!file.seek(from))
        return {};
    QList<QByteArray> lines = file.read(size - from).split('\n');
    // The first piece may be the end of a line cut by the seek.
    if (from > afterHeader && !lines.isEmpty())
        lines.removeFirst();
    QStringList result;
    for (const QByteArray& line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            result.append(decodeWindows1252(trimmed));
    }
    if (result.size() > count)
        result = result.mid(result.size() - count);
    if (!header.isEmpty())
        result.prepend(decodeWindows1252(header));
    return result;
}
