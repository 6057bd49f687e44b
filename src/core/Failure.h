#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// A failed operation as the user sees it: a number that is never 0 and a German description.
struct Failure {
    qint32 number = 0;
    QString description;

    // The form every caught failure takes in a message box.
    QString message() const
    {
        return QStringLiteral("Fehler: %1 %2").arg(number).arg(description);
    }
};

// std::nullopt means success.
using MaybeFailure = std::optional<Failure>;
