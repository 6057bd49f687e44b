/*
 * Turns the bytes of a settings file into fields of the settings record, and the record back into
 * bytes. Reading decodes the whole content first, cuts it into lines and gives each to applyLine,
 * which sets the one field its key names, so a field without a line keeps what it held before.
 */
#include "settings/SettingsFile.h"

#include "core/Windows1252.h"

namespace {

void applyLine(QStringView line, Settings& settings)
{
    if (line.isEmpty() || line.front() == u';' || line.front() == u'#')
        return;
    // The first "=" splits, so "TargetDir=D:\a=b" keeps "D:\a=b" as its value.
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0)
        return;
    const QString key = line.left(equals).toString().toUpper();
    const QString value = line.mid(equals + 1).toString();
    if (key == QLatin1String("FILENAME"))
        settings.Filename = value;
    else if (key == QLatin1String("TARGETDIR"))
        settings.TargetDir = value;
    else if (key == QLatin1String("VON"))
        settings.Von = value;
    else if (key == QLatin1String("BIS"))
        settings.Bis = value;
}

} // namespace

void applySettingsFile(const QByteArray& content, Settings& settings)
{
    const QString text = decodeWindows1252(content);
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        // For "a\r\nb" end is 1 and start moves to 2, then past the LF to 3, where the next line
        // begins.
        qsizetype end = text.indexOf(u'\r', start);
        if (end < 0)
            end = size;
        applyLine(QStringView(text).mid(start, end - start), settings);
        start = end + 1;
        if (start < size && text.at(start) == u'\n' && end < size)
            ++start;
    }
}

std::optional<QByteArray> settingsFileContent(const Settings& settings)
{
    const QString text = QStringLiteral("Filename=") + settings.Filename + QStringLiteral("\r\n") +
                         QStringLiteral("TargetDir=") + settings.TargetDir + QStringLiteral("\r\n") +
                         QStringLiteral("Von=") + settings.Von + QStringLiteral("\r\n") +
                         QStringLiteral("Bis=") + settings.Bis + QStringLiteral("\r\n");
    return encodeWindows1252(text);
}
