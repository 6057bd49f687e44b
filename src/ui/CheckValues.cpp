/*
 * Keeps a time field to digits and colons while the user types. TimeKeyFilter sits on the field as
 * an event filter, sorts out key presses that are commands, and sends the text of the others
 * character by character through FilterTimeKey. Unchanged text goes on to the field as it came,
 * text with nothing left is swallowed, and changed text is sent again as a new key press.
 */
#include "ui/CheckValues.h"

#include "core/Windows1252.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>

#include <optional>

namespace {

constexpr qint16 kBackspace = 8;
constexpr qint16 kEnter = 13;
constexpr qint16 kComma = ',';
constexpr qint16 kFullStop = '.';
constexpr qint16 kColon = ':';
constexpr qint16 kDigitZero = '0';
constexpr qint16 kDigitNine = '9';

// Their text is a control character on most systems (Ctrl+C gives 3), but they are commands.
constexpr QKeySequence::StandardKey kEditingShortcuts[] = {
    QKeySequence::Undo,
    QKeySequence::Redo,
    QKeySequence::Cut,
    QKeySequence::Copy,
    QKeySequence::Paste,
    QKeySequence::SelectAll,
    QKeySequence::Deselect,
    QKeySequence::DeleteStartOfWord,
    QKeySequence::DeleteEndOfWord,
    QKeySequence::DeleteEndOfLine,
    QKeySequence::DeleteCompleteLine,
};

// Some of these keys can carry text, such as a tab or a control character, so they are told apart
// by key code and not by text.
bool isNavigationOrEditingKey(int key)
{
    switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
    case Qt::Key_Insert:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_Home:
    case Qt::Key_End:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
        return true;
    default:
        return false;
    }
}

bool isTypedCharacter(QKeyEvent& event)
{
    if (event.text().isEmpty() || isNavigationOrEditingKey(event.key()))
        return false;
    for (const QKeySequence::StandardKey shortcut : kEditingShortcuts) {
        if (event.matches(shortcut))
            return false;
    }
    return true;
}

// std::nullopt for a character that has no Windows-1252 code.
std::optional<qint16> windowsCode(QChar ch)
{
    // The filter works on single-byte codes, so a character without one counts as not typed at
    // all.
    const std::optional<QByteArray> bytes = encodeWindows1252(QString(ch));
    if (!bytes || bytes->size() != 1)
        return std::nullopt;
    // The step through unsigned char keeps codes from 128 up positive: "€" is byte 0x80 and gives
    // 128, where a signed char would give -128.
    return static_cast<qint16>(static_cast<unsigned char>(bytes->at(0)));
}

QString filtered(const QString& typed)
{
    QString received;
    for (const QChar ch : typed) {
        const std::optional<qint16> code = windowsCode(ch);
        if (!code)
            continue;
        const qint16 result = FilterTimeKey(*code);
        if (result != 0)
            received += decodeWindows1252(QByteArray(1, static_cast<char>(result)));
    }
    return received;
}

// Qt's key codes for printable ASCII equal the upper-case character code, so ":" gives 0x3A, which
// is Qt::Key_Colon. Longer text has no single key.
int keyForText(const QString& text)
{
    if (text.size() == 1 && text.at(0).unicode() > 0x20 && text.at(0).unicode() < 0x7F)
        return text.at(0).toUpper().unicode();
    return Qt::Key_unknown;
}

} // namespace

// Each result other than 0 maps to itself when put in again. eventFilter relies on this: a result
// that changed a second time would make it send replacements without end.
qint16 FilterTimeKey(qint16 keyCode)
{
    if (keyCode == kColon)
        return kColon;
    if (keyCode == kComma)
        return kColon;
    if (keyCode == kFullStop)
        return kColon;
    if (keyCode == kEnter)
        return kEnter;
    if (keyCode == kBackspace)
        return kBackspace;
    if (!(keyCode > kDigitNine) && !(keyCode < kDigitZero))
        return keyCode;
    return 0;
}

TimeKeyFilter::TimeKeyFilter(QObject* parent) : QObject(parent) {}

void TimeKeyFilter::attachTo(QLineEdit* field)
{
    // Composed input would reach the field as an input-method event and bypass the filter.
    field->setAttribute(Qt::WA_InputMethodEnabled, false);
    // The field is the filter's parent and deletes it, so no caller has to keep it.
    field->installEventFilter(new TimeKeyFilter(field));
}

bool TimeKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    // Returning false passes the event on to the field; true ends it here.
    if (event->type() != QEvent::KeyPress)
        return false;
    auto& key = static_cast<QKeyEvent&>(*event);
    if (!isTypedCharacter(key))
        return false;

    const QString typed = key.text();
    const QString received = filtered(typed);
    if (received == typed)
        return false;
    // A typed "a" leaves nothing, and the field never sees the key.
    if (received.isEmpty())
        return true;

    // The field handles the replacement like any typed character (selection, undo, validator).
    // The filter sees it again and lets it pass, since every result maps to itself.
    QKeyEvent replacement(QEvent::KeyPress, keyForText(received), key.modifiers(), received,
                          key.isAutoRepeat(), key.count());
    // sendEvent delivers at once and returns when the field is done, so the event may live on the
    // stack. The original key press is then dropped, or "." would arrive besides ":".
    QCoreApplication::sendEvent(watched, &replacement);
    return true;
}
