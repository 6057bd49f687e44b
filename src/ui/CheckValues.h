#pragma once

#include <QObject>
#include <QtGlobal>

class QKeyEvent;
class QLineEdit;

// The character code a time field receives for a typed one (Windows-1252 codes): digits and ":"
// as typed, "," and "." as ":", Backspace (8) and Enter (13) unchanged, 0 for everything else,
// which swallows the keystroke. The form "HH:MM" is checked where the times are used.
qint16 FilterTimeKey(qint16 keyCode);

// Puts FilterTimeKey between the keyboard and a time field. Only typed characters go through
// it; keys that navigate or edit without typing (arrows, Delete, Home, End, Tab) and the editing
// shortcuts (Ctrl+A/C/V/X/Z ...) pass untouched, and pasted text is not filtered.
class TimeKeyFilter final : public QObject {
    Q_OBJECT
public:
    // The filter is owned by the field.
    static void attachTo(QLineEdit* field);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit TimeKeyFilter(QObject* parent);
};
