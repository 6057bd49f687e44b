/*
 * Sends one test message synchronously and turns each outcome into a text for the user. Account
 * problems return before anything is composed or delivered; after that, the result of deliver()
 * alone decides between failure and success.
 */
#include "notify/TestMail.h"

#include "notify/MailAccount.h"
#include "notify/MailDelivery.h"
#include "notify/NotificationRules.h"
#include "settings/AdvancedSettings.h"
#include "settings/Settings.h"

TestMailAnswer sendTestMail(const AdvancedSettings& mail, const QString& password,
                            const Settings& backup, MailDelivery& delivery, const QDateTime& now,
                            const std::atomic_bool& stop)
{
    const MailAccountReading reading = mailAccountFrom(mail);
    // Tested before the reading's problem, so an account that is not enabled gets this plain
    // answer even if a problem was reported too.
    if (!reading.account.enabled())
        return {false, QStringLiteral("Es ist kein Mailserver eingetragen.")};
    if (reading.problem)
        return {false, reading.problem->description};

    MailContent content = testMail(mailFacts(backup, QString()), mail.mailAfterHours(), now);
    // The ID must be set before composeMail() takes the content below.
    content.messageId = newMessageId(now, reading.account.sender);
    const DeliveryResult result =
        delivery.deliver(reading.account, password,
                         composeMail(content, reading.account.sender, reading.account.recipients),
                         stop);
    if (result.failure)
        return {false, result.failure->description};
    QString text = QStringLiteral("Die Test-E-Mail an %1 wurde vom Mailserver angenommen.")
                       .arg(reading.account.recipients.join(QLatin1String(", ")));
    if (!result.serverReply.isEmpty())
        text += QStringLiteral(" Antwort des Servers: %1").arg(result.serverReply);
    return {true, text};
}
