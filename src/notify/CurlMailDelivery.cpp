#include "notify/MailDelivery.h"

#include <QFile>
#include <QFileInfo>
#include <QLibrary>

#include <curl/curl.h>

#include <mutex>
#include <optional>

namespace {

// libcurl and the TLS, Kerberos and LDAP libraries behind it are loaded with the first mail, not
// at the start: a service that sends no mail keeps their 5 MiB out of its memory.
struct CurlLibrary {
    CURLcode (*globalInit)(long flags) = nullptr;
    CURL* (*easyInit)() = nullptr;
    CURLcode (*setopt)(CURL* handle, CURLoption option, ...) = nullptr;
    CURLcode (*perform)(CURL* handle) = nullptr;
    void (*cleanup)(CURL* handle) = nullptr;
    const char* (*strerror)(CURLcode code) = nullptr;
    curl_slist* (*slistAppend)(curl_slist* list, const char* text) = nullptr;
    void (*slistFreeAll)(curl_slist* list) = nullptr;
};

template <typename Function>
bool resolve(QLibrary& library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(library.resolve(name));
    return function != nullptr;
}

// The library ready for use, or nothing and why in `missing`.
std::optional<CurlLibrary> loadCurl(QString& missing)
{
    CurlLibrary curl;
#ifdef _WIN32
    // Built into the program on Windows: a small libcurl of SMTP alone, with Windows' own TLS.
    curl.globalInit = curl_global_init;
    curl.easyInit = curl_easy_init;
    curl.setopt = curl_easy_setopt;
    curl.perform = curl_easy_perform;
    curl.cleanup = curl_easy_cleanup;
    curl.strerror = curl_easy_strerror;
    curl.slistAppend = curl_slist_append;
    curl.slistFreeAll = curl_slist_free_all;
#else
    // Never unloaded: a mail may follow at any hour.
    QLibrary library(QStringLiteral("libcurl.so.4"));
    if (!library.load() || !resolve(library, "curl_global_init", curl.globalInit) ||
        !resolve(library, "curl_easy_init", curl.easyInit) ||
        !resolve(library, "curl_easy_setopt", curl.setopt) ||
        !resolve(library, "curl_easy_perform", curl.perform) ||
        !resolve(library, "curl_easy_cleanup", curl.cleanup) ||
        !resolve(library, "curl_easy_strerror", curl.strerror) ||
        !resolve(library, "curl_slist_append", curl.slistAppend) ||
        !resolve(library, "curl_slist_free_all", curl.slistFreeAll)) {
        missing = library.errorString();
        return std::nullopt;
    }
#endif
    curl.globalInit(CURL_GLOBAL_DEFAULT);
    return curl;
}

// The library once it is loaded. A load that failed is tried again with the next mail: the
// outbox is sent again every hour, and libcurl may have been installed meanwhile.
const CurlLibrary* curlLibrary(QString& missing)
{
    // libcurl's set-up is not thread-safe, and the first mail may go out from any thread.
    static std::mutex lock;
    static std::optional<CurlLibrary> loaded;
    const std::lock_guard<std::mutex> guard(lock);
    if (!loaded)
        loaded = loadCurl(missing);
    return loaded ? &*loaded : nullptr;
}

struct Transfer {
    QByteArray message;
    qsizetype sent = 0;
    QByteArray lastReply;
    bool refused = false;
    const std::atomic_bool* stop = nullptr;
    QString libraryText; // curl's own words, for failures it has no German text for
};

size_t readMessage(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const qsizetype wanted = qsizetype(size * count);
    const qsizetype left = transfer->message.size() - transfer->sent;
    const qsizetype part = qMin(wanted, left);
    memcpy(buffer, transfer->message.constData() + transfer->sent, size_t(part));
    transfer->sent += part;
    return size_t(part);
}

int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Transfer*>(user)->stop->load() ? 1 : 0;
}

// Only what the server says is kept: the client's lines carry the login. A refusal stays the
// answer even when the polite end of the session follows it.
int keepServerReply(CURL*, curl_infotype type, char* data, size_t size, void* user)
{
    if (type != CURLINFO_HEADER_IN)
        return 0;
    auto* transfer = static_cast<Transfer*>(user);
    const QByteArray line = QByteArray(data, qsizetype(size)).trimmed().left(300);
    const bool refusal = line.startsWith('4') || line.startsWith('5');
    if (line.isEmpty() || (transfer->refused && !refusal))
        return 0;
    transfer->lastReply = line;
    transfer->refused = refusal;
    return 0;
}

struct CurlEasy {
    explicit CurlEasy(const CurlLibrary& library) : curl(library) {}
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    const CurlLibrary& curl;
    CURL* handle = curl.easyInit();
    curl_slist* recipients = nullptr;
    ~CurlEasy()
    {
        curl.slistFreeAll(recipients);
        if (handle)
            curl.cleanup(handle);
    }
};

QString serverText(const QByteArray& reply)
{
    return QString::fromUtf8(reply);
}

// The German words for what went wrong; the server's own answer is added where it gave one.
QString describe(CURLcode code, const MailAccount& account, const QString& reply,
                 const QString& libraryText)
{
    const QString server = QStringLiteral("%1:%2").arg(account.server).arg(account.port);
    QString text;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        text = QStringLiteral("Der Mailserver „%1“ wurde nicht gefunden.").arg(account.server);
        break;
    case CURLE_COULDNT_CONNECT:
        text = QStringLiteral("Der Mailserver %1 ist nicht erreichbar.").arg(server);
        break;
    case CURLE_OPERATION_TIMEDOUT:
        text = QStringLiteral("Der Mailserver %1 hat nicht rechtzeitig geantwortet.").arg(server);
        break;
    case CURLE_LOGIN_DENIED:
        text = QStringLiteral("Der Mailserver hat die Anmeldung abgelehnt. Stimmen Benutzer und "
                              "Kennwort?");
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
        text = QStringLiteral("Das Zertifikat des Mailservers ist nicht vertrauenswürdig oder "
                              "gehört nicht zu „%1“. Die Verbindung wurde nicht aufgebaut.")
                   .arg(account.server);
        break;
    case CURLE_SSL_CONNECT_ERROR:
        text = QStringLiteral("Die verschlüsselte Verbindung zum Mailserver %1 kam nicht zustande.")
                   .arg(server);
        break;
    case CURLE_USE_SSL_FAILED:
        text = QStringLiteral("Der Mailserver %1 bietet keine Verschlüsselung mit STARTTLS an.")
                   .arg(server);
        break;
    case CURLE_SSL_CACERT_BADFILE:
        text = QStringLiteral("Die Zertifikatsdatei „%1“ enthält kein lesbares Zertifikat.")
                   .arg(account.extraCertificate);
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        text = reply.isEmpty() || reply.startsWith(u'2') || reply.startsWith(u'3')
            ? QStringLiteral("Die Verbindung zum Mailserver %1 brach ab.").arg(server)
            : QStringLiteral("Der Mailserver hat die E-Mail abgelehnt.");
        break;
    case CURLE_ABORTED_BY_CALLBACK:
        text = QStringLiteral("Der Versand wurde abgebrochen, weil das Programm endet.");
        break;
    default:
        text = QStringLiteral("Die E-Mail konnte nicht gesendet werden (%1).").arg(libraryText);
        break;
    }
    if (!reply.isEmpty())
        text += QStringLiteral(" Antwort des Servers: %1").arg(reply);
    return text;
}

// PEM as it is; a DER file (one certificate) is turned into PEM for the TLS library.
QByteArray certificateBlob(const QByteArray& content)
{
    if (content.contains("-----BEGIN"))
        return content;
    QByteArray pem = "-----BEGIN CERTIFICATE-----\n";
    const QByteArray base64 = content.toBase64();
    for (qsizetype i = 0; i < base64.size(); i += 64)
        pem += base64.mid(i, 64) + '\n';
    return pem + "-----END CERTIFICATE-----\n";
}

} // namespace

DeliveryResult CurlMailDelivery::deliver(const MailAccount& account, const QString& password,
                                         const QByteArray& message, const std::atomic_bool& stop)
{
    QString missing;
    const CurlLibrary* loaded = curlLibrary(missing);
    if (!loaded)
        return {Failure{CURLE_FAILED_INIT,
                        QStringLiteral("Die E-Mail konnte nicht gesendet werden: Die Bibliothek "
                                       "libcurl fehlt oder ist unvollständig (%1). Bitte installieren "
                                       "Sie das Paket libcurl4.")
                            .arg(missing)},
                {}};
    const CurlLibrary& library = *loaded;
    QByteArray extraCertificate;
    if (!account.extraCertificate.isEmpty()) {
        QFile file(account.extraCertificate);
        if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) {
            return {Failure{CURLE_SSL_CACERT_BADFILE,
                            QStringLiteral("Die Zertifikatsdatei „%1“ (MailZertifikat) kann nicht "
                                           "gelesen werden.")
                                .arg(account.extraCertificate)},
                    {}};
        }
        extraCertificate = certificateBlob(file.readAll());
    }

    const QByteArray scheme = account.security == MailSecurity::Ssl ? "smtps://" : "smtp://";
    const QByteArray url = scheme + account.server.toUtf8() + ':' + QByteArray::number(account.port);
    const QByteArray user = account.user.toUtf8();
    const QByteArray secret = password.toUtf8();
    const QByteArray from = '<' + account.sender.toUtf8() + '>';
    QList<QByteArray> recipients;
    for (const QString& recipient : account.recipients)
        recipients.append('<' + recipient.toUtf8() + '>');

    // The system's store first; a certificate it does not trust gets a second try against the
    // extra file, since not every TLS library can use both at once.
    const auto attempt = [&](bool withExtraCertificate, Transfer& transfer) -> CURLcode {
        CurlEasy curl(library);
        if (!curl.handle)
            return CURLE_OUT_OF_MEMORY;
        CURL* h = curl.handle;
        char errorText[CURL_ERROR_SIZE] = {};
        library.setopt(h, CURLOPT_ERRORBUFFER, errorText);
        library.setopt(h, CURLOPT_URL, url.constData());
        library.setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
        library.setopt(h, CURLOPT_NOSIGNAL, 1L);
        library.setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(m_limits.connect.count()));
        library.setopt(h, CURLOPT_TIMEOUT_MS, long(m_limits.whole.count()));
        if (account.security == MailSecurity::StartTls)
            library.setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        library.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        library.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
        // A certificate of an office's own authority names no revocation list; one that is
        // listed as revoked is still refused.
        library.setopt(h, CURLOPT_SSL_OPTIONS, long(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif
        curl_blob blob{};
        if (withExtraCertificate) {
            blob.data = extraCertificate.data();
            blob.len = size_t(extraCertificate.size());
            blob.flags = CURL_BLOB_COPY;
            library.setopt(h, CURLOPT_CAINFO_BLOB, &blob);
        }
        if (!account.user.isEmpty()) {
            library.setopt(h, CURLOPT_USERNAME, user.constData());
            library.setopt(h, CURLOPT_PASSWORD, secret.constData());
        }
        library.setopt(h, CURLOPT_MAIL_FROM, from.constData());
        for (const QByteArray& recipient : recipients)
            curl.recipients = library.slistAppend(curl.recipients, recipient.constData());
        library.setopt(h, CURLOPT_MAIL_RCPT, curl.recipients);
        library.setopt(h, CURLOPT_UPLOAD, 1L);
        library.setopt(h, CURLOPT_READFUNCTION, readMessage);
        library.setopt(h, CURLOPT_READDATA, &transfer);
        library.setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(transfer.message.size()));
        library.setopt(h, CURLOPT_NOPROGRESS, 0L);
        library.setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
        library.setopt(h, CURLOPT_XFERINFODATA, &transfer);
        library.setopt(h, CURLOPT_DEBUGFUNCTION, keepServerReply);
        library.setopt(h, CURLOPT_DEBUGDATA, &transfer);
        library.setopt(h, CURLOPT_VERBOSE, 1L);
        const CURLcode code = library.perform(h);
        transfer.lastReply.replace('\r', ' ').replace('\n', ' ');
        if (code != CURLE_OK && !errorText[0])
            qstrncpy(errorText, library.strerror(code), sizeof errorText);
        transfer.libraryText = QString::fromUtf8(errorText);
        return code;
    };

    Transfer transfer;
    transfer.message = message;
    transfer.stop = &stop;
    CURLcode code = attempt(false, transfer);
    if (code == CURLE_PEER_FAILED_VERIFICATION && !extraCertificate.isEmpty() && !stop) {
        transfer.sent = 0;
        transfer.lastReply.clear();
        transfer.refused = false;
        code = attempt(true, transfer);
    }
    const QString reply = serverText(transfer.lastReply);
    if (code == CURLE_OK)
        return {std::nullopt, reply};
    return {Failure{qint32(code), describe(code, account, reply, transfer.libraryText)}, reply};
}
