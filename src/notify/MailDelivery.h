#pragma once

#include "core/Failure.h"
#include "notify/MailAccount.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>

struct DeliveryResult {
    MaybeFailure failure;   // German, with the server's answer where it gave one
    QString serverReply;    // the server's last line, such as "250 2.0.0 Ok: queued"
};

// Hands one composed message to the mail server of `account`.
class MailDelivery {
public:
    virtual ~MailDelivery() = default;
    // Blocks until the server accepted or refused the mail or the time is up; never longer
    // than the limits of the implementation. `stop` set from another thread ends it early.
    virtual DeliveryResult deliver(const MailAccount& account, const QString& password,
                                   const QByteArray& message, const std::atomic_bool& stop) = 0;
};

// Delivery through libcurl: SMTP with STARTTLS, SMTPS or neither, AUTH where a user is named,
// and the server's certificate always checked against the system's trust store and, where
// named, the account's extra certificate.
class CurlMailDelivery final : public MailDelivery {
public:
    struct Limits {
        std::chrono::milliseconds connect = std::chrono::seconds(20);
        std::chrono::milliseconds whole = std::chrono::seconds(60);
    };
    CurlMailDelivery() = default;
    explicit CurlMailDelivery(Limits limits) : m_limits(limits) {}

    DeliveryResult deliver(const MailAccount& account, const QString& password,
                           const QByteArray& message, const std::atomic_bool& stop) override;

private:
    Limits m_limits;
};
