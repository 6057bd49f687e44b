#pragma once

#include <QString>
#include <QTime>

#include <optional>

// The time of day that a window value (Von or Bis) names: an hour alone or hour:minute, each a
// run of ASCII digits, hour 0..23, minute 0..59, blanks allowed before it. Anything else gives
// std::nullopt; see the definition for the shapes a hand-edited file can bring.
std::optional<QTime> parseWindowTime(const QString& value);
