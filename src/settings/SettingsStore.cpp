#include "settings/SettingsStore.h"

#include "core/FileIo.h"
#include "core/MessagePort.h"
#include "core/ProgramFolder.h"
#include "core/SystemError.h"
#include "settings/SettingsFile.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool isBlank(const QString& value)
{
    for (const QChar ch : value) {
        if (ch != u' ')
            return false;
    }
    return true;
}

} // namespace

SettingsStore::SettingsStore(Settings& settings, QString programFolder, MessagePort& messages)
    : m_settings(settings), m_programFolder(std::move(programFolder)), m_messages(messages)
{
}

QString SettingsStore::settingsPath() const
{
    return joinProgramPath(m_programFolder, kSettingsFileName);
}

QString SettingsStore::defaultTargetDir() const
{
    return joinProgramPath(m_programFolder, QStringLiteral("Backup"));
}

void SettingsStore::LoadSettings()
{
    m_settings = Settings{};

    const QFileInfo file(settingsPath());
    if (file.isFile()) {
        QByteArray content;
        if (const MaybeFailure failure = readWholeFile(settingsPath(), content)) {
            // No defaults after a failed read: saving them would overwrite the user's file.
            m_messages.showMessage(failure->message(), MessageIcon::None);
            return;
        }
        applySettingsFile(content, m_settings);
    }

    bool changed = false;
    if (m_settings.TargetDir.isEmpty()) {
        const QString folder = defaultTargetDir();
        QDir().mkdir(folder);
        if (QFileInfo::exists(folder)) {
            m_settings.TargetDir = folder;
            changed = true;
        }
    }
    if (isBlank(m_settings.Von)) {
        m_settings.Von = QStringLiteral("07:00");
        changed = true;
    }
    if (isBlank(m_settings.Bis)) {
        m_settings.Bis = QStringLiteral("18:00");
        changed = true;
    }
    if (changed)
        SaveSettings();
}

void SettingsStore::SaveSettings()
{
    const QString separator = QDir::separator();
    if (!m_settings.TargetDir.endsWith(separator))
        m_settings.TargetDir += separator;

    const std::optional<QByteArray> content = settingsFileContent(m_settings);
    if (!content) {
        m_messages.showMessage(windowsFailure(WindowsError::NoUnicodeTranslation).message(),
                               MessageIcon::None);
        return;
    }
    TemporaryFile file(settingsPath());
    MaybeFailure failure = file.open();
    if (failure) {
        // The program folder takes no new file, but the settings file itself may be writable:
        // rewriting it in place is the only way the user's settings are kept. Not when the disk
        // is full or the like, where a rewrite could stop half-way.
        if (failure->number == WindowsError::AccessDenied && QFileInfo::exists(settingsPath()))
            failure = rewriteInPlace(settingsPath(), *content);
    } else {
        failure = file.write(*content);
        if (!failure)
            failure = file.commit();
    }
    if (failure)
        m_messages.showMessage(failure->message(), MessageIcon::None);
}
