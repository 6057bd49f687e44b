#include "scheduler/WindowTime.h"

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ');
}

bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads a non-empty run of digits at `pos` whose value is at most `limit`; leading zeros only
// add nothing, so "0700" is the hour 700 and fails, while "007" is 7.
std::optional<int> readField(const QString& value, qsizetype& pos, int limit)
{
    const qsizetype start = pos;
    int number = 0;
    bool tooLarge = false;
    for (; pos < value.size() && isAsciiDigit(value.at(pos)); ++pos) {
        number = number * 10 + (value.at(pos).unicode() - '0');
        if (number > limit) {
            tooLarge = true; // keep consuming so an endless run cannot overflow
            number = limit + 1;
        }
    }
    if (pos == start || tooLarge)
        return std::nullopt;
    return number;
}

} // namespace

// Blanks after the value are forgiven, because a hand-edited settings file keeps them unseen and
// they cannot change the meaning. Every other open shape is rejected rather than guessed at: a
// colon at the end ("7:"), an empty field ("7::30", ":30"), blanks inside ("7 :30"), letters,
// full stops ("7.30"), commas, tabs and non-ASCII digits; the status line then asks for hh:mm.
std::optional<QTime> parseWindowTime(const QString& value)
{
    qsizetype pos = 0;
    while (pos < value.size() && isBlank(value.at(pos)))
        ++pos;

    const std::optional<int> hour = readField(value, pos, 23);
    if (!hour)
        return std::nullopt;

    int minute = 0;
    if (pos < value.size() && value.at(pos) == QLatin1Char(':')) {
        ++pos;
        const std::optional<int> field = readField(value, pos, 59);
        if (!field)
            return std::nullopt;
        minute = *field;
    }

    while (pos < value.size() && isBlank(value.at(pos)))
        ++pos;
    if (pos != value.size())
        return std::nullopt;

    return QTime(*hour, minute);
}
