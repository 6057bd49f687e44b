#include "backup/HelperConnections.h"

#include "backup/ConnectionText.h"
#include "core/SystemError.h"
#include "odbc32/HelperProtocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace {

constexpr qint32 kGenericFailure = -2147467259; // E_FAIL

QString helperText(const char* text)
{
    return QStringLiteral("Das Hilfsprogramm „%1“ %2")
        .arg(HelperConnections::programName(), QString::fromUtf8(text));
}

// The connection text holds the password: the intermediate bytes are wiped, not just freed.
std::string utf8(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    std::string result(bytes.constData(), std::size_t(bytes.size()));
    bytes.fill('\0');
    return result;
}

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

HelperConnections::HelperConnections(QString folder, int timeoutMs)
    : m_folder(std::move(folder)), m_timeoutMs(timeoutMs)
{
}

HelperConnections::~HelperConnections()
{
    stop();
}

QString HelperConnections::programName()
{
#ifdef _WIN32
    return QStringLiteral("KM_Backup_odbc32.exe");
#else
    return QStringLiteral("KM_Backup_odbc32");
#endif
}

MaybeFailure HelperConnections::create()
{
    stop();
    m_lost.reset();
    if (MaybeFailure failure = start())
        return failure;
    bool noDriver = false;
    return call({"create", {}}, noDriver);
}

MaybeFailure HelperConnections::open(const QString& connectionText)
{
    m_noDriver = false;
    if (!m_process)
        return notRunning();
    HelperProtocol::Message request{"open", {}};
    request.fields.push_back(utf8(connectionText));
    MaybeFailure failure = call(request, m_noDriver);
    HelperProtocol::wipe(request.fields.front());
    return failure;
}

MaybeFailure HelperConnections::close()
{
    if (!m_process)
        return notRunning();
    bool noDriver = false;
    return call({"close", {}}, noDriver);
}

MaybeFailure HelperConnections::release()
{
    if (!m_process) {
        // A helper that went away took its connection with it: nothing is left to release.
        if (m_lost) {
            m_lost.reset();
            return std::nullopt;
        }
        return notRunning();
    }
    bool noDriver = false;
    const MaybeFailure failure = call({"release", {}}, noDriver);
    stop();
    m_lost.reset();
    return failure;
}

MaybeFailure HelperConnections::start()
{
    const QString path = QDir(m_folder).filePath(programName());
    if (!QFileInfo(path).isFile())
        return Failure{WindowsError::FileNotFound, helperText("fehlt im Programmordner.")};
    m_process = std::make_unique<QProcess>();
    // Drivers may print connection details there; nobody reads them.
    m_process->setStandardErrorFile(QProcess::nullDevice());
    // No arguments: the connection text with its password never shows on a command line.
    m_process->start(path, QStringList());
    if (!m_process->waitForStarted(m_timeoutMs)) {
        const QString reason = m_process->errorString();
        stop();
        return Failure{kGenericFailure,
                       helperText("konnte nicht gestartet werden: ") + reason};
    }
    HelperProtocol::Message hello;
    if (MaybeFailure failure = receive(hello))
        return failure;
    if (hello.word != HelperProtocol::kHelloWord || hello.fields.size() != 1 ||
        hello.fields[0] != HelperProtocol::kVersion)
        return lose("passt nicht zu diesem Programm und wurde beendet.");
    return std::nullopt;
}

MaybeFailure HelperConnections::call(const HelperProtocol::Message& request, bool& noDriver)
{
    std::string line = HelperProtocol::encode(request);
    m_process->write(line.data(), qint64(line.size()));
    HelperProtocol::wipe(line);
    m_process->waitForBytesWritten(m_timeoutMs);

    HelperProtocol::Message reply;
    if (MaybeFailure failure = receive(reply))
        return failure;
    if (reply.word == "ok" && reply.fields.empty())
        return std::nullopt;
    if (reply.word != "failed" || reply.fields.size() != 3)
        return lose("hat unverständlich geantwortet und wurde beendet.");
    bool isNumber = false;
    qint32 number = fromUtf8(reply.fields[0]).toInt(&isNumber);
    if (!isNumber || number == 0)
        number = kGenericFailure;
    const QString state = fromUtf8(reply.fields[1]);
    const QString description = fromUtf8(reply.fields[2]);
    noDriver = isMissingDriver(state, description);
    return Failure{number, description};
}

MaybeFailure HelperConnections::receive(HelperProtocol::Message& message)
{
    const QDeadlineTimer deadline(m_timeoutMs);
    for (;;) {
        if (m_received.isEmpty())
            m_received = m_process->readAllStandardOutput();
        std::size_t used = 0;
        const std::string_view bytes(m_received.constData(), std::size_t(m_received.size()));
        const HelperProtocol::Parse parse = m_decoder.feed(bytes, message, used);
        m_received.remove(0, qsizetype(used));
        switch (parse) {
        case HelperProtocol::Parse::Complete:
            return std::nullopt;
        case HelperProtocol::Parse::Malformed:
            return lose("hat unverständlich geantwortet und wurde beendet.");
        case HelperProtocol::Parse::Incomplete:
            break;
        }
        if (m_process->state() == QProcess::NotRunning)
            return lose("wurde unerwartet beendet.");
        if (deadline.hasExpired())
            return lose("hat nicht rechtzeitig geantwortet und wurde beendet.");
        m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

Failure HelperConnections::lose(const char* what)
{
    stop(false);
    const Failure failure{kGenericFailure, helperText(what)};
    m_lost = failure;
    return failure;
}

void HelperConnections::stop(bool listening)
{
    m_received.clear();
    m_decoder.reset();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The end of its input ends the helper; one that does not listen is ended.
        if (listening)
            m_process->closeWriteChannel();
        if (!listening || !m_process->waitForFinished(m_timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(m_timeoutMs);
        }
    }
    m_process.reset();
}

MaybeFailure HelperConnections::notRunning() const
{
    if (m_lost)
        return m_lost;
    return Failure{kGenericFailure,
                   QStringLiteral("Es ist kein ODBC-Verbindungsobjekt angelegt (ODBC HY009)")};
}
