#pragma once

#include "accessfile/PageSet.h"
#include "core/Failure.h"

#include <QtGlobal>

#include <memory>

// Judges every page of an Access database by its own header, fed with the file's bytes in order
// from its start by whoever reads them anyway (the comparison of a backup copy with the
// database), so that the whole file is judged without another read. Pages that look unused (all
// zeros, or freed by Access or Jackcess) pass whatever their other bytes are, and are noted:
// they are fine as long as nothing in the file names them, which the structural check tells.
// Pages of an encoded database are decoded first; a database encrypted with a password is
// judged only as far as its header. Damage that the header of a page shows is a Failure with
// AccessFileError::Damaged. Memory stays at a few pages and a bit per page.
class AccessPageJudge
{
public:
    AccessPageJudge();
    ~AccessPageJudge();
    AccessPageJudge(const AccessPageJudge&) = delete;
    AccessPageJudge& operator=(const AccessPageJudge&) = delete;

    // Forgets what was fed, for a new pass from the file's start.
    void restart();
    // The next `length` bytes of the file. After the first fault it keeps that one.
    MaybeFailure feed(const char* data, qint64 length);
    // Bytes from `offset` on, past pages judged elsewhere: the same as feed() after the header's
    // page, at the start of a page.
    MaybeFailure feedAt(qint64 offset, const char* data, qint64 length);
    // After the file's last byte: the fault seen, or none. What is no Access file at all or
    // ends within a page is left to the structural check, which names it better.
    MaybeFailure finish();
    // How many bytes have been fed since the start.
    qint64 fed() const;
    // The pages that passed only because they look unused.
    const PageSet& unusedPages() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};
