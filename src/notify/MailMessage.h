#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

// One notice as the program words it, before it is addressed: the sender and recipients are
// taken from the settings when it goes out, so a corrected address also reaches the mails that
// waited in the outbox.
struct MailContent {
    QString subject;
    QString body;        // lines separated by "\n"
    QDateTime created;   // wall clock: the Date header
    QString messageId;   // "<…@…>", kept over every attempt so that a server can drop a repeat
};

// A new Message-ID for a mail created at `created`, in the domain of the sender's address.
QString newMessageId(const QDateTime& created, const QString& senderAddress);

// The date as an e-mail header writes it: "Wed, 16 Dec 2026 07:00:05 +0100", with the offset the
// local time zone has at that wall-clock time.
QByteArray mailDate(const QDateTime& wallClockTime);

// A header value as RFC 2047 encoded words where it holds more than printable ASCII, folded so
// that no line grows past 76 characters; `used` is the length of the line before the value.
QByteArray encodedHeaderValue(const QString& text, int used);

// The body as quoted-printable UTF-8 with CR LF line ends.
QByteArray quotedPrintable(const QString& text);

// The whole message with its headers, ready for the server: CR LF line ends, UTF-8 text.
QByteArray composeMail(const MailContent& content, const QString& senderAddress,
                       const QStringList& recipients);
