#pragma once

#include <QString>

inline const QString kApplicationTitle = QStringLiteral("KM_Backup");

// The values are the message-box styles the program has always used.
enum class MessageIcon { None = 0, Critical = 16, Information = 64 };

// Modal boxes with an OK button only, titled kApplicationTitle.
class MessagePort {
public:
    virtual ~MessagePort() = default;
    // Returns when the user closed the box.
    virtual void showMessage(const QString& text, MessageIcon icon) = 0;
    // Returns at once and leaves the box open. There is one such box: while it is open, a newer
    // message replaces its text and icon instead of opening a second one.
    virtual void showAndContinue(const QString& text, MessageIcon icon) = 0;
};
