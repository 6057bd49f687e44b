#pragma once

#include "notify/MailDelivery.h"
#include "notify/MailPasswordStore.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

// Records every message it is handed and answers with a prepared result. Called from the
// sending thread: read it once that is done.
class RecordingMailDelivery final : public MailDelivery {
public:
    struct Sent {
        MailAccount account;
        QString password;
        QByteArray message;
    };

    DeliveryResult deliver(const MailAccount& account, const QString& password,
                           const QByteArray& message, const std::atomic_bool&) override
    {
        QMutexLocker lock(&mutex);
        sent.append({account, password, message});
        return result;
    }

    QList<Sent> sentSoFar()
    {
        QMutexLocker lock(&mutex);
        return sent;
    }

    QMutex mutex;
    QList<Sent> sent;
    DeliveryResult result{std::nullopt, QStringLiteral("250 2.0.0 Ok: queued as 4711")};
};

// The credential store as a field, with a record of what was asked of it.
class FakeMailPasswords final : public MailPasswordStore {
public:
    Lookup lookUpMailPassword() override
    {
        QMutexLocker lock(&mutex);
        ++lookups;
        if (password.isEmpty())
            return {QString(), Failure{1168, QStringLiteral("Im Kennwortspeicher des Systems ist kein "
                                                            "Kennwort für den Mailversand abgelegt.")},
                    false};
        return {password, std::nullopt, true};
    }
    MaybeFailure storeMailPassword(const QString& value) override
    {
        QMutexLocker lock(&mutex);
        ++stores;
        password = value;
        return std::nullopt;
    }
    MaybeFailure clearMailPassword() override
    {
        QMutexLocker lock(&mutex);
        ++clears;
        password.clear();
        return std::nullopt;
    }

    QMutex mutex;
    QString password;
    int lookups = 0;
    int stores = 0;
    int clears = 0;
};
