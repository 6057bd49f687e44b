/*
 * Reads and changes a file of KEY=value lines in Windows-1252 while keeping its comments and
 * foreign keys. KeyValueLines holds the file as a list of lines, which value() and setValue()
 * search and content() turns back into bytes. AdvancedSettingsStore loads by filling a settings
 * object from such lines, and saves by reading the file anew, changing only the given keys and
 * writing the whole. The fields stay plain text; mailAfterHours() and mailRecipients() interpret
 * them when asked.
 */
#include "settings/AdvancedSettings.h"

#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "core/SystemError.h"
#include "core/Windows1252.h"

#include <QFileInfo>

namespace {

const QLatin1String kCrLf("\r\n");

// The key of a line that holds one, upper-cased; empty for comments and lines without "=".
QString keyOf(const QString& line)
{
    // The key is taken as it stands, spaces included: "Port =25" has the key "PORT " and is not
    // found as Port.
    if (line.isEmpty() || line.front() == u';' || line.front() == u'#')
        return {};
    const qsizetype equals = line.indexOf(u'=');
    return equals < 0 ? QString() : line.left(equals).toUpper();
}

} // namespace

// An empty field, text, 0 and negative numbers give the default; " 12 " gives 12.
int AdvancedSettings::mailAfterHours() const
{
    bool ok = false;
    const int hours = MailNachStunden.trimmed().toInt(&ok);
    return ok && hours > 0 ? hours : kDefaultMailAfterHours;
}

QStringList AdvancedSettings::mailRecipients() const
{
    QStringList recipients;
    for (const QString& part : MailEmpfaenger.split(u';')) {
        const QString address = part.trimmed();
        if (!address.isEmpty())
            recipients.append(address);
    }
    return recipients;
}

// "A=1\r\nB=2\rC=3" gives three lines. A lone LF ends no line and stays inside it; a line end at
// the very end adds no empty line.
KeyValueLines::KeyValueLines(const QByteArray& content)
{
    // Lines end at CR LF or a lone CR, as in BCK_Settings.ini.
    const QString text = decodeWindows1252(content);
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = text.indexOf(u'\r', start);
        if (end < 0)
            end = size;
        m_lines.append(text.mid(start, end - start));
        start = end + 1;
        if (start < size && text.at(start) == u'\n')
            ++start;
    }
}

std::optional<QString> KeyValueLines::value(const QString& key) const
{
    const QString wanted = key.toUpper();
    // Searched from the end, so the last of several equal keys counts: with Port=25 before
    // PORT=587, "port" gives 587. Only the first "=" separates, so a value may contain more.
    for (auto line = m_lines.crbegin(); line != m_lines.crend(); ++line) {
        if (keyOf(*line) == wanted)
            return line->mid(line->indexOf(u'=') + 1);
    }
    return std::nullopt;
}

// The first line with the key takes the new value and later ones are removed, because value()
// would otherwise go on finding the old last one. After a removal i stays, as the next line has
// moved up to it.
void KeyValueLines::setValue(const QString& key, const QString& value)
{
    const QString wanted = key.toUpper();
    bool set = false;
    for (qsizetype i = 0; i < m_lines.size();) {
        if (keyOf(m_lines.at(i)) != wanted) {
            ++i;
        } else if (!set) {
            // The key keeps the spelling the user gave it.
            m_lines[i] = m_lines.at(i).left(m_lines.at(i).indexOf(u'=') + 1) + value;
            set = true;
            ++i;
        } else {
            m_lines.removeAt(i);
        }
    }
    if (!set)
        m_lines.append(key + QLatin1Char('=') + value);
}

// std::nullopt when the text has a character that Windows-1252 lacks. A line read with a lone CR
// goes out with CR LF.
std::optional<QByteArray> KeyValueLines::content() const
{
    QString text;
    for (const QString& line : m_lines)
        text += line + kCrLf;
    return encodeWindows1252(text);
}

// A missing key gives an empty field. The names here and in advancedSettingsValues() must agree,
// or a value is saved under one key and looked for under another.
AdvancedSettings advancedSettingsFrom(const KeyValueLines& lines)
{
    AdvancedSettings settings;
    const auto read = [&lines](const char* key, QString& field) {
        field = lines.value(QLatin1String(key)).value_or(QString());
    };
    read("MailServer", settings.MailServer);
    read("MailPort", settings.MailPort);
    read("MailSicherheit", settings.MailSicherheit);
    read("MailBenutzer", settings.MailBenutzer);
    read("MailAbsender", settings.MailAbsender);
    read("MailEmpfaenger", settings.MailEmpfaenger);
    read("MailNachStunden", settings.MailNachStunden);
    read("MailZertifikat", settings.MailZertifikat);
    read("Zweitziel", settings.Zweitziel);
    return settings;
}

QList<QPair<QString, QString>> advancedSettingsValues(const AdvancedSettings& settings)
{
    return {
        {QStringLiteral("MailServer"), settings.MailServer},
        {QStringLiteral("MailPort"), settings.MailPort},
        {QStringLiteral("MailSicherheit"), settings.MailSicherheit},
        {QStringLiteral("MailBenutzer"), settings.MailBenutzer},
        {QStringLiteral("MailAbsender"), settings.MailAbsender},
        {QStringLiteral("MailEmpfaenger"), settings.MailEmpfaenger},
        {QStringLiteral("MailNachStunden"), settings.MailNachStunden},
        {QStringLiteral("MailZertifikat"), settings.MailZertifikat},
        {QStringLiteral("Zweitziel"), settings.Zweitziel},
    };
}

AdvancedSettingsStore::AdvancedSettingsStore(QString programFolder)
    : m_programFolder(std::move(programFolder))
{
}

QString AdvancedSettingsStore::path() const
{
    return joinProgramPath(m_programFolder, kAdvancedSettingsFileName);
}

// A missing file is no failure and leaves the defaults, as does a failed read, since `settings` is
// reset first.
MaybeFailure AdvancedSettingsStore::load(AdvancedSettings& settings) const
{
    settings = AdvancedSettings{};
    if (!QFileInfo::exists(path()))
        return std::nullopt;
    QByteArray content;
    if (MaybeFailure failure = readWholeFile(path(), content))
        return failure;
    settings = advancedSettingsFrom(KeyValueLines(content));
    return std::nullopt;
}

MaybeFailure AdvancedSettingsStore::saveValues(const QList<QPair<QString, QString>>& values) const
{
    QByteArray old;
    if (QFileInfo::exists(path())) {
        // A file that cannot be read is not overwritten: its comments and keys would be lost.
        if (MaybeFailure failure = readWholeFile(path(), old))
            return failure;
    }
    KeyValueLines lines(old);
    for (const auto& [key, value] : values)
        lines.setValue(key, value);
    // Encoded before the temporary file is opened, so text that cannot be encoded leaves the old
    // file as it was.
    const std::optional<QByteArray> content = lines.content();
    if (!content)
        return windowsFailure(WindowsError::NoUnicodeTranslation);
    TemporaryFile file(path());
    MaybeFailure failure = file.open();
    if (failure) {
        // As with BCK_Settings.ini: a program folder that takes no new file may still let the
        // file itself be rewritten.
        if (failure->number == WindowsError::AccessDenied && QFileInfo::exists(path()))
            return rewriteInPlace(path(), *content);
        return failure;
    }
    if ((failure = file.write(*content)))
        return failure;
    return file.commit();
}

// Empty fields are written too, as a key with nothing after the "=".
MaybeFailure AdvancedSettingsStore::save(const AdvancedSettings& settings) const
{
    return saveValues(advancedSettingsValues(settings));
}
