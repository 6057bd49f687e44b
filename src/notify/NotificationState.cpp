#include "notify/NotificationState.h"

#include "core/Clock.h"
#include "core/FileIo.h"
#include "core/ProgramFolder.h"
#include "core/Windows1252.h"
#include "settings/AdvancedSettings.h"

#include <QFileInfo>
#include <QLockFile>

namespace {

const QString kTimeFormat = QStringLiteral("dd.MM.yyyy HH:mm:ss");
constexpr int kLockWaitMs = 2000;

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toString(kTimeFormat) : QString();
}

QDateTime timeOf(const std::optional<QString>& text)
{
    const QDateTime read = QDateTime::fromString(text.value_or(QString()), kTimeFormat);
    return read.isValid() ? wallClock(read.date(), read.time()) : QDateTime();
}

NotificationState stateFrom(const KeyValueLines& lines)
{
    NotificationState state;
    state.failingSince = timeOf(lines.value(QStringLiteral("FehlerSeit")));
    state.lastFailureMail = timeOf(lines.value(QStringLiteral("LetzteFehlerMail")));
    state.failures = lines.value(QStringLiteral("Fehlschlaege")).value_or(QString()).toInt();
    state.lastGoodBackup = timeOf(lines.value(QStringLiteral("LetztesGutesBackup")));
    state.watchedSince = timeOf(lines.value(QStringLiteral("UeberwachtSeit")));
    state.missingToldAfter = lines.value(QStringLiteral("OhneBackupGemeldetNach")).value_or(QString());
    state.deliveryProblem = lines.value(QStringLiteral("Zustellfehler")).value_or(QString());
    return state;
}

// One line of what the file can hold: a server's answer may bring characters Windows-1252 has not.
QString storable(const QString& text)
{
    QString line = text;
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return decodeWindows1252(encodeWindows1252Replacing(line));
}

QByteArray readIfThere(const QString& path)
{
    QByteArray content;
    if (!QFileInfo::exists(path) || readWholeFile(path, content))
        return {};
    return content;
}

} // namespace

NotificationStateFile::NotificationStateFile(const QString& programFolder)
    : m_path(joinProgramPath(programFolder, kNotificationStateFileName))
{
}

NotificationState NotificationStateFile::read() const
{
    return stateFrom(KeyValueLines(readIfThere(m_path)));
}

MaybeFailure NotificationStateFile::update(const std::function<void(NotificationState&)>& change) const
{
    QLockFile lock(m_path + QStringLiteral(".lock"));
    lock.tryLock(kLockWaitMs);

    QByteArray old = readIfThere(m_path);
    if (old.isEmpty())
        old = QByteArrayLiteral("; Von KM_Backup geschrieben: was die E-Mail-Benachrichtigung "
                                "schon gemeldet hat\r\n");
    KeyValueLines lines(old);
    NotificationState state = stateFrom(lines);
    change(state);
    const QList<QPair<QString, QString>> values = {
        {QStringLiteral("FehlerSeit"), timeText(state.failingSince)},
        {QStringLiteral("LetzteFehlerMail"), timeText(state.lastFailureMail)},
        {QStringLiteral("Fehlschlaege"), state.failures ? QString::number(state.failures) : QString()},
        {QStringLiteral("LetztesGutesBackup"), timeText(state.lastGoodBackup)},
        {QStringLiteral("UeberwachtSeit"), timeText(state.watchedSince)},
        {QStringLiteral("OhneBackupGemeldetNach"), storable(state.missingToldAfter)},
        {QStringLiteral("Zustellfehler"), storable(state.deliveryProblem)},
    };
    for (const auto& [key, value] : values)
        lines.setValue(key, value);
    TemporaryFile file(m_path);
    if (MaybeFailure failure = file.open())
        return failure;
    if (MaybeFailure failure = file.write(lines.content().value_or(QByteArray())))
        return failure;
    return file.commit();
}
