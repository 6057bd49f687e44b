/*
 * Builds the connection text for the Access ODBC driver and hides or erases the password
 * afterwards. connectionText and redactPassword both take the password's form from passwordValue,
 * so a message is searched for the very form that was sent.
 */
#include "backup/ConnectionText.h"

#include "backup/AccessDriverPath.h"

#include <algorithm>

namespace {

// Doubling "}" keeps it from ending the value: a}b becomes {a}}b}.
QString braced(const QString& value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('}'), QLatin1String("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

bool holdsAny(const QString& value, QLatin1String characters)
{
    for (const char c : characters) {
        if (value.contains(QLatin1Char(c)))
            return true;
    }
    return false;
}

} // namespace

QString passwordValue(const QString& password)
{
    // A space braces the password too, while connectionText leaves a path with spaces bare.
    return holdsAny(password, QLatin1String(";{} ")) ? braced(password) : password;
}

QString connectionText(const QString& filename, const QString& password)
{
    const QString path = accessDriverPath(filename);
    const QString database = holdsAny(path, QLatin1String(";{}")) ? braced(path) : path;
    return QLatin1String("DRIVER={Microsoft Access Driver (*.mdb)}; Pwd=") + passwordValue(password)
           + QLatin1String(";DBQ=") + database;
}

QString withNewerAccessDriver(const QString& connectionText)
{
    const QLatin1String older("DRIVER={Microsoft Access Driver (*.mdb)}");
    // This must match the start that connectionText writes, character for character; otherwise the
    // newer driver name is never tried.
    if (!connectionText.startsWith(older))
        return QString();
    QString newer = connectionText;
    return newer.replace(0, older.size(),
                         QLatin1String("DRIVER={Microsoft Access Driver (*.mdb, *.accdb)}"));
}

QString redactPassword(QString description, const QString& password)
{
    // An empty search text matches at every position and would scatter asterisks through the
    // message.
    if (password.isEmpty())
        return description;
    const QString hidden = QStringLiteral("***");
    // The braced form first: it holds the plain password only when no "}" was doubled.
    description.replace(passwordValue(password), hidden);
    // For a}b this finds the plain form, which the braced {a}}b} does not contain.
    description.replace(password, hidden);
    return description;
}

void wipe(QString& text)
{
    // A shared buffer is someone else's as well; only our own can be overwritten.
    if (text.isDetached())
        std::fill(text.begin(), text.end(), QChar());
    text.clear();
}
