/*
 * Runs the password stores and the command line against the Windows Credential Manager, checking
 * results both through the program's own store class and through direct wincred calls. Because one
 * side often writes what the other reads, an encoding error that the store made alike in both
 * directions would still show. The first two tests share one entry and the command-line test uses
 * the program's own keys, so each ends by clearing what it wrote. initTestCase skips the whole run
 * unless the environment marks the credentials as private.
 */
#include "archive/BackupFileCheck.h"
#include "commandline/CommandLine.h"
#include "commandline/Console.h"
#include "core/Clock.h"
#include "credentials/KeychainMailPasswordStore.h"
#include "credentials/KeychainPasswordStore.h"
#include "credentials/PasswordOptions.h"

#include <QTest>

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <wincred.h>

namespace {

const QString kTestKey = QStringLiteral("KM_Backup/RoundTripTest");

// What another program sees in the Credential Manager under the key as target name: the
// password as UTF-8, or "<none>".
QString readByCredRead(const QString& key)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(reinterpret_cast<LPCWSTR>(key.utf16()), CRED_TYPE_GENERIC, 0, &credential))
        return GetLastError() == ERROR_NOT_FOUND ? QStringLiteral("<none>")
                                                 : QStringLiteral("<CredReadW failed>");
    // The blob has a length but no terminator, so the size must be passed. fromUtf8 copies the
    // bytes, which has to happen before CredFree releases them.
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(credential->CredentialBlob),
                                           qsizetype(credential->CredentialBlobSize));
    CredFree(credential);
    return text;
}

// Changes the entry behind the program's back, as the Credential Manager's own window would.
bool writtenByCredWrite(const QString& key, const QString& password)
{
    // The structure takes plain pointers into blob and target, so both must stay alive and
    // unchanged until CredWriteW returns.
    QByteArray blob = password.toUtf8();
    std::wstring target = key.toStdWString();
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    // Counts bytes, not characters: "spätery" has 7 characters but 8 bytes in UTF-8.
    credential.CredentialBlobSize = DWORD(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    // CredWriteW replaces an entry with the same target and type, so a second call changes the
    // password without deleting first.
    return CredWriteW(&credential, 0);
}

// Empty for success, so a failing comparison shows the German message.
QString failureText(const MaybeFailure& failure)
{
    return failure ? failure->message() : QString();
}

} // namespace

class TestCredentialManager : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void storeReadOverwriteClear();
    void passwordChangedWhileRunningIsReadNextTime();
    void commandLineSetsAndClearsTheProgramsEntry_data();
    void commandLineSetsAndClearsTheProgramsEntry();
};

void TestCredentialManager::initTestCase()
{
    // Never against the user's own Credential Manager.
    if (qgetenv("KMB_PRIVATE_CREDENTIALS") != "1")
        QSKIP("Runs only in a Wine prefix of its own (scripts/test-windows), never against the "
              "user's Credential Manager");
}

void TestCredentialManager::storeReadOverwriteClear()
{
    KeychainPasswordStore store(kTestKey);
    // Blanks at both ends, punctuation and an umlaut: trimming, splitting or a wrong encoding
    // would each change the value.
    const QString first = QStringLiteral(" a b;{c}}ä ");

    QCOMPARE(failureText(store.storePassword(first)), QString());
    QCOMPARE(store.databasePassword(), first);
    QCOMPARE(readByCredRead(kTestKey), first);

    QCOMPARE(failureText(store.storePassword(QStringLiteral("zweitesx"))), QString());
    QCOMPARE(store.databasePassword(), QStringLiteral("zweitesx"));
    QCOMPARE(readByCredRead(kTestKey), QStringLiteral("zweitesx"));

    QCOMPARE(failureText(store.clearPassword()), QString());
    QCOMPARE(store.databasePassword(), QString());
    // databasePassword gives an empty string when there is no entry; only the lookup tells the
    // reason. The failure is verified before it is dereferenced.
    const KeychainPasswordStore::Lookup lookup = store.lookUpPassword();
    QVERIFY(lookup.failure);
    QCOMPARE(lookup.failure->number, CredentialError::NotFound);
    QCOMPARE(readByCredRead(kTestKey), QStringLiteral("<none>"));
    // Clearing what is not there is no failure.
    QCOMPARE(failureText(store.clearPassword()), QString());
}

void TestCredentialManager::passwordChangedWhileRunningIsReadNextTime()
{
    KeychainPasswordStore store(kTestKey);
    // Relies on the entry being absent at the start, which the preceding test ensures by clearing
    // the same key.
    QCOMPARE(store.databasePassword(), QString());

    // One store object lives through both outside writes, so a password remembered from an earlier
    // read would fail the comparisons.
    QVERIFY(writtenByCredWrite(kTestKey, QStringLiteral("spätery")));
    QCOMPARE(store.databasePassword(), QStringLiteral("spätery"));
    QVERIFY(writtenByCredWrite(kTestKey, QStringLiteral("nochmalx")));
    QCOMPARE(store.databasePassword(), QStringLiteral("nochmalx"));

    QCOMPARE(failureText(store.clearPassword()), QString());
    QCOMPARE(readByCredRead(kTestKey), QStringLiteral("<none>"));
}

void TestCredentialManager::commandLineSetsAndClearsTheProgramsEntry_data()
{
    addPasswordOptionRows();
}

void TestCredentialManager::commandLineSetsAndClearsTheProgramsEntry()
{
    QFETCH(QString, setOption);
    QFETCH(QString, clearOption);
    QFETCH(QString, key);
    int fds[2];
    // Binary mode passes CR LF through as written; text mode would turn the LF into another CR LF.
    // The short line fits into the 4096 bytes, so it can be written before anything reads.
    QCOMPARE(_pipe(fds, 4096, _O_BINARY), 0);
    // A redirected input is in the ANSI code page, with CR LF from a Windows editor.
    const QByteArray typed = QStringLiteral("Kennwört;x\r\n").toLocal8Bit();
    QCOMPARE(_write(fds[1], typed.constData(), unsigned(typed.size())), int(typed.size()));
    // With the write end closed, the reader meets the end of input after this one line instead of
    // waiting for more.
    _close(fds[1]);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    QVERIFY(out && err);
    SystemConsole console(fds[0], out.get(), err.get());
    // Built without a key, so the database password row passes only if the default entry is the
    // one under kKey.
    KeychainPasswordStore programsStore;
    KeychainMailPasswordStore mailStore;
    SystemClock clock;
    BackupFileCheck fileCheck;
    CommandPorts ports{console, QString(), clock, fileCheck, programsStore, mailStore.store()};

    QCOMPARE(runCommandLine({setOption}, ports),
             CommandLineStatus::Success);
    _close(fds[0]);
    // A newly built store reads the entry, and the expected text lacks CR LF: the line end must
    // not become part of the password.
    QCOMPARE(KeychainPasswordStore(key).databasePassword(), QStringLiteral("Kennwört;x"));
    QCOMPARE(readByCredRead(key), QStringLiteral("Kennwört;x"));

    QCOMPARE(runCommandLine({clearOption}, ports),
             CommandLineStatus::Success);
    QCOMPARE(KeychainPasswordStore(key).databasePassword(), QString());
    QCOMPARE(readByCredRead(key), QStringLiteral("<none>"));
}

QTEST_GUILESS_MAIN(TestCredentialManager)
#include "TestCredentialManager.moc"
