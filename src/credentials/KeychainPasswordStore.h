#pragma once

#include "backup/PasswordSource.h"
#include "core/Failure.h"
#include "credentials/DatabasePasswordStore.h"

#include <QString>

#include <chrono>

// Failure numbers of the credential store, Windows numbers of the same meaning.
namespace CredentialError {
constexpr qint32 AccessDenied = 5;
constexpr qint32 StoreNotRunning = 1062; // ERROR_SERVICE_NOT_ACTIVE
constexpr qint32 NotFound = 1168; // ERROR_NOT_FOUND
constexpr qint32 Internal = 1359; // ERROR_INTERNAL_ERROR
constexpr qint32 Timeout = 1460; // ERROR_TIMEOUT
} // namespace CredentialError

struct KeychainTimeouts {
    // A backup waits this long at most; a locked store that asks for its own password
    // must not hold the backup up.
    std::chrono::milliseconds read = std::chrono::seconds(5);
    // Setting the password from a terminal may need the user to unlock the store first.
    std::chrono::milliseconds change = std::chrono::minutes(1);
};

// The database password in the operating system's credential store (Windows Credential Manager,
// Secret Service on Linux) through QtKeychain. Never falls back to a plain-text file.
class KeychainPasswordStore final : public PasswordSource, public DatabasePasswordStore {
public:
    static inline const QString kService = QStringLiteral("KM_Backup");
    static inline const QString kKey = QStringLiteral("KM_Backup/DatabasePassword");
    static inline const QString kMailKey = QStringLiteral("KM_Backup/MailPassword");

    // `purpose` completes "kein Kennwort …" when nothing is stored under `key`.
    explicit KeychainPasswordStore(QString key = kKey, KeychainTimeouts timeouts = {},
                                   QString purpose = QStringLiteral("für die Datenbank"));

    // Asks the store anew on every call, so a password set while the program runs is used at
    // the next backup. The empty text when none is stored or the store cannot be reached.
    QString databasePassword() override;

    struct Lookup {
        QString password;
        MaybeFailure failure; // CredentialError::NotFound when nothing is stored
    };
    Lookup lookUpPassword();

    MaybeFailure storePassword(const QString& password) override;
    MaybeFailure clearPassword() override;

private:
    QString m_key;
    KeychainTimeouts m_timeouts;
    QString m_purpose;
};
