#pragma once

#include <QString>

#include <functional>
#include <optional>

// KM_Backup as a Windows service under the Service Control Manager: the service's side of a run
// ("--dienst"), and its setting up and removal from an administrator's command prompt.
namespace WindowsService {

inline const QString kServiceName = QStringLiteral("KM_Backup");

// Runs `run` on the calling thread and returns its status. When the Service Control Manager
// started this process, `run` runs as the service KM_Backup: the manager learns that it runs,
// its stop becomes a StopRequest, and it learns that the service has ended. Started from a
// console, or elsewhere than Windows, `run` simply runs.
int runUnderServiceControl(const std::function<int()>& run);

// Tells the Service Control Manager that the service has stopped, where it runs as one; for a
// process that ends at once.
void reportStopped(int status);

// What the setup commands use of the console.
struct Console {
    // A secret typed without echo; std::nullopt when nothing was typed.
    std::function<std::optional<QString>(const QString& prompt)> readSecret;
    std::function<void(const QString&)> out;
    std::function<void(const QString&)> error;
};

// "--dienst-einrichten [--konto BENUTZER]": registers (or sets up again) the service for this
// program, starting at boot and running "KM_Backup.exe --dienst" as BENUTZER (its password asked
// once and handed to the Service Control Manager, never stored here) or as LocalSystem, gives the
// account the right to log on as a service, lets the user who set it up stop and start it (the
// per-user setup does so around an update), and starts it. 0 on success, 1 on failure.
int install(const QString& account, const Console& console);

// "--dienst-entfernen": stops and removes the service. 0 also when there is none.
int remove(const Console& console);

} // namespace WindowsService
