// KM_Backup_odbc and KM_Backup_odbc32: test-open the Access database for KM_Backup with the ODBC
// drivers of their own bitness, in a process of their own. A driver that hangs there is ended
// with its process when KM_Backup stops waiting, and never holds the program's window. Built as a
// 32-bit program the helper also reaches the 32-bit Jet driver every Windows carries and the
// driver of 32-bit Office, which the 64-bit KM_Backup cannot load. KM_Backup drives it over
// standard input and output (HelperProtocol.h) with the create, open, close and release steps of
// OdbcSession.

#include "HelperProtocol.h"
#include "OdbcSession.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

bool send(const HelperProtocol::Message& message)
{
    const std::string line = HelperProtocol::encode(message);
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
           std::fflush(stdout) == 0;
}

HelperProtocol::Message reply(const OdbcOutcome& outcome)
{
    if (outcome.ok)
        return {"ok", {}};
    return {"failed", {std::to_string(outcome.number), outcome.state, outcome.description}};
}

// False at the end of the input or when it is no message of the protocol; clean tells whether
// the input ended between two messages.
bool receive(HelperProtocol::Decoder& decoder, HelperProtocol::Message& message, bool& clean)
{
    clean = true;
    for (;;) {
        const int c = std::getc(stdin);
        if (c == EOF)
            return false;
        clean = false;
        const char byte = char(c);
        std::size_t used = 0;
        switch (decoder.feed(std::string_view(&byte, 1), message, used)) {
        case HelperProtocol::Parse::Complete:
            clean = true;
            return true;
        case HelperProtocol::Parse::Malformed:
            return false;
        case HelperProtocol::Parse::Incomplete:
            break;
        }
    }
}

// Ends the process at once, whatever the driver is doing on the other thread.
[[noreturn]] void endNow(int code)
{
    std::fflush(stdout);
#ifdef _WIN32
    // Not ExitProcess: that waits for the loader lock, which a hanging driver may hold.
    TerminateProcess(GetCurrentProcess(), UINT(code));
#endif
    std::_Exit(code);
}

// The requests as the reading thread takes them from the pipe, one at a time. The input is read
// all the time, also while a driver works on a request: its end means that KM_Backup closed the
// pipe or died, and a helper whose driver hangs must not outlive the program.
class Requests {
public:
    void readAll()
    {
        HelperProtocol::Decoder decoder;
        HelperProtocol::Message message;
        bool clean = true;
        while (receive(decoder, message, clean)) {
            std::lock_guard lock(m_mutex);
            // One request at a time: a second before the answer to the first is no KM_Backup.
            if (m_pending || m_busy)
                endNow(2);
            m_pending = std::move(message);
            message = HelperProtocol::Message();
            m_changed.notify_one();
        }
        std::lock_guard lock(m_mutex);
        if (m_busy)
            endNow(3);
        m_ended = true;
        m_clean = clean && !m_pending;
        m_changed.notify_one();
    }

    // The next request, or none once the input has ended.
    std::optional<HelperProtocol::Message> next()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_pending || m_ended; });
        if (!m_pending)
            return std::nullopt;
        std::optional<HelperProtocol::Message> request = std::move(m_pending);
        m_pending.reset();
        m_busy = true;
        return request;
    }

    void done()
    {
        std::lock_guard lock(m_mutex);
        m_busy = false;
    }

    bool endedCleanly()
    {
        std::lock_guard lock(m_mutex);
        return m_clean;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<HelperProtocol::Message> m_pending;
    bool m_busy = false;
    bool m_ended = false;
    bool m_clean = true;
};

} // namespace

int main()
{
#ifdef _WIN32
    // Counted fields must arrive byte for byte: no CR LF translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    // Unbuffered, so the connection text leaves no copy in a stdio buffer.
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    if (!send({std::string(HelperProtocol::kHelloWord), {std::string(HelperProtocol::kVersion)}}))
        return 1;
    Requests requests;
    std::thread reader([&requests] { requests.readAll(); });

    OdbcSession session;
    while (std::optional<HelperProtocol::Message> request = requests.next()) {
        OdbcOutcome outcome;
        if (request->word == "create" && request->fields.empty())
            outcome = session.create();
        else if (request->word == "open" && request->fields.size() == 1)
            outcome = session.open(request->fields[0]);
        else if (request->word == "close" && request->fields.empty())
            outcome = session.close();
        else if (request->word == "release" && request->fields.empty())
            outcome = session.release();
        else
            endNow(2);
        for (std::string& field : request->fields)
            HelperProtocol::wipe(field);
        requests.done();
        if (!send(reply(outcome)))
            endNow(1);
    }
    reader.join();
    return requests.endedCleanly() ? 0 : 2;
}
