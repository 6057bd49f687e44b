#pragma once

#include "core/Failure.h"
#include "notify/MailMessage.h"

#include <QList>
#include <QString>

inline const QString kOutboxFolderName = QStringLiteral("BCK_Postausgang");

// The notices that have not reached the mail server yet, one file each in BCK_Postausgang beside
// the program, so that neither a server that is down nor the end of the program loses one. The
// files are UTF-8 text with the subject, the time and the Message-ID above the body; a person
// can read them.
class Outbox {
public:
    explicit Outbox(const QString& programFolder);

    QString folder() const { return m_folder; }

    // Written whole or not at all.
    MaybeFailure add(const MailContent& content) const;

    struct Entry {
        QString path;
        MailContent content;
    };
    // Oldest first. A file that is not a notice of this program is left where it is.
    QList<Entry> pending() const;
    bool isEmpty() const;
    MaybeFailure remove(const Entry& entry) const;

    // The file form, for reading a notice back.
    static QByteArray fileContent(const MailContent& content);
    static std::optional<MailContent> contentOf(const QByteArray& file);

private:
    QString m_folder;
};
