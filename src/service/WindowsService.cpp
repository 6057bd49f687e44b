/*
 * Lets the program run as a Windows service, and registers or removes that service. In a service
 * run three threads work together: the main thread runs the program, a second sits in
 * StartServiceCtrlDispatcherW, and serviceMain() waits on a third. Two events tie them:
 * serviceStarted lets the main thread go on, programEnded lets serviceMain() report the end. State
 * changes go to the manager through report(), one at a time under statusLock. install() and
 * remove() stand apart from this and talk to the manager from a console. Elsewhere than Windows,
 * the program is called directly and both commands refuse.
 */
#include "service/WindowsService.h"

#include "core/SystemError.h"
#include "service/StopRequest.h"

#ifdef _WIN32

#include <QCoreApplication>
#include <QDir>

#include <atomic>
#include <mutex>
#include <thread>

#include <windows.h>
#include <ntsecapi.h>
#include <sddl.h>

namespace WindowsService {

namespace {

std::mutex statusLock;
// Stays null in a run from a console, where report() therefore does nothing.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE serviceStarted = nullptr;
HANDLE programEnded = nullptr;
std::atomic<bool> dispatcherFailed{false};
std::atomic<bool> stopReported{false};

void report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0)
{
    const std::lock_guard<std::mutex> guard(statusLock);
    if (!statusHandle || stopReported)
        return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stop and shutdown are accepted only while running; in the pending states the manager sends
    // neither.
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // The program's status is not a Windows error number: 1 is sent as
    // ERROR_SERVICE_SPECIFIC_ERROR with the specific code 1, and 0 as NO_ERROR.
    status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exitCode;
    status.dwWaitHint = waitHint;
    // The regular end and the forced end at the deadline can both report; the first one counts and
    // whatever comes later is dropped.
    if (state == SERVICE_STOPPED)
        stopReported = true;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID)
{
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        // A backup under way is abandoned; the program ends within the grace time.
        report(SERVICE_STOP_PENDING, NO_ERROR, StopRequest::kGraceMs + 1000);
        StopRequest::request();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Written by the main thread before it sets programEnded and read by serviceMain() after waiting
// for it, so the event keeps the order without a lock.
DWORD exitStatus = 0;

// Called on a thread that the dispatcher starts. The handle is stored and SERVICE_START_PENDING
// reported before serviceStarted is set, so that SERVICE_RUNNING from the main thread finds the
// handle and comes second.
void WINAPI serviceMain(DWORD, LPWSTR*)
{
    {
        const std::lock_guard<std::mutex> guard(statusLock);
        statusHandle = RegisterServiceCtrlHandlerExW(
            reinterpret_cast<LPCWSTR>(kServiceName.utf16()), control, nullptr);
    }
    report(SERVICE_START_PENDING, NO_ERROR, 10000);
    SetEvent(serviceStarted);
    WaitForSingleObject(programEnded, INFINITE);
    report(SERVICE_STOPPED, exitStatus);
}

} // namespace

// Does not know beforehand who started the process: from a console StartServiceCtrlDispatcherW
// fails, and `run` is then called as in any program. serviceStarted is set either way, by
// serviceMain() or by the failed dispatcher, so the wait below ends.
int runUnderServiceControl(const std::function<int()>& run)
{
    serviceStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    programEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The dispatcher keeps its thread until the service has stopped; the program keeps the main
    // thread, where Qt wants its application object.
    std::thread dispatcher([] {
        static wchar_t name[] = L"KM_Backup";
        SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table)) {
            dispatcherFailed = true;
            SetEvent(serviceStarted);
        }
    });
    WaitForSingleObject(serviceStarted, INFINITE);
    if (dispatcherFailed) {
        dispatcher.join();
        return run();
    }
    // In place before SERVICE_RUNNING, from which on a stop can arrive. Without this report a
    // forced end would look like a crash to the manager, and install() has ordered a restart after
    // crashes.
    StopRequest::setBeforeForcedEnd([] { reportStopped(0); });
    report(SERVICE_RUNNING);
    exitStatus = static_cast<DWORD>(run());
    SetEvent(programEnded);
    // Returns once serviceMain() has reported the stop and the dispatcher has let go; going on
    // earlier could end the process before the manager knows.
    dispatcher.join();
    return static_cast<int>(exitStatus);
}

void reportStopped(int status)
{
    report(SERVICE_STOPPED, static_cast<DWORD>(status));
}

namespace {

std::wstring wide(const QString& text)
{
    return text.toStdWString();
}

QString systemError(DWORD error)
{
    return windowsFailure(static_cast<qint32>(error)).message();
}

// Owns one handle of the service manager and closes it in the destructor. It cannot be copied,
// since two owners would close it twice; install() empties it with reset(nullptr) to mark a failed
// change.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
    ~ServiceHandle()
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    void reset(SC_HANDLE handle)
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
        m_handle = handle;
    }
    SC_HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

const QString kNeedsAdministrator = QStringLiteral(
    "Dafür sind Administratorrechte nötig. Bitte starten Sie die Eingabeaufforderung mit "
    "„Als Administrator ausführen“ und rufen Sie den Befehl dort auf.");

// Waits up to 30 s for the service to reach `state`.
bool waitForState(SC_HANDLE service, DWORD state)
{
    // 300 rounds of 100 ms. The status is asked before the first pause, so a state already reached
    // costs no time; a failed query ends the wait with false.
    for (int i = 0; i < 300; ++i) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status))
            return false;
        if (status.dwCurrentState == state)
            return true;
        Sleep(100);
    }
    return false;
}

// Without this right the manager refuses to start a service under the account.
bool grantServiceLogon(const std::wstring& account)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainSize, &use))
        return false;
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    if (LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy) != 0)
        return false;
    static wchar_t right[] = L"SeServiceLogonRight";
    LSA_UNICODE_STRING rightName;
    rightName.Buffer = right;
    // Both lengths count bytes, and Length leaves out the closing zero: 19 characters give 38, and
    // MaximumLength is 40.
    rightName.Length = static_cast<USHORT>(wcslen(right) * sizeof(wchar_t));
    rightName.MaximumLength = rightName.Length + sizeof(wchar_t);
    const NTSTATUS result = LsaAddAccountRights(policy, sid, &rightName, 1);
    LsaClose(policy);
    return result == 0;
}

// The user who set the service up may stop, start and remove it without elevation: the per-user
// setup stops it before it replaces the program files and starts it again afterwards.
void letSetUpUserControl(SC_HANDLE service)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return;
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    if (!known)
        return;
    LPWSTR userSid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &userSid))
        return;
    // The manager's usual rights for the system, administrators and users, and for this user:
    // query, start, stop, read and delete.
    const std::wstring sddl =
        L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)"
        L"(A;;CCLCSWLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)(A;;CCLCSWRPWPLOCRSDRC;;;" +
        std::wstring(userSid) + L")";
    LocalFree(userSid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
        // This replaces the whole access list, which is why the usual entries are written out
        // again. The user's own entry has RP and WP for start and stop and SD for delete, but not
        // DC, the right to change the configuration.
        SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor);
        LocalFree(descriptor);
    }
}

} // namespace

// Creates the service or reconfigures the existing one, then adds description, restart and rights,
// and starts it last. A failed start returns 1 but leaves the service set up, so the next call
// takes the path for an existing one.
int install(const QString& account, const Console& console)
{
    const ServiceHandle manager(
        OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        const DWORD error = GetLastError();
        console.error(error == ERROR_ACCESS_DENIED ? kNeedsAdministrator : systemError(error));
        return 1;
    }
    // A bare name is an account of this computer.
    QString accountName = account;
    // `backup` becomes `.\backup`, while `DOMAIN\backup` and `backup@domain` stay as typed. An
    // empty name stays empty and stands for LocalSystem.
    if (!accountName.isEmpty() && !accountName.contains(QLatin1Char('\\')) &&
        !accountName.contains(QLatin1Char('@')))
        accountName = QStringLiteral(".\\") + accountName;
    std::wstring password;
    if (!accountName.isEmpty()) {
        const std::optional<QString> typed =
            console.readSecret(QStringLiteral("Kennwort des Kontos %1: ").arg(accountName));
        if (!typed) {
            console.error(QStringLiteral("Es wurde kein Kennwort eingegeben. Der Dienst wurde nicht "
                                         "eingerichtet."));
            return 1;
        }
        password = wide(*typed);
    }
    const auto wipePassword = [&password] {
        SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
        password.clear();
    };

    // The quotes keep a path with spaces whole; without them `C:\Program Files\x.exe` could be
    // read as `C:\Program` with arguments.
    const std::wstring command =
        L"\"" + wide(QDir::toNativeSeparators(QCoreApplication::applicationFilePath())) + L"\" --dienst";
    const std::wstring name = wide(kServiceName);
    const std::wstring display = L"KM_Backup – stündliche Sicherung der Access-Datenbank";
    const std::wstring user = wide(accountName);
    ServiceHandle service(CreateServiceW(
        manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
        user.empty() ? nullptr : user.c_str(), user.empty() ? nullptr : password.c_str()));
    bool existed = false;
    if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
        existed = true;
        service.reset(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
        if (service) {
            // Set up again: it may run an older program folder or another account.
            SERVICE_STATUS status{};
            // Stopping fails for a service that is not running, and then there is nothing to wait
            // for. A process left running would keep its old program and account, as a new
            // configuration counts only from the next start.
            if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
                waitForState(service.get(), SERVICE_STOPPED);
            // Here a null account would mean "leave as it is", unlike in CreateServiceW, so going
            // back to LocalSystem needs its name and an empty password.
            if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                      SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, user.empty() ? L"LocalSystem" : user.c_str(),
                                      user.empty() ? L"" : password.c_str(), display.c_str()))
                service.reset(nullptr);
        }
    }
    const DWORD createError = GetLastError();
    wipePassword();
    if (!service) {
        console.error(createError == ERROR_ACCESS_DENIED ? kNeedsAdministrator
                                                         : systemError(createError));
        return 1;
    }

    std::wstring description = L"Sichert die Access-Datenbank zu jeder vollen Stunde, auch wenn "
                               L"niemand angemeldet ist. Einstellungen: BCK_Settings.ini neben "
                               L"KM_Backup.exe.";
    SERVICE_DESCRIPTIONW text{description.data()};
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
    // A crash is followed by a new start a minute later.
    SC_ACTION restart{SC_ACTION_RESTART, 60 * 1000};
    SERVICE_FAILURE_ACTIONSW failureActions{};
    // In seconds, while the delay above is in milliseconds. After a day without a crash the count
    // starts anew; the single action also serves for later crashes.
    failureActions.dwResetPeriod = 24 * 60 * 60;
    failureActions.cActions = 1;
    failureActions.lpsaActions = &restart;
    ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions);
    // Comes before the start, which needs the right. A failure is only a hint, because the account
    // may already have the right, for instance through a group.
    if (!user.empty() && !grantServiceLogon(user))
        console.error(QStringLiteral("Hinweis: Dem Konto %1 konnte das Recht „Als Dienst anmelden“ "
                                     "nicht gegeben werden.")
                          .arg(accountName));
    letSetUpUserControl(service.get());

    const QString who = accountName.isEmpty() ? QStringLiteral("LocalSystem") : accountName;
    if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        console.error(QStringLiteral("Der Dienst %1 ist eingerichtet (Konto %2), ließ sich aber nicht "
                                     "starten: %3")
                          .arg(kServiceName, who, systemError(GetLastError())));
        return 1;
    }
    waitForState(service.get(), SERVICE_RUNNING);
    console.out(QStringLiteral("Der Dienst %1 ist %2 und läuft (Konto %3). Er sichert nach "
                               "BCK_Settings.ini in %4.")
                    .arg(kServiceName,
                         existed ? QStringLiteral("neu eingerichtet") : QStringLiteral("eingerichtet"),
                         who, QDir::toNativeSeparators(QCoreApplication::applicationDirPath())));
    return 0;
}

// Asks for just the rights it uses. letSetUpUserControl() grants the same ones on the service, so
// the user who set it up can get through without elevation.
int remove(const Console& console)
{
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        const DWORD error = GetLastError();
        console.error(error == ERROR_ACCESS_DENIED ? kNeedsAdministrator : systemError(error));
        return 1;
    }
    const std::wstring name = wide(kServiceName);
    const ServiceHandle service(
        OpenServiceW(manager.get(), name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        const DWORD error = GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            console.out(QStringLiteral("Der Dienst %1 ist nicht eingerichtet.").arg(kServiceName));
            return 0;
        }
        console.error(error == ERROR_ACCESS_DENIED ? kNeedsAdministrator : systemError(error));
        return 1;
    }
    SERVICE_STATUS status{};
    // DeleteService only marks the service; it vanishes when it has stopped and its last handle is
    // closed, hence the stop and the wait first.
    if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        waitForState(service.get(), SERVICE_STOPPED);
    if (!DeleteService(service.get())) {
        console.error(systemError(GetLastError()));
        return 1;
    }
    console.out(QStringLiteral("Der Dienst %1 ist beendet und entfernt. Einstellungen, Protokoll "
                               "und Sicherungen bleiben erhalten.")
                    .arg(kServiceName));
    return 0;
}

} // namespace WindowsService

#else

namespace WindowsService {

int runUnderServiceControl(const std::function<int()>& run)
{
    return run();
}

void reportStopped(int) {}

namespace {

int onlyOnWindows(const Console& console)
{
    console.error(QStringLiteral("Den Windows-Dienst gibt es nur unter Windows. Unter Linux richtet "
                                 "„scripts/install --dienst“ den Dienst für systemd ein."));
    // A right call on the wrong system: refused, without the usage of a wrong call.
    return 1;
}

} // namespace

int install(const QString&, const Console& console)
{
    return onlyOnWindows(console);
}

int remove(const Console& console)
{
    return onlyOnWindows(console);
}

} // namespace WindowsService

#endif
