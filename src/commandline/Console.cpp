/*
 * Reads a secret line and writes text for the command line, with one set of helpers for Windows
 * and one for POSIX behind SystemConsole. readSecretLine first tests whether its input is a
 * terminal: if so it prompts on the error stream and reads with echo off, otherwise it reads bytes
 * up to the first newline without prompting. On POSIX the saved terminal settings are namespace
 * variables shared by EchoOff and its signal handler, so only one EchoOff may exist at a time.
 */
#include "commandline/Console.h"

#include <QByteArray>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace {

// Overwrites what held a secret before the memory goes back to the allocator.
void wipe(QByteArray& bytes)
{
    // volatile keeps the compiler from dropping writes to memory that is about to be released.
    // data() detaches a shared array, so the caller must hold the only copy.
    volatile char* data = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        data[i] = 0;
    bytes.clear();
}

void stripLineEnd(QByteArray& line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
}

#ifdef _WIN32

HANDLE handleOf(int fd)
{
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

bool isConsole(HANDLE handle)
{
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

void writeText(std::FILE* stream, const QString& text)
{
    // Text still buffered in the stream has to come out before the console write below, which
    // bypasses that buffer.
    std::fflush(stream);
    const HANDLE handle = handleOf(_fileno(stream));
    if (isConsole(handle)) {
        // The console code page is not the ANSI one; wide output keeps the umlauts.
        DWORD written = 0;
        WriteConsoleW(handle, reinterpret_cast<const wchar_t*>(text.utf16()),
                      static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

// One line from a pipe or file, byte by byte so that nothing after it is consumed.
std::optional<QByteArray> readByteLine(HANDLE handle)
{
    QByteArray line;
    line.reserve(256); // fewer reallocations that would leave copies of the secret behind
    bool readAnything = false;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        // A pipe whose writer has closed makes ReadFile fail, a file at its end gives 0 bytes;
        // both end the line.
        if (!ReadFile(handle, &c, 1, &got, nullptr) || got == 0)
            break;
        readAnything = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (!readAnything)
        return std::nullopt;
    return line;
}

std::optional<QString> readConsoleLineWithoutEcho(HANDLE handle)
{
    DWORD oldMode = 0;
    GetConsoleMode(handle, &oldMode);
    SetConsoleMode(handle, (oldMode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT
                               | ENABLE_PROCESSED_INPUT);
    QString line;
    bool readAnything = false;
    for (;;) {
        wchar_t c = 0;
        DWORD got = 0;
        if (!ReadConsoleW(handle, &c, 1, &got, nullptr) || got == 0)
            break;
        readAnything = true;
        if (c == L'\n')
            break;
        // Each wchar_t is one UTF-16 unit, so a character outside the BMP arrives in two rounds
        // and is joined in the QString.
        line.append(QChar(c));
    }
    SetConsoleMode(handle, oldMode);
    // Enter alone arrives as CR LF and gives an empty string, not std::nullopt.
    if (!readAnything)
        return std::nullopt;
    while (line.endsWith(QLatin1Char('\r')))
        line.chop(1);
    return line;
}

#else

void writeText(std::FILE* stream, const QString& text)
{
    QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// "abc" without a newline still returns abc, a lone newline returns an empty array, and only an
// end or error before the first byte returns std::nullopt.
std::optional<QByteArray> readByteLine(int fd)
{
    QByteArray line;
    line.reserve(256); // fewer reallocations that would leave copies of the secret behind
    bool readAnything = false;
    for (;;) {
        char c = 0;
        const ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        readAnything = true;
        if (c == '\n')
            break;
        line.append(c);
    }
    if (!readAnything)
        return std::nullopt;
    return line;
}

// Ctrl+C while echo is off must not leave the user's terminal blind.
int echoFd = -1;
struct termios echoingSettings;
struct sigaction previousInt;
struct sigaction previousTerm;
struct sigaction previousHup;

// Puts the echo back, then lets the signal end the process by its default action, so that the
// parent sees a death by signal; the raised signal stays blocked until this handler returns.
extern "C" void restoreEchoAndDie(int signalNumber)
{
    tcsetattr(echoFd, TCSAFLUSH, &echoingSettings);
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

class EchoOff {
public:
    explicit EchoOff(int fd)
    {
        if (tcgetattr(fd, &echoingSettings) != 0)
            return;
        // The handlers go in after the descriptor and settings they read are set, and before echo
        // goes off, so that no signal finds it off without them.
        echoFd = fd;
        struct sigaction restore = {};
        restore.sa_handler = restoreEchoAndDie;
        sigemptyset(&restore.sa_mask);
        sigaction(SIGINT, &restore, &previousInt);
        sigaction(SIGTERM, &restore, &previousTerm);
        sigaction(SIGHUP, &restore, &previousHup);
        struct termios silent = echoingSettings;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // ECHONL still shows the newline of Enter, which the Windows branch has to write itself.
        silent.c_lflag |= ICANON | ECHONL;
        m_active = tcsetattr(fd, TCSAFLUSH, &silent) == 0;
    }
    ~EchoOff()
    {
        // Still -1 when tcgetattr failed: no handler was installed, so there is nothing to undo.
        if (echoFd < 0)
            return;
        if (m_active)
            tcsetattr(echoFd, TCSAFLUSH, &echoingSettings);
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
        sigaction(SIGHUP, &previousHup, nullptr);
        echoFd = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_active = false;
};

#endif

} // namespace

SystemConsole::SystemConsole(int inputFd, std::FILE* output, std::FILE* error)
    : m_inputFd(inputFd)
    , m_output(output)
    , m_error(error)
{
}

std::optional<QString> SystemConsole::readSecretLine(const QString& prompt)
{
#ifdef _WIN32
    const HANDLE input = handleOf(m_inputFd);
    if (isConsole(input)) {
        writeText(m_error, prompt);
        std::optional<QString> line = readConsoleLineWithoutEcho(input);
        writeText(m_error, QStringLiteral("\n"));
        return line;
    }
    std::optional<QByteArray> bytes = readByteLine(input);
#else
    std::optional<QByteArray> bytes;
    if (isatty(m_inputFd)) {
        writeText(m_error, prompt);
        EchoOff echoOff(m_inputFd);
        bytes = readByteLine(m_inputFd);
    } else {
        bytes = readByteLine(m_inputFd);
    }
#endif
    if (!bytes)
        return std::nullopt;
    stripLineEnd(*bytes);
    QString line = QString::fromLocal8Bit(*bytes);
    wipe(*bytes);
    return line;
}

void SystemConsole::writeOut(const QString& text)
{
    writeText(m_output, text);
}

void SystemConsole::writeError(const QString& text)
{
    writeText(m_error, text);
}
