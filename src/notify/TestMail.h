#pragma once

#include <QDateTime>
#include <QString>

#include <atomic>

class MailDelivery;
struct AdvancedSettings;
struct Settings;

struct TestMailAnswer {
    bool sent = false;
    QString text; // German, with the server's own answer where it gave one
};

// "Test-E-Mail senden": the settings as the dialog holds them, sent at once and not through the
// outbox, so that the user sees what the server says. Blocks: run it beside the window.
TestMailAnswer sendTestMail(const AdvancedSettings& mail, const QString& password,
                            const Settings& backup, MailDelivery& delivery, const QDateTime& now,
                            const std::atomic_bool& stop);
