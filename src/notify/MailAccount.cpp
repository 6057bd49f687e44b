/*
 * Turns the mail settings, which arrive as text, into an account ready for delivery or a German
 * message saying what is wrong. mailAccountFrom first copies the trimmed values and derives the
 * encryption and its usual port, then checks them one after another. The first check that fails
 * sets the problem and returns, so later settings stay unchecked and the account is only partly
 * validated.
 */
#include "notify/MailAccount.h"

#include "settings/AdvancedSettings.h"

#include <QRegularExpression>

namespace {

// A plain ASCII address: no display name, no blanks, no characters that would end a header or an
// SMTP command. Enough for the mailboxes an office names here.
bool plainAddress(const QString& text)
{
    // The domain must start and end with a letter or digit but needs no dot: "a@b" passes, "a@b-"
    // does not.
    static const QRegularExpression address(
        QStringLiteral("^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$"));
    return address.match(text).hasMatch();
}

// A host name or an IPv4 address; an IPv6 address in square brackets. Nothing that a URL would
// read as a path, a user or another port.
bool plainHost(const QString& text)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_](?:[A-Za-z0-9._-]*[A-Za-z0-9_])?$"));
    // A colon is accepted only inside the brackets: "[::1]" passes, while "::1" and "mail:25"
    // match neither pattern.
    static const QRegularExpression ipv6(QStringLiteral("^\\[[0-9A-Fa-f:.]+\\]$"));
    return name.match(text).hasMatch() || ipv6.match(text).hasMatch();
}

Failure settingsProblem(const QString& text)
{
    return {MailError::Settings, text};
}

} // namespace

bool knownMailSecurity(const QString& value)
{
    const QString v = value.trimmed();
    // Empty counts as known because mailAccountFrom then keeps the account's initial security. A
    // new word here also needs its branch there.
    return v.isEmpty() || v.compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0 ||
           v.compare(QLatin1String("SSL"), Qt::CaseInsensitive) == 0 ||
           v.compare(QLatin1String("keine"), Qt::CaseInsensitive) == 0;
}

int defaultMailPort(MailSecurity security)
{
    switch (security) {
    case MailSecurity::StartTls:
        return 587;
    case MailSecurity::Ssl:
        return 465;
    case MailSecurity::None:
        break;
    }
    return 25;
}

MailAccountReading mailAccountFrom(const AdvancedSettings& settings)
{
    MailAccountReading reading;
    MailAccount& account = reading.account;
    account.server = settings.MailServer.trimmed();
    account.user = settings.MailBenutzer.trimmed();
    account.sender = settings.MailAbsender.trimmed();
    account.recipients = settings.mailRecipients();
    account.extraCertificate = settings.MailZertifikat.trimmed();

    const QString security = settings.MailSicherheit.trimmed();
    // STARTTLS, empty and unknown words all leave the initial security in place; unknown ones are
    // rejected further down.
    if (security.compare(QLatin1String("SSL"), Qt::CaseInsensitive) == 0)
        account.security = MailSecurity::Ssl;
    else if (security.compare(QLatin1String("keine"), Qt::CaseInsensitive) == 0)
        account.security = MailSecurity::None;
    account.port = defaultMailPort(account.security);

    // An account that is not enabled returns without a problem, even if its other settings are
    // wrong.
    if (!account.enabled())
        return reading;
    if (!plainHost(account.server)) {
        reading.problem = settingsProblem(
            QStringLiteral("Der Mailserver „%1“ ist kein gültiger Rechnername.").arg(account.server));
        return reading;
    }
    if (!knownMailSecurity(security)) {
        reading.problem = settingsProblem(
            QStringLiteral("MailSicherheit „%1“ ist unbekannt; erlaubt sind STARTTLS, SSL und keine.")
                .arg(security));
        return reading;
    }
    const QString port = settings.MailPort.trimmed();
    if (!port.isEmpty()) {
        bool ok = false;
        // The number replaces the default port before it is checked: "abc" leaves 0 and "70000"
        // stays as it is, both with the problem set.
        account.port = port.toInt(&ok);
        if (!ok || account.port < 1 || account.port > 65535) {
            reading.problem = settingsProblem(
                QStringLiteral("Der Port „%1“ ist keine Zahl von 1 bis 65535.").arg(port));
            return reading;
        }
    }
    if (account.sender.isEmpty()) {
        reading.problem = settingsProblem(QStringLiteral("Es ist kein Absender eingetragen."));
        return reading;
    }
    if (!plainAddress(account.sender)) {
        reading.problem = settingsProblem(
            QStringLiteral("Der Absender „%1“ ist keine gültige E-Mail-Adresse.").arg(account.sender));
        return reading;
    }
    if (account.recipients.isEmpty()) {
        reading.problem = settingsProblem(QStringLiteral("Es ist kein Empfänger eingetragen."));
        return reading;
    }
    // One bad address rejects the whole account, so no mail goes out to just some of the
    // recipients.
    for (const QString& recipient : account.recipients) {
        if (!plainAddress(recipient)) {
            reading.problem = settingsProblem(
                QStringLiteral("Der Empfänger „%1“ ist keine gültige E-Mail-Adresse.").arg(recipient));
            return reading;
        }
    }
    return reading;
}
