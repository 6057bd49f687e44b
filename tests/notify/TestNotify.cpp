/*
 * Drives backup jobs and hourly checks on a clock set by hand, then compares the mails that arrive
 * at a real mail server with the notices expected. A test that needs the whole chain writes the
 * mail settings into a temporary folder, builds a Run on it, gives it the password and moves the
 * clock with backup() and check(). Both wait for the notifier to go idle before the test reads the
 * inbox, the outbox or the log. State between program starts lives only in that folder, so calling
 * start() again plays a restart. The hour count, the message format and the test mail are tried
 * without a Run.
 */
#include "backup/BackupFakes.h"
#include "core/Clock.h"
#include "history/BackupLog.h"
#include "history/BackupLogReader.h"
#include "notify/MailDelivery.h"
#include "notify/MailMessage.h"
#include "notify/MailPasswordStore.h"
#include "notify/NotificationRules.h"
#include "notify/Notifier.h"
#include "notify/Outbox.h"
#include "notify/TestMail.h"
#include "notify/MailServer.h"
#include "service/BackupService.h"
#include "settings/AdvancedSettings.h"
#include "settings/Settings.h"
#include "support/EndTestProcess.h"
#include "support/RecordingMail.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Upper limit for one wait on the notifier's background work. It bounds a stuck test and is no
// pause: the waits are meant to end as soon as the work is done.
constexpr std::chrono::seconds kSettle{120};

// All times lie in December 2026, so a row needs only day and hour: at(16, 7, 30) is the 16th at
// 07:30. The 11th is a Friday and the 14th the Monday after it, which the weekend rows use.
QDateTime at(int day, int hour, int minute = 0)
{
    return wallClock(QDate(2026, 12, day), QTime(hour, minute));
}

// Looks in the nested "headers" object, whose keys the tests write in lower case. A header that is
// absent gives an empty string and no error, so a comparison with the expected text fails by
// itself.
QString header(const QJsonObject& message, const char* name)
{
    return message.value(QStringLiteral("headers")).toObject().value(QLatin1String(name)).toString();
}

// A value that is missing or no array gives an empty list, and an item that is no string gives an
// empty entry.
QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list.append(item.toString());
    return list;
}

// A program folder with a database, a backup folder, the mail settings and the run's parts:
// a real backup job (with a scripted ODBC driver) whose follow-up is the notifier.
struct Run {
    // Sets up the folder before start(), because the service and the notifier are built from these
    // settings. The window is 07:00 to 18:00, the same that the hour counts are worked out with.
    explicit Run(const QString& folder) : folder(folder)
    {
        settings.Filename = QDir(folder).filePath(QStringLiteral("kestrelmontagen.mdb"));
        settings.TargetDir = QDir(folder).filePath(QStringLiteral("Backup")) + QDir::separator();
        settings.Von = QStringLiteral("07:00");
        settings.Bis = QStringLiteral("18:00");
        QDir().mkpath(settings.TargetDir);
        // Only a file of 4096 bytes, not a real database: opening goes through the scripted
        // connections below.
        writeBytes(settings.Filename, QByteArray(4096, 'k'));
        // The callback reads databaseLocked at the time of opening, so a test changes the result
        // of the next backup by setting the flag, also after a restart. It captures `this`, so a
        // Run must stay at its address; that is why Served holds it through a pointer.
        connections.onOpen = [this](const QString&) -> MaybeFailure {
            if (databaseLocked)
                return Failure{-2147467259, QStringLiteral("Die Datenbank ist gesperrt.")};
            return std::nullopt;
        };
        start();
    }

    // The program starts (again): a new backup service and notifier on the same folder.
    void start()
    {
        // The old notifier goes first, because it watches the old service, which the next
        // assignment destroys.
        notifier.reset();
        service = std::make_unique<BackupService>(BackupService::Services{
            settings, connections, databasePasswords, lastBackupField, clock, folder, &fileCheck});
        // The current value of `delivery` is handed over here, so a test that sets it must call
        // start() again afterwards.
        notifier = std::make_unique<Notifier>(
            NotifierServices{folder, clock, settings, mailPasswords, delivery});
        // Connects the two: without this call a finished backup would not reach the notifier, and
        // only check() would lead to notices.
        notifier->watch(*service);
    }

    // Scheduled at `when`'s full hour, or by hand at `when`.
    BackupOutcome backup(const QDateTime& when, bool scheduled, bool succeeds)
    {
        // The clock and the lock must be set before runBackup(), which takes its time and its
        // result from them. The scheduled hour is when.time() unrounded, so a scheduled call needs
        // a full hour such as 08:00. No hour at all marks a manual backup.
        clock.current = when;
        databaseLocked = !succeeds;
        const BackupOutcome outcome =
            service->runBackup(scheduled ? std::optional<QTime>(when.time()) : std::nullopt);
        // runBackup() can return while the notice is still being sent. Without this wait a test
        // could count the mails too early.
        notifier->waitUntilIdle(kSettle);
        return outcome;
    }

    // Plays the look at the clock that the running program takes between backups: it retries
    // waiting notices and counts the hours without a backup. No backup is run here.
    void check(const QDateTime& now)
    {
        clock.current = now;
        notifier->check();
        notifier->waitUntilIdle(kSettle);
    }

    // Reads the log file afresh, so it also shows what an earlier service or notifier on this
    // folder wrote. `kind` is compared exactly, for example "geplant" for scheduled backups or
    // "Benachrichtigung" for notices. The lines keep the order of the log, with "OK" for a success
    // and the error text otherwise.
    QStringList logLines(const QString& kind) const
    {
        QStringList lines;
        for (const LoggedJob& job : readBackupLog(BackupLog(folder).path()).jobs) {
            if (job.kind == kind)
                lines.append(job.succeeded ? QStringLiteral("OK") : job.error);
        }
        return lines;
    }

    // Opens the outbox by its folder and not through the notifier, so it can still be asked after
    // the notifier has been destroyed.
    int outboxSize() const { return Outbox(folder).pending().size(); }

    // Order matters from here on: members are destroyed from the last to the first, so the
    // notifier ends before the service, and both end before the settings, fakes and clock they
    // were built with.
    QString folder;
    Settings settings;
    ScriptedConnections connections;
    FakePasswordSource databasePasswords{QString()};
    RecordingLastBackupField lastBackupField;
    // Starts at 06:00 on the 16th, before the window opens; backup() and check() overwrite it.
    FixedClock clock{at(16, 6)};
    FakeFileCheck fileCheck;
    FakeMailPasswords mailPasswords;
    // Null leaves the sending to the notifier's own delivery, which the tests with a server rely
    // on. A delivery set here belongs to the test and must outlive the notifier that uses it.
    MailDelivery* delivery = nullptr;
    bool databaseLocked = false;
    std::unique_ptr<BackupService> service;
    std::unique_ptr<Notifier> notifier;
};

// A program folder whose mail settings name a mail server of the test's own, and a run on it.
struct Served {
    // Destroyed in reverse order: the run stops first, then the server, and last the folder with
    // the settings, log and inbox is removed.
    QTemporaryDir folder;
    MailServer server;
    std::unique_ptr<Run> run;
};

} // namespace

// Qt Test calls the private slots by name through the meta-object, so a slot ending in _data
// supplies the rows for the slot without that ending. The test then runs once for each row.
class TestNotify : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void missedHours_data();
    void missedHours();
    void messageAsAMailReaderSeesIt_data();
    void messageAsAMailReaderSeesIt();
    void testMailAnswers_data();
    void testMailAnswers();
    void noticesFollowTheBackups_data();
    void noticesFollowTheBackups();
    void noticeContents();
    void hoursWithoutBackupFromTheLog_data();
    void hoursWithoutBackupFromTheLog();
    void hoursWithoutBackupCountFromTheFirstLook();
    void undeliveredNoticesWaitAndGoOutLater_data();
    void undeliveredNoticesWaitAndGoOutLater();
    void aServerThatNeverAnswersHoldsNothing();
    void noMailWithoutAServer();
    void failureMailThroughStartTls();

private:
    // Settings for a server on this port, trusting the test's authority.
    void writeMailSettings(const QString& folder, int port, const QString& security = QStringLiteral("STARTTLS"),
                           const QString& certificate = QString(), const QString& hours = QStringLiteral("3"));
    // Returns an empty text on success, otherwise the problem in words, so that the caller decides
    // how to fail.
    QString startServer(MailServer& server, const QString& inbox, MailServer::Options options = {});
    // Starts the server, writes the settings for it and starts the run with the right password.
    bool serve(Served& served, const MailServer::Options& options = {}, const QString& hours = QStringLiteral("3"));

    // Removed with the test object. It stays unused when an external server brings its own
    // certificates, so the tests go by m_certificatePath.
    QTemporaryDir m_certificates;
    QString m_certificatePath;
};

// Runs once before the other tests, which all share the certificates made here. If a check fails
// in this slot, Qt Test runs none of the test functions.
void TestNotify::initTestCase()
{
    if (MailServer::external()) {
        m_certificatePath = MailServer::externalCertificates();
        return;
    }
    QVERIFY(m_certificates.isValid());
    m_certificatePath = m_certificates.path();
    const QString problem = MailServer::makeCertificates(m_certificatePath);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

// A Windows program under Wine cannot start the test's mail server; these tests run on Linux,
// and failureMailThroughStartTls runs on Windows against the server of scripts/test-windows.
#ifdef _WIN32
#define NEEDS_OWN_SERVER() QSKIP("runs on Linux: under Wine the test cannot start its own mail server")
#else
// QSKIP returns from the function it stands in, so the macro belongs directly in a test function,
// ahead of starting a server. The empty expression here lets the call end with a semicolon like a
// statement.
#define NEEDS_OWN_SERVER() (void)0
#endif

// Writes the settings file that the notifier and the test mail read. `certificate` has three
// cases: a null string stands for the test's own authority, a path for that file, and an empty
// string that is not null for no certificate file at all. Replacing QStringLiteral("") by
// QString() in a caller would therefore turn a certificate that must be refused into an accepted
// one.
void TestNotify::writeMailSettings(const QString& folder, int port, const QString& security,
                                   const QString& certificate, const QString& hours)
{
    AdvancedSettings mail;
    mail.MailServer = QStringLiteral("127.0.0.1");
    mail.MailPort = QString::number(port);
    mail.MailSicherheit = security;
    mail.MailBenutzer = QStringLiteral("kmb");
    mail.MailAbsender = QStringLiteral("backup@kestrel.example");
    // Two recipients in one field, parted by a semicolon and a space. The tests expect them back
    // as two separate envelope addresses.
    mail.MailEmpfaenger = QStringLiteral("admin@kestrel.example; chef@kestrel.example");
    mail.MailNachStunden = hours;
    mail.MailZertifikat = certificate.isNull() ? QDir(m_certificatePath).filePath(QStringLiteral("ca.pem")) : certificate;
    // save() gives back something only on failure. QVERIFY leaves just this helper, not the
    // calling test, so a caller that must stop has to ask currentTestFailed(), as serve() does.
    QVERIFY(!AdvancedSettingsStore(folder).save(mail));
}

QString TestNotify::startServer(MailServer& server, const QString& inbox, MailServer::Options options)
{
    return server.start(m_certificatePath, inbox, options);
}

// The order is fixed: the port is known only once the server runs, and the settings need the port.
// Callers wrap the call in QVERIFY, because `served.run` stays null when the server does not
// start.
bool TestNotify::serve(Served& served, const MailServer::Options& options, const QString& hours)
{
    const QString problem = startServer(served.server, served.folder.filePath(QStringLiteral("inbox")), options);
    if (!problem.isEmpty()) {
        // QFAIL contains a plain `return;`, which a function returning bool cannot use, so the
        // failure is recorded by the call beneath that macro.
        QTest::qFail(qPrintable(problem), __FILE__, __LINE__);
        return false;
    }
    writeMailSettings(served.folder.path(), served.server.port(), QStringLiteral("STARTTLS"), QString(), hours);
    served.run = std::make_unique<Run>(served.folder.path());
    // A default Options object carries the password the server expects, so both sides agree
    // without the tests spelling it out.
    served.run->mailPasswords.password = MailServer::Options().password;
    // Also catches a failed save in writeMailSettings(), which returns nothing itself.
    return !QTest::currentTestFailed();
}

// The rows fix the rule for counting: an hour counts if it starts after the last backup, lies in
// the window and has passed whole by `now`.
void TestNotify::missedHours_data()
{
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QTime>("start");
    QTest::addColumn<QTime>("end");
    QTest::addColumn<int>("expected");

    const QTime seven(7, 0), eighteen(18, 0);
    QTest::newRow("the hour of the backup itself does not count") << at(16, 7) << at(16, 8, 59) << seven << eighteen << 0;
    QTest::newRow("an hour counts once it has passed whole") << at(16, 7) << at(16, 9) << seven << eighteen << 1;
    QTest::newRow("the running hour does not count") << at(16, 7) << at(16, 10, 59) << seven << eighteen << 2;
    // The backup at 07:30 covers the hour it falls in. By 11:00 the hours 08, 09 and 10 have
    // passed, which makes 3.
    QTest::newRow("a manual backup inside an hour") << at(16, 7, 30) << at(16, 11) << seven << eighteen << 3;
    QTest::newRow("night hours are outside the window") << at(15, 18) << at(16, 7, 59) << seven << eighteen << 0;
    // The window's end is included: the hour from 18:00 on the 15th and the one from 07:00 on the
    // 16th make 2. Leaving out the end would give 1.
    QTest::newRow("18:00 is the window's last hour") << at(15, 17) << at(16, 8) << seven << eighteen << 2;
    // A full day has 12 hours, from 07 to 18. Saturday and Sunday give 24 and Monday up to 12:00
    // adds 5, so 29 hours passed; the limit of 20 cuts the result.
    QTest::newRow("over a weekend, counted no further than asked") << at(11, 18) << at(14, 12) << seven << eighteen << 20;
    // The hour from 07:00 begins before the window opens at 07:30, so only 08 and 09 count.
    QTest::newRow("a window that starts within an hour") << at(16, 6) << at(16, 10) << QTime(7, 30) << eighteen << 2;
    QTest::newRow("a window that ends before it starts has no hours") << at(15, 8) << at(16, 12) << QTime(18, 0) << QTime(7, 0) << 0;
}

void TestNotify::missedHours()
{
    QFETCH(QDateTime, since);
    QFETCH(QDateTime, now);
    QFETCH(QTime, start);
    QFETCH(QTime, end);
    QFETCH(int, expected);
    // The last argument is the limit for the count. Only the weekend row reaches it.
    QCOMPARE(missedWindowHours(since, now, start, end, 20), expected);
}

// Texts chosen for what mail encoding has to cope with. Subject and body must come back character
// for character, including spaces at line ends and empty last lines.
void TestNotify::messageAsAMailReaderSeesIt_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");

    QTest::newRow("umlauts") << QStringLiteral("KM_Backup: Backup von Bürodaten.mdb schlägt weiterhin fehl")
                             << QStringLiteral("Größe: 4 MiB\nÄrger mit dem Öl-Preis.\n");
    QTest::newRow("plain ASCII") << QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb fehlgeschlagen")
                                 << QStringLiteral("Zeile eins\nZeile zwei\n");
    // Sixty umlauts take 120 bytes in UTF-8, more than one encoded word of a header can hold, so
    // the subject has to be split and joined again. The body lines of 300 and more than 200
    // characters are longer than the 78 allowed on the wire and must be wrapped without leaving a
    // trace.
    QTest::newRow("a long subject and long lines")
        << QStringLiteral("KM_Backup: Backup von ") + QString(60, u'ä') + QStringLiteral(".mdb funktioniert wieder")
        << QString(300, u'x') + QStringLiteral("\n") + QString(200, u'ü') + QStringLiteral(" Ende\n");
    // SMTP ends a message with a line holding a single dot, so leading dots must be protected.
    // Quoted-printable gives "=" a meaning, trailing blanks may be dropped on the way, and some
    // mailboxes alter a line starting with "From ". The subject looks like an encoded word already
    // and must still arrive as typed. The emoji lies outside the 16-bit range and takes two
    // QChars.
    QTest::newRow("what a transfer would lose or misread")
        << QStringLiteral("=?UTF-8?B?nicht dekodieren?= und € ✓ 🙂")
        << QStringLiteral(".\n.Punkt am Anfang\nLeerzeichen am Ende   \nTab am Ende\t\nGleich = Zeichen\nFrom Anfang\n\n");
}

// Composes a message and sends it through the real curl delivery, then checks what a mail parser
// on the server side makes of it.
void TestNotify::messageAsAMailReaderSeesIt()
{
    NEEDS_OWN_SERVER();
    QFETCH(QString, subject);
    QFETCH(QString, body);

    QTemporaryDir inbox;
    MailServer server;
    // No encryption and no login: the account below names no user, so this test concerns the
    // message alone.
    const QString problem = startServer(server, inbox.path(), {QStringLiteral("none"), QString()});
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    MailAccount account;
    account.server = QStringLiteral("127.0.0.1");
    account.port = server.port();
    account.security = MailSecurity::None;
    account.sender = QStringLiteral("backup@kestrel.example");
    account.recipients = {QStringLiteral("admin@kestrel.example"), QStringLiteral("chef@kestrel.example")};
    MailContent content;
    content.subject = subject;
    content.body = body;
    content.created = at(16, 7, 3);
    // Built from the creation time and the sender, whose domain it must end with. It is kept in
    // the content because the received header is compared with it later.
    content.messageId = newMessageId(content.created, account.sender);
    CurlMailDelivery delivery;
    const std::atomic_bool stop{false};
    const DeliveryResult result =
        delivery.deliver(account, QString(), composeMail(content, account.sender, account.recipients), stop);
    // The description is read only when there is a failure, as QVERIFY2 may evaluate its second
    // argument even when the check holds.
    QVERIFY2(!result.failure, result.failure ? qPrintable(result.failure->description) : "");

    const QList<QJsonObject> received = server.received();
    QCOMPARE(received.size(), 1);
    const QJsonObject message = received.first();
    // Joined into one string so that a failure prints the parser's complaints instead of only a
    // differing list size.
    QCOMPARE(strings(message.value(QStringLiteral("defects"))).join(u','), QString());
    QCOMPARE(header(message, "subject"), subject);
    // Mail lines end with CR LF, while the body was given with LF. Only this difference is evened
    // out before the comparison, so lost blanks or lines still show.
    QString arrived = message.value(QStringLiteral("body")).toString();
    arrived.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QCOMPARE(arrived, body);
    QCOMPARE(message.value(QStringLiteral("charset")).toString(), QStringLiteral("utf-8"));
    QCOMPARE(message.value(QStringLiteral("content_type")).toString(), QStringLiteral("text/plain"));
    // Measured on the encoded message, so it proves the wrapping for the row whose body has a line
    // of 300 characters.
    QVERIFY(message.value(QStringLiteral("longest_line")).toInt() <= 78);
    QCOMPARE(message.value(QStringLiteral("bare_line_feeds")).toInt(), 0);
    QCOMPARE(header(message, "message-id"), content.messageId);
    QVERIFY(content.messageId.endsWith(QLatin1String("@kestrel.example>")));
    // The parser's reading of the Date header is the wall-clock time with the local offset.
    const QDateTime local(content.created.date(), content.created.time(), Qt::LocalTime);
    QCOMPARE(QDateTime::fromString(message.value(QStringLiteral("date")).toString(), Qt::ISODate),
             local);
    QCOMPARE(header(message, "mime-version"), QStringLiteral("1.0"));
    QCOMPARE(header(message, "auto-submitted"), QStringLiteral("auto-generated"));
    QCOMPARE(header(message, "from"), QStringLiteral("KM_Backup <backup@kestrel.example>"));
    QCOMPARE(header(message, "to"), QStringLiteral("admin@kestrel.example, chef@kestrel.example"));
    QCOMPARE(strings(message.value(QStringLiteral("rcpt_tos"))), account.recipients);
}

// One row for each answer the user can get from the test mail. `answer` is a part of the text,
// since the full text can hold details such as the server's own wording.
void TestNotify::testMailAnswers_data()
{
    QTest::addColumn<QString>("serverTls");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("certificate"); // "ca", "other" or "none"
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("serverRunning");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("answer");

    const QString right = MailServer::Options().password;
    QTest::newRow("STARTTLS with login") << "starttls" << "STARTTLS" << "ca" << right << true << true
                                         << "wurde vom Mailserver angenommen. Antwort des Servers: 250 2.0.0 Ok: angenommen als 0001";
    QTest::newRow("SSL from the first byte") << "ssl" << "SSL" << "ca" << right << true << true
                                             << "Antwort des Servers: 250 2.0.0 Ok";
    QTest::newRow("wrong password") << "starttls" << "STARTTLS" << "ca" << "Geheim-Grösse" << true << false
                                    << "Der Mailserver hat die Anmeldung abgelehnt. Stimmen Benutzer und Kennwort? Antwort des Servers: 535";
    // "none" becomes an empty certificate setting, so the test's authority is unknown to the
    // client and the connection must be refused although the password is right.
    QTest::newRow("certificate of an unknown authority") << "starttls" << "STARTTLS" << "none" << right << true << false
                                                         << "Das Zertifikat des Mailservers ist nicht vertrauenswürdig";
    QTest::newRow("another authority named") << "ssl" << "SSL" << "other" << right << true << false
                                             << "Das Zertifikat des Mailservers ist nicht vertrauenswürdig";
    // The client sends without STARTTLS to a server that demands it. The server's own 530 reply
    // has to reach the user.
    QTest::newRow("no encryption where the server asks for it") << "starttls" << "keine" << "ca" << right << true << false
                                                                << "Antwort des Servers: 530";
    QTest::newRow("server not running") << "starttls" << "STARTTLS" << "ca" << right << false << false
                                        << "ist nicht erreichbar.";
    QTest::newRow("certificate file missing") << "starttls" << "STARTTLS" << "missing" << right << true << false
                                              << "(MailZertifikat) kann nicht gelesen werden.";
}

// Sends one test mail with the row's settings and compares both the text for the user and the
// server's inbox, so that a claimed success without a mail, or a mail despite a reported failure,
// is noticed.
void TestNotify::testMailAnswers()
{
    NEEDS_OWN_SERVER();
    QFETCH(QString, serverTls);
    QFETCH(QString, security);
    QFETCH(QString, certificate);
    QFETCH(QString, password);
    QFETCH(bool, serverRunning);
    QFETCH(bool, sent);
    QFETCH(QString, answer);

    QTemporaryDir folder;
    MailServer server;
    MailServer::Options options;
    options.tls = serverTls;
    const QString problem = startServer(server, folder.filePath(QStringLiteral("inbox")), options);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // Read before the server may be stopped. The settings then name a port on which it no longer
    // listens, which gives the "nicht erreichbar" answer.
    const int port = server.port();
    if (!serverRunning)
        server.stop();
    // The last branch must give an empty string that is not null; a null one would make
    // writeMailSettings() fill in the right authority. "missing" names a file that is never
    // created.
    const QString certificateFile = certificate == QLatin1String("ca")      ? QDir(m_certificatePath).filePath(QStringLiteral("ca.pem"))
                                    : certificate == QLatin1String("other") ? QDir(m_certificatePath).filePath(QStringLiteral("other-ca.pem"))
                                    : certificate == QLatin1String("missing") ? folder.filePath(QStringLiteral("fehlt.pem"))
                                                                             : QStringLiteral("");
    writeMailSettings(folder.path(), port, security, certificateFile);
    AdvancedSettings mail;
    // Reads the settings back from the file, so the test mail works with values that have been
    // through saving and loading.
    QVERIFY(!AdvancedSettingsStore(folder.path()).load(mail));
    Settings backup;
    // A Windows path that need not exist. The subject expected below holds only its last part,
    // also when the test runs on Linux.
    backup.Filename = QStringLiteral("C:\\Daten\\kestrelmontagen.mdb");

    CurlMailDelivery delivery;
    const std::atomic_bool stop{false};
    const TestMailAnswer result = sendTestMail(mail, password, backup, delivery, at(16, 9), stop);
    QVERIFY2(result.text.contains(answer), qPrintable(result.text));
    QCOMPARE(result.sent, sent);
    const QList<QJsonObject> received = server.received();
    QCOMPARE(received.size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(header(received.first(), "subject"), QStringLiteral("KM_Backup: Test-E-Mail für kestrelmontagen.mdb"));
        QCOMPARE(received.first().value(QStringLiteral("login")).toString(), QStringLiteral("kmb"));
        QVERIFY(received.first().value(QStringLiteral("tls")).toBool());
    }
    // A password is never part of what the user is shown.
    QVERIFY(!result.text.contains(password));
}

// A run of failures is told at its first scheduled failure, then once a day, and at its end. The
// rows fix where these limits lie.
void TestNotify::noticesFollowTheBackups_data()
{
    // Steps: "DD HH:MM geplant|manuell OK|Fehler", "Neustart" (the program starts again).
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("subjects");

    const QString failed = QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb fehlgeschlagen");
    const QString still = QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb schlägt weiterhin fehl");
    const QString again = QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb funktioniert wieder");

    QTest::newRow("a good backup tells nobody") << QStringList{"16 07:00 geplant OK", "16 08:00 geplant OK"} << QStringList{};
    QTest::newRow("the first failure of a run, once")
        << QStringList{"16 07:00 geplant OK", "16 08:00 geplant Fehler", "16 09:00 geplant Fehler", "16 10:00 geplant Fehler"}
        << QStringList{failed};
    // The first failure at 08:00 on the 16th is told. At 18:00 and at 07:00 the next day 10 and 23
    // hours have passed, so nothing is sent; at 08:00 it is 24 and the reminder goes out. The
    // first success ends the run, the second one sends nothing.
    QTest::newRow("one reminder a day, then works again")
        << QStringList{"16 08:00 geplant Fehler", "16 18:00 geplant Fehler", "17 07:00 geplant Fehler",
                       "17 08:00 geplant Fehler", "17 09:00 geplant OK", "17 10:00 geplant OK"}
        << QStringList{failed, still, again};
    QTest::newRow("no reminder before a day has passed")
        << QStringList{"16 08:00 geplant Fehler", "17 07:00 geplant Fehler"} << QStringList{failed};
    // A failed manual backup starts no run, so the good one after it has nothing to report as
    // working again.
    QTest::newRow("a failed manual backup is the user's own news")
        << QStringList{"16 08:10 manuell Fehler", "16 09:00 geplant OK"} << QStringList{};
    // After the success at 08:20 the failure at 09:00 begins a new run and is told at once,
    // without waiting a day.
    QTest::newRow("a good manual backup ends the run")
        << QStringList{"16 08:00 geplant Fehler", "16 08:20 manuell OK", "16 09:00 geplant Fehler"}
        << QStringList{failed, again, failed};
    // The new notifier has to take the open run from the folder. Without that, 09:00 would be told
    // as a first failure and 10:00 would send nothing.
    QTest::newRow("a restart does not tell the same run again")
        << QStringList{"16 08:00 geplant Fehler", "Neustart", "16 09:00 geplant Fehler", "Neustart", "16 10:00 geplant OK"}
        << QStringList{failed, again};
}

// Plays the row's steps in order and compares all subjects only at the end, so a surplus mail and
// a wrong order show as well.
void TestNotify::noticesFollowTheBackups()
{
    NEEDS_OWN_SERVER();
    QFETCH(QStringList, steps);
    QFETCH(QStringList, subjects);

    Served served;
    QVERIFY(serve(served));
    Run& run = *served.run;
    MailServer& server = served.server;

    // Anchored at both ends, so a mistyped step fails the test below instead of being read in
    // part. The groups are day, hour, minute, kind and result.
    static const QRegularExpression step(QStringLiteral("^(\\d+) (\\d+):(\\d+) (geplant|manuell) (OK|Fehler)$"));
    for (const QString& text : steps) {
        if (text == QLatin1String("Neustart")) {
            run.start();
            continue;
        }
        const QRegularExpressionMatch match = step.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        run.backup(at(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()),
                   match.captured(4) == QLatin1String("geplant"), match.captured(5) == QLatin1String("OK"));
    }
    QCOMPARE(server.receivedSubjects(), subjects);
    QCOMPARE(run.outboxSize(), 0);
    // A notice delivered at the first try leaves no line in the backup log.
    QCOMPARE(run.logLines(QStringLiteral("Benachrichtigung")), QStringList());
}

// Takes one run of failures through its three notices: the first failure, the reminder 24 hours
// later and the success after it. What they have in common is checked in the loop, the wording of
// each one afterwards.
void TestNotify::noticeContents()
{
    NEEDS_OWN_SERVER();
    Served served;
    QVERIFY(serve(served));
    Run& run = *served.run;
    MailServer& server = served.server;

    // The outcome is kept because the first mail must quote exactly this error text.
    const BackupOutcome failure = run.backup(at(16, 8), true, false);
    run.backup(at(17, 8), true, false);
    run.backup(at(17, 9), true, true);

    const QList<QJsonObject> received = server.received();
    QCOMPARE(received.size(), 3);
    const QString database = QDir::toNativeSeparators(run.settings.Filename);
    for (const QJsonObject& message : received) {
        QCOMPARE(message.value(QStringLiteral("mail_from")).toString(), QStringLiteral("backup@kestrel.example"));
        QCOMPARE(strings(message.value(QStringLiteral("rcpt_tos"))),
                 QStringList({QStringLiteral("admin@kestrel.example"), QStringLiteral("chef@kestrel.example")}));
        QCOMPARE(message.value(QStringLiteral("login")).toString(), QStringLiteral("kmb"));
        QVERIFY(message.value(QStringLiteral("tls")).toBool());
        QCOMPARE(strings(message.value(QStringLiteral("defects"))), QStringList());
        QVERIFY(header(message, "subject").startsWith(QLatin1String("KM_Backup: ")));
        // A subject with an umlaut must travel as an encoded word; one without may go as it is. Of
        // the three only the reminder contains "ä".
        QVERIFY(message.value(QStringLiteral("raw_subject")).toString().startsWith(QLatin1String("=?UTF-8?B?")) ||
                !header(message, "subject").contains(u'ä'));
        const QString body = message.value(QStringLiteral("body")).toString();
        QVERIFY2(body.contains(database), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("Beginn;Art;Stunde;Ergebnis")), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("Rechner: ")), qPrintable(body));
    }
    const QString first = received[0].value(QStringLiteral("body")).toString();
    QVERIFY2(first.contains(QStringLiteral("von 08:00 Uhr am 16.12.2026 ist fehlgeschlagen")), qPrintable(first));
    QVERIFY2(first.contains(failure.error), qPrintable(first));
    QVERIFY2(first.contains(QStringLiteral("Die Datenbank ist gesperrt.")), qPrintable(first));
    QVERIFY2(first.contains(QStringLiteral("16.12.2026 08:00:00;geplant;08:00;Fehler")), qPrintable(first));
    // The Date header has to follow the run's clock and not the time at which the test happens to
    // run.
    QCOMPARE(QDateTime::fromString(received[0].value(QStringLiteral("date")).toString(), Qt::ISODate),
             QDateTime(QDate(2026, 12, 16), QTime(8, 0), Qt::LocalTime));
    const QString second = received[1].value(QStringLiteral("body")).toString();
    // Counts the scheduled failures of the whole run, 08:00 on the 16th and 08:00 on the 17th, and
    // names the first one as its beginning.
    QVERIFY2(second.contains(QStringLiteral("schlagen seit 08:00 Uhr am 16.12.2026 fehl (bisher 2 fehlgeschlagene geplante Backups)")),
             qPrintable(second));
    const QString third = received[2].value(QStringLiteral("body")).toString();
    QVERIFY2(third.contains(QStringLiteral("von 09:00 Uhr am 17.12.2026 ist gelungen")), qPrintable(third));
    QVERIFY2(third.contains(QStringLiteral("Zuvor waren die Backups seit 08:00 Uhr am 16.12.2026 fehlgeschlagen")),
             qPrintable(third));
    QVERIFY(header(received[0], "message-id") != header(received[1], "message-id"));
}

// The last good backup is taken from the log of an earlier run. The subject names the number of
// hours at which a notice is due, while the body names the hours that really passed.
void TestNotify::hoursWithoutBackupFromTheLog_data()
{
    QTest::addColumn<QStringList>("goodBackups"); // "DD HH:MM", scheduled, before the start
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QString>("hours");
    QTest::addColumn<QStringList>("subjects");
    QTest::addColumn<QString>("bodyPart");

    // Since 17:00 the hours 18, 07, 08 and 09 have passed whole, so 4 have gone by. The subject
    // still says 3, the limit that was set.
    QTest::newRow("not running since yesterday afternoon")
        << QStringList{"15 16:00", "15 17:00"} << at(16, 10, 5) << "3"
        << QStringList{"KM_Backup: 3 volle Stunden ohne Backup von kestrelmontagen.mdb"}
        << "Seit 17:00 Uhr am 15.12.2026 ist kein Backup der Datenbank";
    // By 10:30 only the hours 08 and 09 have passed whole; the hour from 10:00 is still running.
    QTest::newRow("two hours are not enough") << QStringList{"16 07:00"} << at(16, 10, 30) << "3" << QStringList{} << "";
    QTest::newRow("the night does not count") << QStringList{"15 18:00"} << at(16, 7, 59) << "1" << QStringList{} << "";
    QTest::newRow("one hour when asked for one")
        << QStringList{"15 18:00"} << at(16, 8) << "1"
        << QStringList{"KM_Backup: 1 volle Stunde ohne Backup von kestrelmontagen.mdb"}
        << "sind seitdem 1 volle Stunde ohne Backup vergangen";
    // An empty setting counts as 3 hours. Saturday and Sunday give 12 hours each, and Monday's
    // hour from 07:00 is not over at 07:10, so the body says 24.
    QTest::newRow("a weekend away tells all its hours")
        << QStringList{"11 18:00"} << at(14, 7, 10) << ""
        << QStringList{"KM_Backup: 3 volle Stunden ohne Backup von kestrelmontagen.mdb"}
        << "sind seitdem 24 volle Stunden ohne Backup vergangen (gemeldet wird ab 3 volle Stunden";
}

void TestNotify::hoursWithoutBackupFromTheLog()
{
    NEEDS_OWN_SERVER();
    QFETCH(QStringList, goodBackups);
    QFETCH(QDateTime, start);
    QFETCH(QString, hours);
    QFETCH(QStringList, subjects);
    QFETCH(QString, bodyPart);

    Served served;
    // The backups were made before the notices were switched on, by an earlier run.
    {
        // There are no mail settings in the folder yet, so these backups only fill the log. The
        // block ends this run before the next one starts on the same folder.
        Run before(served.folder.path());
        for (const QString& text : goodBackups) {
            const QStringList parts = text.split(u' ');
            const QTime time = QTime::fromString(parts[1], QStringLiteral("HH:mm"));
            before.backup(at(parts[0].toInt(), time.hour(), time.minute()), true, true);
        }
    }
    QVERIFY(serve(served, {}, hours));
    Run& run = *served.run;
    MailServer& server = served.server;

    run.check(start);
    QCOMPARE(server.receivedSubjects(), subjects);
    // Rows without a notice end here, since what follows is about a gap that has been told.
    if (subjects.isEmpty())
        return;
    const QString body = server.received().first().value(QStringLiteral("body")).toString();
    QVERIFY2(body.contains(bodyPart), qPrintable(body));
    // The same gap is told once, also by the checks of the next hours and after a restart.
    run.check(start.addSecs(3600));
    run.start();
    run.check(start.addSecs(2 * 3600));
    QCOMPARE(server.receivedSubjects(), subjects);
    // The next good backup tells that it works again.
    run.backup(start.addSecs(3 * 3600), false, true);
    subjects.append(QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb funktioniert wieder"));
    QCOMPARE(server.receivedSubjects(), subjects);
}

// Without a log there is no last backup to count from, so the first check becomes the starting
// point and must be remembered for the later ones.
void TestNotify::hoursWithoutBackupCountFromTheFirstLook()
{
    NEEDS_OWN_SERVER();
    Served served;
    QVERIFY(serve(served));
    Run& run = *served.run;
    MailServer& server = served.server;

    // No log at all: a new installation, or one whose program never ran.
    run.check(at(16, 10));
    // The hour from 10:00 does not count because the watch began in it. At 13:59 the hours 11 and
    // 12 are complete, at 14:00 also 13, which makes the 3 that are due.
    run.check(at(16, 13, 59));
    QCOMPARE(server.receivedSubjects(), QStringList());
    run.check(at(16, 14));
    QCOMPARE(server.receivedSubjects(),
             QStringList{QStringLiteral("KM_Backup: 3 volle Stunden ohne Backup von kestrelmontagen.mdb")});
    const QString body = server.received().first().value(QStringLiteral("body")).toString();
    QVERIFY2(body.contains(QStringLiteral("Seit Beginn der Überwachung um 10:00 Uhr am 16.12.2026 ist kein Backup")),
             qPrintable(body));
}

// `fault` selects what the test sets up wrongly, `logged` is the part of the message expected in
// the log and in the notice shown to the user.
void TestNotify::undeliveredNoticesWaitAndGoOutLater_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("logged");

    QTest::newRow("wrong password") << "Kennwort" << "Der Mailserver hat die Anmeldung abgelehnt.";
    QTest::newRow("server down") << "Server aus" << "ist nicht erreichbar.";
    QTest::newRow("untrusted certificate") << "Zertifikat" << "Das Zertifikat des Mailservers ist nicht vertrauenswürdig";
    QTest::newRow("no password stored") << "kein Kennwort" << "kein Kennwort";
}

// One failed backup under each fault: the notice has to wait in the outbox, be reported once and
// go out after the cause is gone. The server, the settings and the password are handled here and
// not by serve(), because each row changes one of them.
void TestNotify::undeliveredNoticesWaitAndGoOutLater()
{
    NEEDS_OWN_SERVER();
    QFETCH(QString, fault);
    QFETCH(QString, logged);

    QTemporaryDir folder;
    MailServer server;
    const QString inbox = folder.filePath(QStringLiteral("inbox"));
    QString problem = startServer(server, inbox);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    const int port = server.port();
    const QString right = MailServer::Options().password;
    // The empty string means no certificate file, the null string the right one; see
    // writeMailSettings().
    writeMailSettings(folder.path(), port, QStringLiteral("STARTTLS"),
                      fault == QLatin1String("Zertifikat") ? QStringLiteral("") : QString());
    Run run(folder.path());
    run.mailPasswords.password = fault == QLatin1String("Kennwort")        ? QStringLiteral("falsch")
                                 : fault == QLatin1String("kein Kennwort") ? QString()
                                                                            : right;
    if (fault == QLatin1String("Server aus"))
        server.stop();

    const BackupOutcome outcome = run.backup(at(16, 8), true, false);
    QVERIFY(!outcome.succeeded());
    // The inbox is a folder, so it can be read even in the row where the server has been stopped.
    QCOMPARE(server.received().size(), 0);
    QCOMPARE(run.outboxSize(), 1);
    QStringList lines = run.logLines(QStringLiteral("Benachrichtigung"));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(logged), qPrintable(lines.first()));
    QVERIFY2(lines.first().startsWith(QStringLiteral("Fehler: Die Benachrichtigung „KM_Backup: Backup von kestrelmontagen.mdb fehlgeschlagen“ wurde nicht gesendet")),
             qPrintable(lines.first()));
    // Tried repeatedly while events are processed, because the text may be set slightly after the
    // notifier has gone idle.
    QTRY_VERIFY2(run.notifier->notice().contains(logged), qPrintable(run.notifier->notice()));
    QVERIFY(!run.notifier->notice().contains(right));

    // The hourly retry with the fault still there adds no line; a restart shows the notice again.
    run.check(at(16, 9, 5));
    QCOMPARE(run.logLines(QStringLiteral("Benachrichtigung")).size(), 1);
    // The new notifier must know the text at once, without a new attempt to send. That is why the
    // check after it does not wait.
    run.start();
    QVERIFY2(run.notifier->notice().contains(logged), qPrintable(run.notifier->notice()));

    // The fault goes; the next hour's retry sends what waited.
    if (fault == QLatin1String("Server aus")) {
        MailServer::Options options;
        // The settings still name the old port, so the server has to return on the same one. It
        // also keeps the inbox, so the count below covers both server runs.
        options.port = port;
        problem = startServer(server, inbox, options);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    if (fault == QLatin1String("Zertifikat"))
        writeMailSettings(folder.path(), port);
    // Set for all rows; where the password was right already, this changes nothing.
    run.mailPasswords.password = right;
    run.check(at(16, 10, 5));
    QCOMPARE(server.receivedSubjects(),
             QStringList{QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb fehlgeschlagen")});
    QCOMPARE(run.outboxSize(), 0);
    lines = run.logLines(QStringLiteral("Benachrichtigung"));
    // The first failure and the final success are logged, and nothing for the retry between them.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.last(), QStringLiteral("OK"));
    QTRY_COMPARE(run.notifier->notice(), QString());
}

// Shows that backups go on while a mail is stuck: the jobs must finish and be logged, and the
// program must be able to end.
void TestNotify::aServerThatNeverAnswersHoldsNothing()
{
    NEEDS_OWN_SERVER();
    Served served;
    MailServer::Options options;
    options.hang = true;
    QVERIFY(serve(served, options));
    Run& run = *served.run;
    // Longer than the test may take: whatever waited for the server would stop the test.
    CurlMailDelivery patient({std::chrono::hours(1), std::chrono::hours(1)});
    // The notifier that serve() started was built without this delivery, so a restart hands it
    // over.
    run.delivery = &patient;
    run.start();

    // Done by hand instead of with run.backup(), which would wait for a notifier that cannot go
    // idle while the server is silent.
    run.clock.current = at(16, 8);
    run.databaseLocked = true;
    QVERIFY(!run.service->runBackup(QTime(8, 0)).succeeded());
    run.clock.current = at(16, 9);
    run.databaseLocked = false;
    QVERIFY(run.service->runBackup(QTime(9, 0)).succeeded());
    QCOMPARE(run.logLines(QStringLiteral("geplant")).size(), 2);
    // Both notices wait; ending the run ends the send under way, and nothing is lost.
    run.notifier.reset();
    // The failure at 08:00 and the success at 09:00 each left a notice. The one being sent must
    // still be in the outbox, so it may be removed only after delivery.
    QCOMPARE(run.outboxSize(), 2);
}

// Without mail settings the notifier must leave no trace. The failed backup and the hours 09, 10
// and 11 passed by noon would both give reason for a notice; still no file is written and no
// password asked for.
void TestNotify::noMailWithoutAServer()
{
    QTemporaryDir folder;
    Run run(folder.path());
    run.backup(at(16, 8), true, false);
    run.check(at(16, 12));
    QVERIFY(!QFileInfo::exists(Outbox(folder.path()).folder()));
    QVERIFY(!QFileInfo::exists(NotificationStateFile(folder.path()).path()));
    QCOMPARE(run.mailPasswords.lookups, 0);
}

// Has no skip, so it also runs where the server is an external one.
void TestNotify::failureMailThroughStartTls()
{
    Served served;
    QVERIFY(serve(served));
    Run& run = *served.run;
    MailServer& server = served.server;
    // An external server may already hold mails from before. So the test counts from here and
    // looks at the last mail, not the first.
    const qsizetype before = server.received().size();

    run.backup(at(16, 8), true, false);
    const QList<QJsonObject> received = server.received();
    QCOMPARE(received.size(), before + 1);
    const QJsonObject message = received.last();
    QCOMPARE(header(message, "subject"), QStringLiteral("KM_Backup: Backup von kestrelmontagen.mdb fehlgeschlagen"));
    QVERIFY(message.value(QStringLiteral("tls")).toBool());
    QCOMPARE(message.value(QStringLiteral("login")).toString(), QStringLiteral("kmb"));
    QCOMPARE(strings(message.value(QStringLiteral("rcpt_tos"))),
             QStringList({QStringLiteral("admin@kestrel.example"), QStringLiteral("chef@kestrel.example")}));
    const QString body = message.value(QStringLiteral("body")).toString();
    QVERIFY2(body.contains(QStringLiteral("Die Datenbank ist gesperrt.")), qPrintable(body));
    QVERIFY2(body.contains(QDir::toNativeSeparators(run.settings.Filename)), qPrintable(body));
    QCOMPARE(run.outboxSize(), 0);
}

// The application object is created first, as the notifier and its waits need Qt's core running.
// The result of qExec is the number of failed tests, zero if none failed, and it goes through
// endTestProcess() to become the exit code.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    TestNotify test;
    return endTestProcess(QTest::qExec(&test, argc, argv));
}
#include "TestNotify.moc"
