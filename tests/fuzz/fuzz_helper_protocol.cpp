// The pipe between the program and its ODBC helpers, read as a hostile peer might write it.
// Whatever the bytes and however they are cut, the decoder gives the same messages, and each
// message it accepts is exactly what the encoder writes for it: nothing else passes.
#include "odbc32/HelperProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace HelperProtocol;

struct Reading {
    std::vector<Message> messages;
    std::size_t completeBytes = 0; // up to the end of the last complete message
    Parse end = Parse::Incomplete;
};

Reading readAll(std::string_view input, std::size_t piece)
{
    Reading reading;
    Decoder decoder;
    std::size_t at = 0;
    while (at < input.size() && reading.end != Parse::Malformed) {
        std::string_view rest = input.substr(at, piece);
        at += rest.size();
        while (!rest.empty()) {
            Message message;
            std::size_t used = 0;
            reading.end = decoder.feed(rest, message, used);
            if (reading.end == Parse::Malformed)
                break;
            if (used > rest.size() || (reading.end == Parse::Incomplete && used != rest.size()))
                std::abort();
            if (reading.end == Parse::Complete) {
                reading.messages.push_back(std::move(message));
                reading.completeBytes = at - rest.size() + used;
            }
            rest.remove_prefix(used);
        }
    }
    return reading;
}

bool same(const Message& a, const Message& b)
{
    return a.word == b.word && a.fields == b.fields;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Reading whole = readAll(input, input.size() + 1);
    const Reading cut = readAll(input, 1 + (size ? data[size / 2] % 7 : 0));

    if (whole.messages.size() != cut.messages.size() || whole.end != cut.end ||
        whole.completeBytes != cut.completeBytes)
        std::abort();
    std::string encoded;
    for (std::size_t i = 0; i < whole.messages.size(); ++i) {
        if (!same(whole.messages[i], cut.messages[i]))
            std::abort();
        encoded += encode(whole.messages[i]);
    }
    if (encoded != input.substr(0, whole.completeBytes))
        std::abort();

    // The one-message reading agrees with the first message of the stream.
    Message first;
    std::size_t used = 0;
    const Parse parse = decode(input, first, used);
    if ((parse == Parse::Complete) != !whole.messages.empty())
        std::abort();
    if (parse == Parse::Complete && (!same(first, whole.messages.front()) ||
                                     used != encode(first).size()))
        std::abort();
    return 0;
}
