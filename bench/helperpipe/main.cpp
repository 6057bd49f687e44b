// The largest message the pipe allows (eight fields of 1 MiB) arriving in 4 KiB reads:
//   helper_pipe_decoder_ms     the decoder, fed each read as it comes
//   helper_pipe_redecode_ms    baseline: the whole buffer decoded again after each read
//   helper_pipe_ratio          decoder / baseline
#include "odbc32/HelperProtocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::size_t kRead = 4096;

double milliseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

} // namespace

int main()
{
    HelperProtocol::Message big{"open", {}};
    for (std::size_t i = 0; i < HelperProtocol::kMaxFields; ++i)
        big.fields.emplace_back(HelperProtocol::kMaxFieldBytes, char('a' + i));
    const std::string stream = HelperProtocol::encode(big);

    auto start = std::chrono::steady_clock::now();
    HelperProtocol::Decoder decoder;
    HelperProtocol::Message message;
    std::size_t used = 0;
    HelperProtocol::Parse parse = HelperProtocol::Parse::Incomplete;
    for (std::size_t at = 0; at < stream.size(); at += kRead)
        parse = decoder.feed(std::string_view(stream).substr(at, kRead), message, used);
    const double incremental = milliseconds(std::chrono::steady_clock::now() - start);
    if (parse != HelperProtocol::Parse::Complete || message.fields != big.fields)
        return EXIT_FAILURE;

    start = std::chrono::steady_clock::now();
    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
        buffer.append(stream, at, kRead);
        parse = HelperProtocol::decode(buffer, message, used);
    }
    const double again = milliseconds(std::chrono::steady_clock::now() - start);
    if (parse != HelperProtocol::Parse::Complete || message.fields != big.fields)
        return EXIT_FAILURE;

    std::printf("helper_pipe_decoder_ms: %.1f\n", incremental);
    std::printf("helper_pipe_redecode_ms: %.1f\n", again);
    std::printf("helper_pipe_ratio: %.4f\n", incremental / again);
    return EXIT_SUCCESS;
}
