#pragma once

#include "core/Failure.h"

#include <QString>

// The mail account's password, kept in the system's credential store like the database
// password and never in a file.
class MailPasswordStore {
public:
    virtual ~MailPasswordStore() = default;
    struct Lookup {
        QString password;
        MaybeFailure failure; // also when none is stored
        bool stored = false;
    };
    virtual Lookup lookUpMailPassword() = 0;
    virtual MaybeFailure storeMailPassword(const QString& password) = 0;
    // Success also when none was stored.
    virtual MaybeFailure clearMailPassword() = 0;
};

// Where no credential store is at hand: nothing is stored, and nothing can be.
class NoMailPassword final : public MailPasswordStore {
public:
    Lookup lookUpMailPassword() override
    {
        return {QString(), Failure{1168, QStringLiteral("Es ist kein Kennwort für den Mailversand "
                                                        "gespeichert.")},
                false};
    }
    MaybeFailure storeMailPassword(const QString&) override
    {
        return Failure{1062, QStringLiteral("Es ist kein Kennwortspeicher des Systems erreichbar.")};
    }
    MaybeFailure clearMailPassword() override { return std::nullopt; }
};
