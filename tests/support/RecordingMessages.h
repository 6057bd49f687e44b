#pragma once

#include "core/MessagePort.h"

#include <QList>
#include <QString>

#include <functional>

// Records every message box instead of showing it; an optional hook runs while the "box is open".
class RecordingMessages final : public MessagePort {
public:
    struct Shown {
        QString text;
        MessageIcon icon;
    };

    void showMessage(const QString& text, MessageIcon icon) override
    {
        shown.append({text, icon});
        if (whileOpen)
            whileOpen();
    }

    QList<Shown> shown;
    std::function<void()> whileOpen;
};
