#pragma once

#include "backup/DatabaseConnections.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/LastBackupField.h"
#include "backup/PasswordSource.h"
#include "core/Clock.h"

#include <QStringList>

#include <functional>

// Follows a script of calls such as {"create", "open!Treiberfehler", "close", "release"}: each
// call takes the next entry, an entry with "!" fails with the text after it, and "open~" is an
// open whose driver gave no answer within a minute. Records the calls it got and the texts it
// was opened with.
class ScriptedConnections final : public DatabaseConnections {
public:
    static constexpr qint32 kNumber = -2147467259;

    explicit ScriptedConnections(QStringList script = {}) : m_script(std::move(script)) {}

    MaybeFailure create() override { return next(QStringLiteral("create")); }
    MaybeFailure open(const QString& connectionText) override
    {
        openedWith.append(connectionText);
        m_unanswered = false;
        if (onOpen) {
            calls.append(QStringLiteral("open"));
            return onOpen(connectionText);
        }
        return next(QStringLiteral("open"));
    }
    MaybeFailure close() override { return next(QStringLiteral("close")); }
    MaybeFailure release() override { return next(QStringLiteral("release")); }
    std::optional<std::chrono::milliseconds> openUnansweredAfter() const override
    {
        if (!m_unanswered)
            return std::nullopt;
        return std::chrono::minutes(1);
    }

    QStringList calls;
    QStringList openedWith;
    // Replaces the script for open when set.
    std::function<MaybeFailure(const QString&)> onOpen;

private:
    MaybeFailure next(const QString& operation)
    {
        calls.append(operation);
        if (onOpen)
            return std::nullopt;
        const QString entry = m_script.value(m_position++);
        if (entry == operation + QLatin1Char('~')) {
            m_unanswered = true;
            return Failure{kNumber, QStringLiteral("keine Antwort")};
        }
        const qsizetype bang = entry.indexOf(QLatin1Char('!'));
        if (bang < 0)
            return std::nullopt;
        return Failure{kNumber, entry.mid(bang + 1)};
    }

    QStringList m_script;
    qsizetype m_position = 0;
    bool m_unanswered = false;
};

// Takes every file for a whole database unless given a failure; records what it was asked.
// The hooks run inside the check of the database and of a copy, where the job waits for it.
class FakeFileCheck final : public DatabaseFileCheck {
public:
    MaybeFailure checkFile(const QString& path) override
    {
        checkedFiles.append(path);
        if (whileCheckingFile)
            whileCheckingFile();
        return fileFailure;
    }
    MaybeFailure checkOpenFile(qintptr) override
    {
        ++checkedCopies;
        if (whileCheckingCopy)
            whileCheckingCopy();
        return copyFailure;
    }

    QStringList checkedFiles;
    int checkedCopies = 0;
    MaybeFailure fileFailure;
    MaybeFailure copyFailure;
    std::function<void()> whileCheckingFile;
    std::function<void()> whileCheckingCopy;
};

class RecordingLastBackupField final : public LastBackupField {
public:
    void setLastBackupName(const QString& text) override { texts.append(text); }
    QStringList texts;
};

class FakePasswordSource final : public PasswordSource {
public:
    explicit FakePasswordSource(QString password) : password(std::move(password)) {}
    QString databasePassword() override
    {
        ++reads;
        if (whileLookingUp)
            whileLookingUp();
        return password;
    }
    QString password;
    int reads = 0;
    std::function<void()> whileLookingUp;
};

class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime now) : current(std::move(now)) {}
    QDateTime now() const override { return current; }
    QDateTime current;
};
