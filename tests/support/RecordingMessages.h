#pragma once

#include "core/MessagePort.h"

#include <QList>
#include <QString>

#include <functional>

// Records every message box instead of showing it; an optional hook runs while a box that waits
// is "open".
class RecordingMessages final : public MessagePort {
public:
    struct Shown {
        QString text;
        MessageIcon icon;
        bool waited = true;
    };

    void showMessage(const QString& text, MessageIcon icon) override
    {
        shown.append({text, icon, true});
        if (whileOpen)
            whileOpen();
    }
    void showAndContinue(const QString& text, MessageIcon icon) override
    {
        shown.append({text, icon, false});
        if (whenShownWithoutWaiting)
            whenShownWithoutWaiting();
    }

    QList<Shown> shown;
    // Runs while a box that waits is open.
    std::function<void()> whileOpen;
    std::function<void()> whenShownWithoutWaiting;
};
