/*
 * Runs one helper process and talks to it by turns over its standard input and output. After
 * create has started the helper and checked its greeting, each of create, open, close and release
 * sends one request through call, and receive waits for the one reply. A helper that dies, answers
 * wrongly or overruns the deadline is killed through loseWith, and the reason stays in m_lost.
 * Later calls find no process and give that reason through notRunning, until create or release
 * clears it.
 */
#include "backup/HelperConnections.h"

#include "backup/ConnectionText.h"
#include "core/SystemError.h"
#include "odbc32/HelperProtocol.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Stands in wherever a failure brings no usable number of its own.
constexpr qint32 kGenericFailure = -2147467259; // E_FAIL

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

QString executable(const char* name)
{
#ifdef _WIN32
    return QString::fromLatin1(name) + QStringLiteral(".exe");
#else
    return QString::fromLatin1(name);
#endif
}

// A helper ends when its pipe closes. On Windows it also belongs to one job of the program's that
// ends all its processes when its last handle closes, which the program's end does, however it
// ends: so no helper outlives the program even if it stopped reading its pipe.
void endWithTheProgram([[maybe_unused]] const QProcess& helper)
{
#ifdef _WIN32
    // Made once, at the first helper, and shared by the later ones. The handle is deliberately
    // kept open, since closing it would end every helper in the job. Without a job the helper
    // still runs and depends on its pipe alone.
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (created && !SetInformationJobObject(created, JobObjectExtendedLimitInformation,
                                                &limits, sizeof limits)) {
            CloseHandle(created);
            created = nullptr;
        }
        return created;
    }();
    if (!job)
        return;
    // These two rights are what the assignment to a job requires. Closing this handle afterwards
    // does not take the process out of the job.
    const HANDLE process =
        OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(helper.processId()));
    if (process) {
        AssignProcessToJobObject(job, process);
        CloseHandle(process);
    }
#endif
}

} // namespace

int HelperConnections::defaultTimeoutMs()
{
    bool given = false;
    const int timeoutMs = qEnvironmentVariableIntValue("KMB_HELPER_TIMEOUT_MS", &given);
    // Text that is no number, zero and negative values all fall back to the default: "5000" gives
    // 5000 ms, "0" and "abc" give 60000 ms.
    return given && timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs;
}

QString HelperConnections::ownBitnessProgram()
{
    return executable("KM_Backup_odbc");
}

QString HelperConnections::helper32Program()
{
    return executable("KM_Backup_odbc32");
}

HelperConnections::HelperConnections(QString folder, QString program, int timeoutMs)
    : m_folder(std::move(folder)), m_program(std::move(program)), m_timeoutMs(timeoutMs)
{
}

HelperConnections::~HelperConnections()
{
    stop();
}

MaybeFailure HelperConnections::create()
{
    // An earlier helper is ended first and its loss forgotten, so that one object can be created
    // again after a failure.
    stop();
    m_lost.reset();
    m_openUnanswered = false;
    if (MaybeFailure failure = start())
        return failure;
    bool noDriver = false;
    return call({"create", {}}, noDriver);
}

MaybeFailure HelperConnections::open(const QString& connectionText)
{
    m_noDriver = false;
    m_openUnanswered = false;
    if (!m_process)
        return notRunning();
    HelperProtocol::Message request{"open", {}};
    request.fields.push_back(utf8(connectionText));
    MaybeFailure failure = call(request, m_noDriver);
    // Comes before the failure is looked at, so the field is wiped on every outcome; call wipes
    // the encoded line it made from it.
    HelperProtocol::wipe(request.fields.front());
    // m_timedOut belongs to this call, because receive clears it on entry.
    if (failure && m_timedOut) {
        // The driver, not the helper, is what did not answer: the helper answers at once.
        m_openUnanswered = true;
        failure->description =
            QStringLiteral("Der Access-ODBC-Treiber hat nicht innerhalb von %1 geantwortet und "
                           "wurde beendet.")
                .arg(secondsText(std::chrono::milliseconds(m_timeoutMs)));
        // Replaces the general text that lose stored, so that later calls repeat the reason open
        // gave.
        m_lost = failure;
    }
    return failure;
}

std::optional<std::chrono::milliseconds> HelperConnections::openUnansweredAfter() const
{
    if (!m_openUnanswered)
        return std::nullopt;
    return std::chrono::milliseconds(m_timeoutMs);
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
    m_openUnanswered = false;
    if (!m_process) {
        // A helper that went away took its connection with it: nothing is left to release.
        if (m_lost) {
            // Only the first release after a loss succeeds this way; another one without a create
            // fails in notRunning.
            m_lost.reset();
            return std::nullopt;
        }
        return notRunning();
    }
    bool noDriver = false;
    const MaybeFailure failure = call({"release", {}}, noDriver);
    // Runs even when the request failed. If call already lost the helper, this finds no process
    // and does nothing more.
    stop();
    m_lost.reset();
    return failure;
}

MaybeFailure HelperConnections::start()
{
    const QString path = QDir(m_folder).filePath(m_program);
    if (!QFileInfo(path).isFile())
        return Failure{WindowsError::FileNotFound,
                       QStringLiteral("Das Hilfsprogramm „%1“ fehlt im Programmordner.").arg(m_program)};
    m_process = std::make_unique<QProcess>();
    // Drivers may print connection details there; nobody reads them.
    m_process->setStandardErrorFile(QProcess::nullDevice());
    // No arguments: the connection text with its password never shows on a command line.
    m_process->start(path, QStringList());
    if (!m_process->waitForStarted(m_timeoutMs)) {
        const QString reason = m_process->errorString();
        stop();
        return Failure{kGenericFailure,
                       QStringLiteral("Das Hilfsprogramm „%1“ konnte nicht gestartet werden: %2")
                           .arg(m_program, reason)};
    }
    endWithTheProgram(*m_process);
    HelperProtocol::Message hello;
    // The helper speaks first: its greeting must be taken before any request goes out, or it would
    // be read as the reply to that request.
    if (MaybeFailure failure = receive(hello))
        return failure;
    if (hello.word != HelperProtocol::kHelloWord || hello.fields.size() != 1 ||
        hello.fields[0] != HelperProtocol::kVersion)
        return loseWith("passt nicht zu diesem Programm und wurde beendet.");
    return std::nullopt;
}

MaybeFailure HelperConnections::call(const HelperProtocol::Message& request, bool& noDriver)
{
    std::string line = HelperProtocol::encode(request);
    m_process->write(line.data(), qint64(line.size()));
    // QProcess has taken its own copy of the bytes by now, so the line can be wiped before they
    // are sent.
    HelperProtocol::wipe(line);
    m_process->waitForBytesWritten(m_timeoutMs);

    HelperProtocol::Message reply;
    // A helper that could not take the request shows up here, as ended or as silent.
    if (MaybeFailure failure = receive(reply))
        return failure;
    if (reply.word == "ok" && reply.fields.empty())
        return std::nullopt;
    if (reply.word != "failed" || reply.fields.size() != 3)
        return loseWith("hat unverständlich geantwortet und wurde beendet.");
    bool isNumber = false;
    // A failure must not carry zero or an unreadable number. "0", "abc" and "4294967295", which
    // overflows 32 bits, all become the generic failure.
    qint32 number = fromUtf8(reply.fields[0]).toInt(&isNumber);
    if (!isNumber || number == 0)
        number = kGenericFailure;
    const QString state = fromUtf8(reply.fields[1]);
    const QString description = fromUtf8(reply.fields[2]);
    // Set only by a complete "failed" reply; on every other path the caller's value stays, which
    // is why open clears m_noDriver beforehand.
    noDriver = isMissingDriver(state, description);
    return Failure{number, description};
}

MaybeFailure HelperConnections::receive(HelperProtocol::Message& message)
{
    m_timedOut = false;
    // One deadline covers the whole message, so a reply that trickles in cannot extend it: with
    // 60000 ms and a first piece after 20 s, 40 s remain for the rest.
    const QDeadlineTimer deadline(m_timeoutMs);
    for (;;) {
        if (m_received.isEmpty())
            m_received = m_process->readAllStandardOutput();
        std::size_t used = 0;
        const std::string_view bytes(m_received.constData(), std::size_t(m_received.size()));
        const HelperProtocol::Parse parse = m_decoder.feed(bytes, message, used);
        // Only the bytes the decoder used are dropped; anything after the message waits for the
        // next receive.
        m_received.remove(0, qsizetype(used));
        switch (parse) {
        case HelperProtocol::Parse::Complete:
            return std::nullopt;
        case HelperProtocol::Parse::Malformed:
            return loseWith("hat unverständlich geantwortet und wurde beendet.");
        case HelperProtocol::Parse::Incomplete:
            break;
        }
        // Tested after parsing, as is the deadline, so a complete reply that has already been read
        // counts even if the helper has ended since.
        if (m_process->state() == QProcess::NotRunning)
            return loseWith("wurde unerwartet beendet.");
        if (deadline.hasExpired()) {
            m_timedOut = true;
            return loseWith("hat nicht rechtzeitig geantwortet und wurde beendet.");
        }
        // At least 1 ms, since a wait of zero would return at once and the loop would spin.
        m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

Failure HelperConnections::lose(const QString& description)
{
    // Kills without waiting for a polite end, as this helper has already failed to keep to the
    // protocol or the deadline.
    stop(false);
    const Failure failure{kGenericFailure, description};
    m_lost = failure;
    return failure;
}

Failure HelperConnections::loseWith(const char* what)
{
    return lose(QStringLiteral("Das Hilfsprogramm „%1“ %2").arg(m_program, QString::fromUtf8(what)));
}

void HelperConnections::stop(bool listening)
{
    // Leftover bytes and a half-read message must go even without a process, or they would be
    // taken for the next helper's greeting.
    m_received.clear();
    m_decoder.reset();
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // The end of its input ends the helper; one that does not listen is ended.
        if (listening)
            m_process->closeWriteChannel();
        // A listening helper gets one full timeout to finish by itself and, once killed, up to
        // another, so this call and the destructor can block for twice m_timeoutMs.
        if (!listening || !m_process->waitForFinished(m_timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(m_timeoutMs);
        }
    }
    m_process.reset();
}

MaybeFailure HelperConnections::notRunning() const
{
    // The stored reason goes first, because it tells more than the plain message for an object
    // that was never created.
    if (m_lost)
        return m_lost;
    return Failure{kGenericFailure,
                   QStringLiteral("Es ist kein ODBC-Verbindungsobjekt angelegt (ODBC HY009)")};
}
