#pragma once

#include <QString>

#include <cstdio>
#include <optional>

// The terminal as the command line needs it.
class ConsolePort {
public:
    virtual ~ConsolePort() = default;
    // A secret the user types: after `prompt` and without echo when the input is a terminal,
    // otherwise the first line of the input. The line end is not part of it; std::nullopt when
    // the input ends before anything was read.
    virtual std::optional<QString> readSecretLine(const QString& prompt) = 0;
    virtual void writeOut(const QString& text) = 0;
    virtual void writeError(const QString& text) = 0;
};

// The process's own terminal or redirected streams.
class SystemConsole final : public ConsolePort {
public:
    // `inputFd` is a file descriptor (a CRT descriptor on Windows); the prompt goes to `error`
    // so that it reaches the user also when the output is redirected.
    explicit SystemConsole(int inputFd = 0, std::FILE* output = stdout, std::FILE* error = stderr);

    std::optional<QString> readSecretLine(const QString& prompt) override;
    void writeOut(const QString& text) override;
    void writeError(const QString& text) override;

private:
    int m_inputFd;
    std::FILE* m_output;
    std::FILE* m_error;
};
