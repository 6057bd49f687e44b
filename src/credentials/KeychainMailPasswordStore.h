#pragma once

#include "credentials/KeychainPasswordStore.h"
#include "notify/MailPasswordStore.h"

// The mail account's password in the system's credential store, beside the database password
// and by the same rules: never a plain-text fallback.
class KeychainMailPasswordStore final : public MailPasswordStore {
public:
    explicit KeychainMailPasswordStore(KeychainTimeouts timeouts = {})
        : m_store(KeychainPasswordStore::kMailKey, timeouts, QStringLiteral("für den Mailversand"))
    {
    }

    Lookup lookUpMailPassword() override
    {
        const KeychainPasswordStore::Lookup lookup = m_store.lookUpPassword();
        return {lookup.password, lookup.failure, !lookup.failure};
    }
    MaybeFailure storeMailPassword(const QString& password) override
    {
        return m_store.storePassword(password);
    }
    MaybeFailure clearMailPassword() override { return m_store.clearPassword(); }

    // For the command line, which stores and clears any of the program's passwords alike.
    KeychainPasswordStore& store() { return m_store; }

private:
    KeychainPasswordStore m_store;
};
