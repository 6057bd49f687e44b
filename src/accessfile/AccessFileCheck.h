#pragma once

#include "accessfile/AccessPageJudge.h"
#include "accessfile/PageSource.h"
#include "core/Failure.h"

#include <QString>
#include <QtGlobal>

namespace AccessFileError
{
// 0x80004005 as a signed 32-bit number: the number the Access driver reports for a file it
// cannot use, so a damaged file reads the same in our messages as in Access's.
constexpr qint32 Damaged = -2147467259;
} // namespace AccessFileError

// Checks that a file is a whole, readable Access database (Jet 3 or Jet 4 .mdb, ACE .accdb):
// the header, a file size of whole pages, the catalog, and for every table its definition
// pages, its page maps, its data pages, the pages its memo and OLE values lie on, and every
// page of each index, all inside the file and of the right kind. Whatever the file's references
// say, the check reads at most twice the file's bytes and judges a page the first time only
// (pages it may come back to are kept decoded); a file whose references would have it read
// more is refused as damaged, and so is one whose long values, counted as often as they are
// reached, would be longer than the file. Memory does not grow with the file beyond two bytes
// per page. A page named beyond the file's end counts as missing only if the size read again
// says so, since a database in use grows. Any fault is a Failure with number
// AccessFileError::Damaged (or the system's number for a read error) and a German description.
// An ACE database encrypted with a password can be checked only as far as its header and its
// size in whole pages. Every other page is judged by AccessPageJudge, which a caller reading the
// whole file anyway feeds with its bytes.
MaybeFailure checkAccessFile(PageSource& source);

// The same for the file at `path`, opened read-only and shared with writers.
MaybeFailure checkAccessFile(const QString& path);

// The same for a file reachable only through an open descriptor (POSIX) or HANDLE (Windows),
// such as an unnamed temporary file; reads at explicit offsets and leaves the handle open.
MaybeFailure checkAccessFileHandle(qintptr handle);

// The check of a whole file, for a copy: the structural check, then every page judged by
// `judge`. A judge already fed with the file's bytes in order (by a pass that read them anyway)
// is only asked; one that was not is fed here with the pages the structural check did not read.
// A page that looks unused passes as long as nothing names it.
MaybeFailure checkWholeAccessFile(PageSource& source, AccessPageJudge& judge);
