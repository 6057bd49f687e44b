/*
 * Runs a mail server script as a child process and reads back what it received. start() launches
 * it with the given certificates and inbox folder, waits for its READY line and takes the port
 * from there; the server leaves each message as a JSON file in the inbox, which received() parses
 * anew on every call. Where a server is already running outside, start() only takes over its port
 * and inbox. Both ways end in m_port and m_inbox, so port() and received() have meaning only after
 * a start() that returned an empty string.
 */
#pragma once

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// tests/notify/smtp_server.py (Debian's python3-aiosmtpd) as a real mail server on 127.0.0.1.
// A Windows program under Wine cannot run it: there scripts/test-windows starts one with the
// default options and names it in KMB_TEST_SMTP_PORT, KMB_TEST_SMTP_CERTS and KMB_TEST_SMTP_INBOX.
class MailServer {
public:
    struct Options {
        QString tls = QStringLiteral("starttls"); // "starttls", "ssl" or "none"
        QString user = QStringLiteral("kmb");     // empty: no login
        QString password = QStringLiteral("Geheim-Größe");
        int port = 0;                              // 0: a free one
        bool hang = false;                         // accepts and never answers
    };

    ~MailServer() { stop(); }

    // The server started by scripts/test-windows, where there is one.
    static bool external() { return qEnvironmentVariableIsSet("KMB_TEST_SMTP_PORT"); }
    static QString externalCertificates() { return qEnvironmentVariable("KMB_TEST_SMTP_CERTS"); }

    // Program first, script second: callers start first() and put their own arguments behind
    // mid(1).
    static QStringList command()
    {
        return {QStringLiteral(KMB_SYSTEM_PYTHON), QStringLiteral(KMB_SMTP_SERVER_SCRIPT)};
    }

    // A certificate authority and a server certificate signed by it, in `folder`.
    static QString makeCertificates(const QString& folder)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        const QStringList program = command();
        process.start(program.first(), program.mid(1) << QStringLiteral("certs") << folder);
        // Also false when Python could not be started at all. The merged channels put the script's
        // error output into the text returned.
        if (!process.waitForFinished(120000) || process.exitCode() != 0)
            return QStringLiteral("smtp_server.py certs: ") + QString::fromLocal8Bit(process.readAll());
        return {};
    }

    // "" once it listens, otherwise why not.
    QString start(const QString& certificates, const QString& inbox, const Options& options)
    {
        if (external()) {
            // A server already running cannot be changed, so options that differ from the defaults
            // are turned down here instead of testing something else unnoticed.
            const Options standard;
            if (options.tls != standard.tls || options.user != standard.user || options.hang ||
                options.port)
                return QStringLiteral("the server of scripts/test-windows has the default options only");
            // The inbox argument is not used here. Nothing in this class empties this folder, so
            // messages of earlier tests may still be in it.
            m_inbox = qEnvironmentVariable("KMB_TEST_SMTP_INBOX");
            m_port = qEnvironmentVariableIntValue("KMB_TEST_SMTP_PORT");
            return {};
        }
        // A QProcess cannot be started while it runs; this allows a second start() with other
        // options on the same object.
        stop();
        m_inbox = inbox;
        QStringList arguments = command().mid(1);
        // The server's input is a pipe from this process, which closes even when a crash keeps
        // stop() from running.
        arguments << QStringLiteral("serve") << QStringLiteral("--certs") << certificates
                  << QStringLiteral("--inbox") << inbox << QStringLiteral("--tls") << options.tls
                  << QStringLiteral("--port") << QString::number(options.port)
                  << QStringLiteral("--until-stdin-ends");
        if (!options.user.isEmpty())
            arguments << QStringLiteral("--user") << options.user << QStringLiteral("--password")
                      << options.password;
        if (options.hang)
            arguments << QStringLiteral("--hang");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(command().first(), arguments);
        QByteArray output;
        // The line may come in pieces, so output is collected up to the line break. Waiting fails
        // on a timeout and also when the server exits early.
        while (!output.contains('\n')) {
            if (!m_process.waitForReadyRead(120000))
                return QStringLiteral("smtp_server.py did not start (python3-aiosmtpd installed? "
                                      "scripts/setup installs it)");
            output += m_process.readAll();
        }
        // "READY 2525" gives two words and the port 2525. With port 0 in the options this is the
        // only way to learn which one was chosen.
        const QList<QByteArray> words = output.trimmed().split(' ');
        if (words.size() != 2 || words[0] != "READY")
            return QStringLiteral("smtp_server.py: ") + QString::fromUtf8(output);
        m_port = words[1].toInt();
        return {};
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // A polite request first; a console program on Windows does not react to it and is killed
        // after the wait. The second wait lets the process end before m_process is used again or
        // destroyed. A server started outside is not touched, as m_process never ran.
        m_process.terminate();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(30000);
        }
    }

    int port() const { return m_port; }

    // The messages received so far, oldest first, as the server's parser read them.
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> messages;
        const QDir folder(m_inbox);
        for (const QString& name : folder.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
            QFile file(folder.filePath(name));
            // A file that is not valid JSON still counts, as an empty object. The order is that of
            // the file names.
            if (file.open(QIODevice::ReadOnly))
                messages.append(QJsonDocument::fromJson(file.readAll()).object());
        }
        return messages;
    }

    QStringList receivedSubjects() const
    {
        QStringList subjects;
        // A message without a subject gives an empty string, so the positions match those in
        // received().
        for (const QJsonObject& message : received())
            subjects.append(message.value(QStringLiteral("headers")).toObject()
                                .value(QStringLiteral("subject")).toString());
        return subjects;
    }

private:
    QProcess m_process;
    QString m_inbox;
    int m_port = 0;
};
