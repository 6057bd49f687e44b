#pragma once

#include <QString>

inline const QString kApplicationTitle = QStringLiteral("KM_Backup");

// The values are the message-box styles the program has always used.
enum class MessageIcon { None = 0, Critical = 16, Information = 64 };

// A modal box with an OK button only, titled kApplicationTitle; returns when the user closed it.
class MessagePort {
public:
    virtual ~MessagePort() = default;
    virtual void showMessage(const QString& text, MessageIcon icon) = 0;
};
