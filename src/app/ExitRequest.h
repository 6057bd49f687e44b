#pragma once

#include <QString>

#include <functional>

class QObject;

// The setup asks a running KM_Backup to end before it replaces the program files: on Windows
// through a named event of the user's session, one per program folder. exit runs from the event
// loop, as "Beenden" does; the window answers while a backup runs, so exit must wait for it.
void listenForExitRequest(const QString& programFolder, QObject* owner, std::function<void()> exit);

// The event's name, which the setup forms the same way: the program folder in lower case with
// "/" for "\", at most its last 200 characters.
QString exitRequestName(const QString& programFolder);
