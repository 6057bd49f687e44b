#pragma once

#include "settings/Settings.h"

#include <QByteArray>
#include <QString>

#include <optional>

inline const QString kSettingsFileName = QStringLiteral("BCK_Settings.ini");

// Applies the lines of a settings file to the record: comments (";" or "#" first), lines without
// "=" and unknown keys are ignored; keys match without regard to case; nothing is trimmed; a later
// key wins. Lines end at CR LF or a lone CR; a lone LF stays part of the line.
void applySettingsFile(const QByteArray& content, Settings& settings);

// The four lines the program writes, each ending in CR LF; std::nullopt when a value has no
// Windows-1252 form.
std::optional<QByteArray> settingsFileContent(const Settings& settings);
