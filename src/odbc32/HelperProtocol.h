#pragma once

// The pipe between KM_Backup and its ODBC helpers, KM_Backup_odbc and the 32-bit
// KM_Backup_odbc32, in which every test-open of the database runs. Plain C++, so the helpers
// need no Qt.
//
// Every message is one line: a word, then fields, each written " <byte count>:<bytes>", then
// "\n". Counted fields carry any text, line breaks and braces included, with nothing to escape.
// Texts are UTF-8; numbers are decimal text.
//
//   helper, once started:  KM_Backup_odbc <protocol version>
//   program:               create | open <connection text> | close | release
//   helper, to each:       ok | failed <number> <SQLSTATE> <description>
//
// The connection text, password included, travels only here, never on a command line or in the
// environment. The helper ends when its input ends, at once also while a driver works: so it
// never outlives the program.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace HelperProtocol {

inline constexpr std::string_view kHelloWord = "KM_Backup_odbc";
inline constexpr std::string_view kVersion = "2";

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

// Overwrites a text that held the password before letting it go.
inline void wipe(std::string& text)
{
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i)
        bytes[i] = '\0';
    text.clear();
}

// Reads messages from bytes as they arrive, looking at each byte once however the bytes are cut.
// A length is written as the encoder writes it: decimal, without leading zeros, at most
// kMaxFieldBytes, so a peer cannot keep a field's length open with digits that add nothing.
class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { reset(); }

    // Takes bytes from the start of input. Complete: message holds the next message, and used
    // says how many bytes of input it took; the rest begins the next one. Incomplete: all of input
    // was taken, and more is needed. Malformed: the peer speaks another language; so it stays.
    Parse feed(std::string_view input, Message& message, std::size_t& used)
    {
        used = 0;
        while (used < input.size()) {
            if (m_stage == Stage::Malformed)
                return Parse::Malformed;
            if (m_stage == Stage::Field) {
                const std::size_t take = std::min(m_left, input.size() - used);
                m_message.fields.back().append(input.substr(used, take));
                used += take;
                m_left -= take;
                if (m_left == 0)
                    m_stage = Stage::AfterField;
                continue;
            }
            const char c = input[used++];
            if (c == '\n' && (m_stage == Stage::AfterField ||
                              (m_stage == Stage::Word && !m_message.word.empty()))) {
                message = std::move(m_message);
                m_message = Message();
                m_stage = Stage::Word;
                return Parse::Complete;
            }
            if (!take(c)) {
                m_stage = Stage::Malformed;
                return Parse::Malformed;
            }
        }
        return m_stage == Stage::Malformed ? Parse::Malformed : Parse::Incomplete;
    }

    // Forgets a message begun, wiping what it held.
    void reset()
    {
        for (std::string& field : m_message.fields)
            wipe(field);
        m_message = Message();
        m_stage = Stage::Word;
    }

private:
    enum class Stage { Word, Length, Field, AfterField, Malformed };

    // One byte outside a field's bytes and other than a message's end.
    bool take(char c)
    {
        switch (m_stage) {
        case Stage::Word:
            if (c == ' ') {
                m_stage = Stage::Length;
                m_digits = 0;
                m_left = 0;
                return !m_message.word.empty();
            }
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_') ||
                m_message.word.size() >= kMaxWordBytes)
                return false;
            m_message.word += c;
            return true;
        case Stage::Length:
            if (c >= '0' && c <= '9') {
                // "0" is a length, "05" is not: the encoder never writes a leading zero.
                if (m_digits == 1 && m_left == 0)
                    return false;
                m_left = m_left * 10 + std::size_t(c - '0');
                ++m_digits;
                return m_left <= kMaxFieldBytes;
            }
            if (c != ':' || m_digits == 0 || m_message.fields.size() == kMaxFields)
                return false;
            m_message.fields.emplace_back();
            // Room for the whole field at once, so no shorter copy of a password is left behind.
            m_message.fields.back().reserve(m_left);
            m_stage = m_left == 0 ? Stage::AfterField : Stage::Field;
            return true;
        case Stage::AfterField:
            if (c != ' ')
                return false;
            m_stage = Stage::Length;
            m_digits = 0;
            m_left = 0;
            return true;
        case Stage::Field:
        case Stage::Malformed:
            break;
        }
        return false;
    }

    Stage m_stage = Stage::Word;
    Message m_message;
    std::size_t m_left = 0;   // while reading a length: its value; in a field: bytes to come
    std::size_t m_digits = 0; // digits of the length read so far
};

// Reads one message from the start of buffer; on Complete, used says how many bytes it took.
inline Parse decode(std::string_view buffer, Message& message, std::size_t& used)
{
    Decoder decoder;
    message = Message();
    std::size_t taken = 0;
    const Parse parse = decoder.feed(buffer, message, taken);
    if (parse == Parse::Complete)
        used = taken;
    return parse;
}

} // namespace HelperProtocol
