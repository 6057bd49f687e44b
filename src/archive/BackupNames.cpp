/*
 * Puts together the names of one database's backup files and reads days and times back out of such
 * names. The constructor splits the configured file name into base, extension and folder, and the
 * other methods work from these strings without looking at the disk. The formats must stay in
 * step: what generationPath() and keptDatabasePath() write, generationDay() and keptDatabaseTime()
 * have to recognise again.
 */
#include "archive/BackupNames.h"

#include "backup/BackupJob.h"
#include "core/Clock.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// Windows finds a file whatever the case of its name; elsewhere the case is part of it.
QRegularExpression::PatternOptions nameCase()
{
#ifdef _WIN32
    return QRegularExpression::CaseInsensitiveOption;
#else
    return QRegularExpression::NoPatternOption;
#endif
}

QRegularExpressionMatch matchName(const QString& base, const QString& middle,
                                  const QString& extension, const QString& fileName)
{
    // Base and extension are escaped because a dot or bracket in them would act as a pattern; the
    // middle part goes in raw, with the stamp as its first capture group. Anchoring refuses names
    // with anything before or after, such as a temporary file's suffix.
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(
                                         QRegularExpression::escape(base) + middle +
                                         QRegularExpression::escape(extension)),
                                     nameCase());
    return pattern.match(fileName);
}

} // namespace

BackupNames::BackupNames(const Settings& settings)
{
    const BackupNameParts parts = backupNameParts(settings.Filename);
    m_base = parts.baseName;
    m_extension = parts.extension;
    // The backup job joins TargetDir and the name without a look at the separator.
    m_folder = QFileInfo(settings.TargetDir + m_base).absolutePath();
}

QString BackupNames::archiveFolder() const
{
    return QDir(m_folder).filePath(kArchiveFolderName);
}

QString BackupNames::generationPath(const QDate& day) const
{
    return QDir(archiveFolder())
        .filePath(m_base + QLatin1Char('_') + day.toString(QStringLiteral("yyyy-MM-dd")) +
                  m_extension);
}

std::optional<QDate> BackupNames::generationDay(const QString& fileName) const
{
    const QRegularExpressionMatch match =
        matchName(m_base, QStringLiteral("_(\\d{4}-\\d{2}-\\d{2})"), m_extension, fileName);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern only counts digits, so "2023-02-30" gets this far and is refused as an invalid
    // date.
    const QDate day = QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid())
        return std::nullopt;
    return day;
}

std::optional<QTime> BackupNames::hourOf(const QString& fileName) const
{
    const QRegularExpressionMatch match =
        matchName(m_base, QStringLiteral("_(\\d{2}_\\d{2})"), m_extension, fileName);
    if (!match.hasMatch())
        return std::nullopt;
    // Here too the digits may be no time: "_25_00" matches but gives none.
    const QTime time = QTime::fromString(match.captured(1), QStringLiteral("HH_mm"));
    if (!time.isValid())
        return std::nullopt;
    return time;
}

QString BackupNames::keptDatabasePath(const QDateTime& when) const
{
    // This lies beside the hour files, not in the archive folder. Seconds are dropped, so two
    // calls within a minute give the same path.
    return QDir(m_folder).filePath(m_base + QStringLiteral("_vor_Wiederherstellung_") +
                                   when.toString(QStringLiteral("yyyy-MM-dd_HH_mm")) +
                                   m_extension);
}

std::optional<QDateTime> BackupNames::keptDatabaseTime(const QString& fileName) const
{
    // A second restore in the same minute adds a number, so that the first kept file stays.
    const QRegularExpressionMatch match = matchName(
        m_base,
        QStringLiteral("_vor_Wiederherstellung_(\\d{4}-\\d{2}-\\d{2}_\\d{2}_\\d{2})(?:_\\d+)?"),
        m_extension, fileName);
    if (!match.hasMatch())
        return std::nullopt;
    const QString stamp = match.captured(1);
    // In "2024-05-01_13_45" the first ten characters are the day, position 10 is the underscore,
    // and the time starts at 11.
    const QDate day = QDate::fromString(stamp.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(stamp.mid(11), QStringLiteral("HH_mm"));
    if (!day.isValid() || !time.isValid())
        return std::nullopt;
    return wallClock(day, time);
}
