#pragma once

#include "core/Failure.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

inline const QString kAdvancedSettingsFileName = QStringLiteral("BCK_Erweitert.ini");

// The settings beyond the four lines of BCK_Settings.ini, which must stay as they are because
// older versions and the users' own scripts read it: e-mail notices and the second backup
// folder. Secrets never go here; they live in the system's credential store.
struct AdvancedSettings {
    QString MailServer;
    QString MailPort;        // empty: the port of MailSicherheit (587, 465 or 25)
    QString MailSicherheit;  // "STARTTLS", "SSL" or "keine"; empty counts as STARTTLS
    QString MailBenutzer;    // empty: no login
    QString MailAbsender;
    QString MailEmpfaenger;  // addresses separated by ";"
    QString MailNachStunden; // full hours of the window without a good backup before a mail
    QString MailZertifikat;  // a certificate file to trust besides the system's store
    QString Zweitziel;       // the second backup folder; empty: none

    static constexpr int kDefaultMailAfterHours = 3;
    // MailNachStunden as a number: the default where it is empty or not a whole number above 0.
    int mailAfterHours() const;
    // The addresses of MailEmpfaenger, trimmed, without empty ones.
    QStringList mailRecipients() const;
};

// The lines of a "Schlüssel=Wert" file as they stand, so that a save changes only the values it
// sets: comments (";" or "#" first), blank lines, unknown keys and their order stay. Windows-1252
// and CR LF like BCK_Settings.ini, read with the same rules: keys without regard to case,
// nothing trimmed, a later key wins.
class KeyValueLines {
public:
    KeyValueLines() = default;
    explicit KeyValueLines(const QByteArray& content);

    std::optional<QString> value(const QString& key) const;
    // Sets the value in the line that holds the key, or in a new line at the end. Further lines
    // of the same key go, so that the file says one thing.
    void setValue(const QString& key, const QString& value);

    // std::nullopt when a value has no Windows-1252 form: no lossy file is written.
    std::optional<QByteArray> content() const;

private:
    QStringList m_lines;
};

AdvancedSettings advancedSettingsFrom(const KeyValueLines& lines);
// The key/value pairs of every field, in the order a new file lists them.
QList<QPair<QString, QString>> advancedSettingsValues(const AdvancedSettings& settings);

// BCK_Erweitert.ini in the program folder. Read anew whenever it is needed, so that a change
// made in the tray program's window holds for a service from its next use on.
class AdvancedSettingsStore {
public:
    explicit AdvancedSettingsStore(QString programFolder);

    QString path() const;
    // A missing file is no failure: every field is empty then.
    MaybeFailure load(AdvancedSettings& settings) const;
    // Reads the file again and writes it with these values set, in one atomic replace: lines
    // someone added meanwhile and keys of other dialogs stay.
    MaybeFailure saveValues(const QList<QPair<QString, QString>>& values) const;
    MaybeFailure save(const AdvancedSettings& settings) const;

private:
    QString m_programFolder;
};
