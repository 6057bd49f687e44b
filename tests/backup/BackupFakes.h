#pragma once

#include "backup/DatabaseConnections.h"
#include "backup/DatabaseFileCheck.h"
#include "backup/LastBackupField.h"
#include "backup/PasswordSource.h"
#include "core/Clock.h"

#include <QStringList>

#include <functional>

// Follows a script of calls such as {"create", "open!Treiberfehler", "close", "release"}: each
// call takes the next entry, and an entry with "!" fails with the text after it. Records the
// calls it got and the texts it was opened with.
class ScriptedConnections final : public DatabaseConnections {
public:
    static constexpr qint32 kNumber = -2147467259;

    explicit ScriptedConnections(QStringList script = {}) : m_script(std::move(script)) {}

    MaybeFailure create() override { return next(QStringLiteral("create")); }
    MaybeFailure open(const QString& connectionText) override
    {
        openedWith.append(connectionText);
        if (onOpen) {
            calls.append(QStringLiteral("open"));
            return onOpen(connectionText);
        }
        return next(QStringLiteral("open"));
    }
    MaybeFailure close() override { return next(QStringLiteral("close")); }
    MaybeFailure release() override { return next(QStringLiteral("release")); }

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
        const qsizetype bang = entry.indexOf(QLatin1Char('!'));
        if (bang < 0)
            return std::nullopt;
        return Failure{kNumber, entry.mid(bang + 1)};
    }

    QStringList m_script;
    qsizetype m_position = 0;
};

// Takes every file for a whole database unless given a failure; records what it was asked.
class FakeFileCheck final : public DatabaseFileCheck {
public:
    MaybeFailure checkFile(const QString& path) override
    {
        checkedFiles.append(path);
        return fileFailure;
    }
    MaybeFailure checkOpenFile(qintptr) override
    {
        ++checkedCopies;
        return copyFailure;
    }

    QStringList checkedFiles;
    int checkedCopies = 0;
    MaybeFailure fileFailure;
    MaybeFailure copyFailure;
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
        return password;
    }
    QString password;
    int reads = 0;
};

class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime now) : current(std::move(now)) {}
    QDateTime now() const override { return current; }
    QDateTime current;
};
