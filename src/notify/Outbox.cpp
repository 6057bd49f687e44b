/*
 * Keeps notices as text files in one folder and reads them back. The folder is the only state:
 * nothing is cached, so pending() reports what is on disk at the moment of the call. add() encodes
 * with fileContent() and pending() decodes with contentOf(), so both must agree on header names,
 * separators and time format, or notices already waiting could no longer be read.
 */
#include "notify/Outbox.h"

#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "core/SystemError.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

const QString kSuffix = QStringLiteral(".txt");
const QString kPrefix = QStringLiteral("KM_Backup-");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss");

} // namespace

Outbox::Outbox(const QString& programFolder)
    : m_folder(joinProgramPath(programFolder, kOutboxFolderName))
{
}

QByteArray Outbox::fileContent(const MailContent& content)
{
    QString text = QStringLiteral("Betreff: ") + content.subject + QStringLiteral("\r\n") +
                   QStringLiteral("Erstellt: ") + content.created.toString(kTimeFormat) +
                   QStringLiteral("\r\n") + QStringLiteral("Message-ID: ") + content.messageId +
                   QStringLiteral("\r\n\r\n");
    QString body = content.body;
    // Going through LF first keeps an existing CR LF from becoming CR CR LF: "a\r\nb\nc" turns
    // into "a\nb\nc", then into "a\r\nb\r\nc".
    body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    body.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return (text + body).toUtf8();
}

std::optional<MailContent> Outbox::contentOf(const QByteArray& file)
{
    const QString text = QString::fromUtf8(file);
    // The first blank line ends the header; later ones belong to the body.
    const qsizetype end = text.indexOf(QLatin1String("\r\n\r\n"));
    if (end < 0)
        return std::nullopt;
    MailContent content;
    for (const QString& line : text.left(end).split(QLatin1String("\r\n"))) {
        // Only the first ": " splits a line, so a value may contain another: in "Betreff: Backup:
        // Fehler" it is found at 7 and the value starts at 9.
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        if (colon < 0)
            return std::nullopt;
        const QString key = line.left(colon);
        const QString value = line.mid(colon + 2);
        if (key == QLatin1String("Betreff"))
            content.subject = value;
        else if (key == QLatin1String("Erstellt"))
            content.created = QDateTime::fromString(value, kTimeFormat);
        else if (key == QLatin1String("Message-ID"))
            content.messageId = value;
    }
    // The file is rejected if one of the three values is missing or unusable; unknown keys are
    // ignored and an empty body is accepted.
    if (content.subject.isEmpty() || !content.created.isValid() || content.messageId.isEmpty())
        return std::nullopt;
    content.created = wallClock(content.created.date(), content.created.time());
    content.body = text.mid(end + 4);
    content.body.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return content;
}

MaybeFailure Outbox::add(const MailContent& content) const
{
    if (!QDir().mkpath(m_folder))
        return lastSystemFailure();
    // Names sort by their time; the random part keeps two notices of one second apart.
    const QString name = kPrefix + content.created.toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                         QStringLiteral("-%1").arg(QRandomGenerator::system()->generate(), 8, 16,
                                                   QLatin1Char('0')) +
                         kSuffix;
    TemporaryFile file(joinProgramPath(m_folder, name));
    if (MaybeFailure failure = file.open())
        return failure;
    if (MaybeFailure failure = file.write(fileContent(content)))
        return failure;
    return file.commit();
}

QList<Outbox::Entry> Outbox::pending() const
{
    QList<Entry> entries;
    const QDir folder(m_folder);
    // The time in the name has a fixed width and starts with the year, so name order is time
    // order; within one second the random part decides.
    const QStringList names = folder.entryList({kPrefix + QLatin1Char('*') + kSuffix},
                                               QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString path = folder.filePath(name);
        QByteArray bytes;
        if (readWholeFile(path, bytes))
            continue;
        if (std::optional<MailContent> content = contentOf(bytes))
            entries.append({path, *content});
    }
    return entries;
}

bool Outbox::isEmpty() const
{
    return pending().isEmpty();
}

MaybeFailure Outbox::remove(const Entry& entry) const
{
    QFile file(entry.path);
    // A file that is already gone counts as removed; only one that still exists after the attempt
    // is a failure.
    if (!file.remove() && file.exists())
        return windowsFailure(WindowsError::AccessDenied);
    return std::nullopt;
}
