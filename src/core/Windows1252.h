#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// BCK_Settings.ini is Windows-1252 on every platform, so that a file moves between systems.
QString decodeWindows1252(const QByteArray& bytes);

// std::nullopt when a character has no Windows-1252 byte; the caller must not write a lossy file.
std::optional<QByteArray> encodeWindows1252(const QString& text);

// For text that must be written whatever it holds: each character without a Windows-1252 byte,
// and each unpaired surrogate, becomes one "?".
QByteArray encodeWindows1252Replacing(const QString& text);
