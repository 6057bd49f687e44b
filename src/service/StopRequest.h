#pragma once

#include <QObject>

#include <functional>

// The system's request to end a run without a window: SIGTERM and SIGINT on Linux; Ctrl+C, the
// console's closing and the service stop on Windows. It reaches the program as one call on its
// main thread. Should the program still run kGraceMs after the request (its main thread is inside
// a call that does not return soon), the process ends by itself, without leaving a temporary
// file of a copy behind.
namespace StopRequest {

constexpr int kGraceMs = 4000;

// Before any other thread starts, so that the signals reach the one thread that waits for them.
void prepare();

// From now on a request runs `onStop` once on the thread of `context`; listen(nullptr, {})
// before `context` goes.
void listen(QObject* context, std::function<void()> onStop);

// A request from inside the program: the service control handler on Windows, and tests.
void request();

// Runs just before the process ends by itself at the deadline: on Windows it tells the service
// control manager that the service has stopped.
void setBeforeForcedEnd(std::function<void()> beforeForcedEnd);

} // namespace StopRequest
