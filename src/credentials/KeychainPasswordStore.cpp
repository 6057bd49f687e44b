/*
 * Reads, writes and deletes one password in the system's credential store through QtKeychain. Each
 * public operation builds a job inside a function that KeychainThread runs on its own thread,
 * while the caller blocks until the reply or the timeout. startJob turns the finished job into a
 * KeychainReply, and failureOf turns an unsuccessful reply, or none, into a CredentialError with a
 * German text for the user. The key and the purpose text given to the constructor are what set one
 * kind of password apart from another.
 */
#include "credentials/KeychainPasswordStore.h"

#include "credentials/KeychainThread.h"

#include <qt6keychain/keychain.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#define KMB_SECRET_SERVICE_ON_DBUS
#endif

#include <utility>

namespace {

#ifdef KMB_SECRET_SERVICE_ON_DBUS
// QtKeychain reports a missing Secret Service as an ordinary error with an English D-Bus text;
// ask the session bus ourselves so the user learns that no store is running at all.
bool noStoreOnTheBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return true;
    QDBusConnectionInterface* busInterface = bus.interface();
    if (!busInterface)
        return true;
    const QStringList storeNames = {QStringLiteral("org.freedesktop.secrets"),
                                    QStringLiteral("org.kde.kwalletd5"),
                                    QStringLiteral("org.kde.kwalletd6"),
                                    QStringLiteral("org.kde.kwalletd")};
    // A store need not be running yet: the bus can start an activatable service on demand, so such
    // a name counts as present. If a query itself fails, value() gives an empty list or false, and
    // the name counts as absent.
    const QStringList activatable = busInterface->activatableServiceNames().value();
    for (const QString& name : storeNames) {
        if (busInterface->isServiceRegistered(name).value() || activatable.contains(name))
            return false;
    }
    return true;
}
#endif

// Runs on the keychain thread: starts `job` and finishes with what it reports.
void startJob(QKeychain::Job* job, const KeychainThread::Finish& finish)
{
    // Connected before start(), so the result cannot be missed. The lambda keeps its own copy of
    // `finish`, because the job ends long after the function that started it has returned and its
    // parameter is gone.
    QObject::connect(job, &QKeychain::Job::finished, job, [finish](QKeychain::Job* done) {
        KeychainReply reply;
        reply.error = done->error();
        reply.errorString = done->errorString();
        // Only a read job carries text; for a write or delete job the cast gives null and the text
        // stays empty.
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(done))
            reply.text = read->textData();
#ifdef KMB_SECRET_SERVICE_ON_DBUS
        // EntryNotFound is itself an answer from a store, so the bus is asked only after other
        // errors. This happens before finish(), so the time it takes counts towards the caller's
        // timeout.
        if (reply.error != QKeychain::NoError && reply.error != QKeychain::EntryNotFound)
            reply.storeMissing = noStoreOnTheBus();
#endif
        finish(std::move(reply));
    });
    job->setAutoDelete(true);
    // Without a usable store the job must end in an error; with the fallback on, QtKeychain could
    // keep the password in plain text.
    job->setInsecureFallback(false);
    job->start();
}

QString noStoreText()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Die Windows-Anmeldeinformationsverwaltung ist nicht erreichbar.");
#else
    return QStringLiteral("Es ist kein Kennwortspeicher des Systems erreichbar (Secret Service, "
                          "z. B. GNOME-Schlüsselbund oder KWallet).");
#endif
}

// Call this only when the operation did not succeed: it always returns a failure. No reply at all
// means the timeout passed, and that has to be ruled out before the reply is used.
Failure failureOf(const std::optional<KeychainReply>& reply, const QString& purpose)
{
    if (!reply) {
        return {CredentialError::Timeout,
                QStringLiteral("Der Kennwortspeicher des Systems hat nicht rechtzeitig "
                               "geantwortet. Ist er gesperrt und wartet auf die Entsperrung?")};
    }
    // Checked ahead of the switch, where a missing store reported as an ordinary error would end
    // up as Internal with the library's own text.
    if (reply->storeMissing || reply->error == QKeychain::NoBackendAvailable)
        return {CredentialError::StoreNotRunning, noStoreText()};
    // Brings its own leading space and brackets, so the sentence reads "verweigert (text)." with a
    // detail and "verweigert." without one.
    const QString detail = reply->errorString.isEmpty()
        ? QString()
        : QStringLiteral(" (%1)").arg(reply->errorString);
    switch (reply->error) {
    case QKeychain::EntryNotFound:
        return {CredentialError::NotFound,
                QStringLiteral("Im Kennwortspeicher des Systems ist kein Kennwort %1 abgelegt.")
                    .arg(purpose)};
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return {CredentialError::AccessDenied,
                QStringLiteral("Zugriff auf den Kennwortspeicher des Systems verweigert%1.")
                    .arg(detail)};
    default:
        return {CredentialError::Internal,
                QStringLiteral("Der Kennwortspeicher des Systems meldet einen Fehler%1.")
                    .arg(detail)};
    }
}

} // namespace

KeychainPasswordStore::KeychainPasswordStore(QString key, KeychainTimeouts timeouts,
                                             QString purpose)
    : m_key(std::move(key))
    , m_timeouts(timeouts)
    , m_purpose(std::move(purpose))
{
    // Made here, on the thread that owns the store: the lookups come from the thread a backup
    // runs on, which ends with it.
    KeychainThread::instance();
}

// Drops the failure, so an empty result does not say whether nothing is stored or the store is out
// of reach; lookUpPassword tells the two apart.
QString KeychainPasswordStore::databasePassword()
{
    return lookUpPassword().password;
}

KeychainPasswordStore::Lookup KeychainPasswordStore::lookUpPassword()
{
    // The function gets copies, not `this`: after a timeout the caller goes on, and the store
    // object may be gone while the operation is still queued or running.
    const QString key = m_key;
    const std::optional<KeychainReply> reply = KeychainThread::instance().run(
        [key](const KeychainThread::Finish& finish) {
            // Created inside the function so that the job belongs to the keychain thread, whose
            // event loop delivers its signals.
            auto* job = new QKeychain::ReadPasswordJob(kService);
            job->setKey(key);
            startJob(job, finish);
        },
        m_timeouts.read);
    if (reply && reply->error == QKeychain::NoError)
        return {reply->text, std::nullopt};
    return {QString(), failureOf(reply, m_purpose)};
}

MaybeFailure KeychainPasswordStore::storePassword(const QString& password)
{
    const QString key = m_key;
    // Uses the longer `change` limit, since the user may have to unlock the store first. A timeout
    // only ends the waiting; it does not withdraw the job already queued.
    const std::optional<KeychainReply> reply = KeychainThread::instance().run(
        [key, password](const KeychainThread::Finish& finish) {
            auto* job = new QKeychain::WritePasswordJob(kService);
            job->setKey(key);
            job->setTextData(password);
            startJob(job, finish);
        },
        m_timeouts.change);
    if (reply && reply->error == QKeychain::NoError)
        return std::nullopt;
    return failureOf(reply, m_purpose);
}

MaybeFailure KeychainPasswordStore::clearPassword()
{
    const QString key = m_key;
    const std::optional<KeychainReply> reply = KeychainThread::instance().run(
        [key](const KeychainThread::Finish& finish) {
            auto* job = new QKeychain::DeletePasswordJob(kService);
            job->setKey(key);
            startJob(job, finish);
        },
        m_timeouts.change);
    // Nothing stored under the key is the state the caller asked for, so EntryNotFound counts as
    // success, as DatabasePasswordStore promises.
    if (reply && (reply->error == QKeychain::NoError || reply->error == QKeychain::EntryNotFound))
        return std::nullopt;
    return failureOf(reply, m_purpose);
}
