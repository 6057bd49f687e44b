#pragma once

#include "core/Failure.h"

#include <QString>
#include <QStringList>

struct AdvancedSettings;

enum class MailSecurity { StartTls, Ssl, None };

// Where and as whom the notices go out, read from the mail keys of BCK_Erweitert.ini. The
// password is not part of it: it comes from the credential store when a mail is sent.
struct MailAccount {
    QString server;
    int port = 0;
    MailSecurity security = MailSecurity::StartTls;
    QString user;              // empty: no login
    QString sender;
    QStringList recipients;
    QString extraCertificate;  // a certificate file trusted besides the system's store

    // Whether the notices are wanted at all: a server is named.
    bool enabled() const { return !server.isEmpty(); }
};

// The account as the settings describe it, or why no mail can go out with them, in German.
struct MailAccountReading {
    MailAccount account;
    MaybeFailure problem;
};
MailAccountReading mailAccountFrom(const AdvancedSettings& settings);

// A value for MailSicherheit that the program knows; empty counts as STARTTLS.
bool knownMailSecurity(const QString& value);
int defaultMailPort(MailSecurity security);

// Failure numbers of the notices that are not the mail library's own.
namespace MailError {
constexpr qint32 Settings = 1001;     // the settings cannot describe a mail
constexpr qint32 Password = 1002;     // the credential store gave no password
} // namespace MailError
