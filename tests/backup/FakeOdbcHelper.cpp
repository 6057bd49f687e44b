// Stands in for an ODBC helper in the tests of the pipe: greets, answers create, and then
// behaves as KMB_FAKE_HELPER says:
//   echo      answers each open with "failed", the number of its arguments plus 1000, the state
//             from KMB_FAKE_STATE and, as its text, the connection text it received
//   nodriver  answers each open as a driver manager without the driver named (IM002)
//   killed    is killed while it handles open
//   half      dies in the middle of its answer to open
//   stalls    never answers open
//   garbage   answers open with a line that is no message
//   stranger  greets as some other program
//   mute      never greets
#include "odbc32/HelperProtocol.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void send(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void stall()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void killSelf()
{
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

} // namespace

int main(int argc, char**)
{
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const char* modeVariable = std::getenv("KMB_FAKE_HELPER");
    const std::string mode = modeVariable ? modeVariable : "";
    const char* stateVariable = std::getenv("KMB_FAKE_STATE");
    const std::string state = stateVariable ? stateVariable : "HY000";

    if (mode == "mute")
        stall();
    if (mode == "stranger")
        send(HelperProtocol::encode({"SomeOtherProgram", {"7"}}));
    else
        send(HelperProtocol::encode(
            {std::string(HelperProtocol::kHelloWord), {std::string(HelperProtocol::kVersion)}}));

    std::string buffer;
    for (int c = std::getc(stdin); c != EOF; c = std::getc(stdin)) {
        buffer += char(c);
        HelperProtocol::Message request;
        std::size_t used = 0;
        if (c != '\n' ||
            HelperProtocol::decode(buffer, request, used) != HelperProtocol::Parse::Complete)
            continue;
        buffer.clear();
        if (request.word != "open") {
            send(HelperProtocol::encode({"ok", {}}));
            continue;
        }
        if (mode == "killed")
            killSelf();
        if (mode == "stalls")
            stall();
        if (mode == "garbage") {
            send("Guten Tag\n");
            continue;
        }
        if (mode == "half") {
            const std::string answer = HelperProtocol::encode(
                {"failed", {"-2147467259", "HY000", "Die Datenbank konnte nicht geöffnet werden"}});
            send(answer.substr(0, answer.size() / 2));
            killSelf();
        }
        if (mode == "nodriver") {
            send(HelperProtocol::encode(
                {"failed", {"-2147467259", "IM002", "Data source name not found"}}));
            continue;
        }
        send(HelperProtocol::encode(
            {"failed", {std::to_string(1000 + argc - 1), state, request.fields.at(0)}}));
    }
    return 0;
}
