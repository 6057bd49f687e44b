#pragma once

#include "core/Failure.h"

// Windows error numbers with the texts a German Windows gives for them. On other systems errno
// values are first mapped to the Windows number that means the same, so users and the manual
// see one set of numbers everywhere.
namespace WindowsError {
constexpr qint32 FileNotFound = 2;
constexpr qint32 PathNotFound = 3;
constexpr qint32 TooManyOpenFiles = 4;
constexpr qint32 AccessDenied = 5;
constexpr qint32 NotEnoughMemory = 8;
constexpr qint32 NotSameDevice = 17;
constexpr qint32 WriteProtect = 19;
constexpr qint32 NotReady = 21;
constexpr qint32 SharingViolation = 32;
constexpr qint32 UnexpectedNetworkError = 59;
constexpr qint32 FileExists = 80;
constexpr qint32 InvalidParameter = 87;
constexpr qint32 DiskFull = 112;
constexpr qint32 InvalidName = 123;
constexpr qint32 FilenameTooLong = 206;
constexpr qint32 FileTooLarge = 223;
constexpr qint32 InvalidDirectory = 267;
constexpr qint32 NoUnicodeTranslation = 1113;
constexpr qint32 IoDevice = 1117;
constexpr qint32 CantResolveFilename = 1921;
} // namespace WindowsError

// The failure for a Windows error number, with its German text where we know one.
Failure windowsFailure(qint32 windowsError);

// errno on POSIX systems, GetLastError() on Windows, as a failure.
Failure lastSystemFailure();

#ifndef _WIN32
Failure errnoFailure(int errnoValue);
#endif
