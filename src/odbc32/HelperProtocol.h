#pragma once

// The pipe between KM_Backup and KM_Backup_odbc32, the small 32-bit helper that reaches the
// 32-bit Access drivers a 64-bit program cannot load. Plain C++, so the helper needs no Qt.
//
// Every message is one line: a word, then fields, each written " <byte count>:<bytes>", then
// "\n". Counted fields carry any text, line breaks and braces included, with nothing to escape.
// Texts are UTF-8; numbers are decimal text.
//
//   helper, once started:  KM_Backup_odbc32 <protocol version>
//   program:               create | open <connection text> | close | release
//   helper, to each:       ok | failed <number> <SQLSTATE> <description>
//
// The connection text, password included, travels only here, never on a command line. The
// helper ends when its input ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace HelperProtocol {

inline constexpr std::string_view kHelloWord = "KM_Backup_odbc32";
inline constexpr std::string_view kVersion = "1";

// A connection text or a driver's message is far below this; more means the peer is no helper.
inline constexpr std::size_t kMaxFieldBytes = 1 << 20;
inline constexpr std::size_t kMaxFields = 8;
inline constexpr std::size_t kMaxWordBytes = 32;

struct Message {
    std::string word;
    std::vector<std::string> fields;
};

inline std::string encode(const Message& message)
{
    std::string line = message.word;
    for (const std::string& field : message.fields) {
        line += ' ';
        line += std::to_string(field.size());
        line += ':';
        line += field;
    }
    line += '\n';
    return line;
}

enum class Parse { Complete, Incomplete, Malformed };

// Reads one message from the start of buffer; on Complete, used says how many bytes it took.
inline Parse decode(std::string_view buffer, Message& message, std::size_t& used)
{
    message = Message();
    std::size_t at = 0;
    while (at < buffer.size() && buffer[at] != ' ' && buffer[at] != '\n') {
        const char c = buffer[at];
        const bool wordCharacter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '_';
        if (!wordCharacter || at >= kMaxWordBytes)
            return Parse::Malformed;
        ++at;
    }
    if (at == buffer.size())
        return Parse::Incomplete;
    if (at == 0)
        return Parse::Malformed;
    message.word.assign(buffer.substr(0, at));
    while (buffer[at] == ' ') {
        ++at;
        std::size_t length = 0;
        std::size_t digits = 0;
        while (at < buffer.size() && buffer[at] >= '0' && buffer[at] <= '9') {
            length = length * 10 + std::size_t(buffer[at] - '0');
            if (length > kMaxFieldBytes)
                return Parse::Malformed;
            ++at;
            ++digits;
        }
        if (at == buffer.size())
            return Parse::Incomplete;
        if (digits == 0 || buffer[at] != ':' || message.fields.size() == kMaxFields)
            return Parse::Malformed;
        ++at;
        if (buffer.size() - at < length)
            return Parse::Incomplete;
        message.fields.emplace_back(buffer.substr(at, length));
        at += length;
        if (at == buffer.size())
            return Parse::Incomplete;
    }
    if (buffer[at] != '\n')
        return Parse::Malformed;
    used = at + 1;
    return Parse::Complete;
}

// Overwrites a text that held the password before letting it go.
inline void wipe(std::string& text)
{
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[i] = '\0';
    text.clear();
}

} // namespace HelperProtocol
