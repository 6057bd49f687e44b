#include "accessfile/AccessPageJudge.h"

#include "accessfile/AccessFileCheck.h"
#include "accessfile/AccessFormat.h"
#include "accessfile/StructureCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace AccessFormat;

struct AccessPageJudge::State {
    qint64 fed = 0;
    qint64 position = 0;     // where the next byte fed lies in the file
    std::vector<uchar> page; // the page being filled, then judged
    size_t filled = 0;
    bool known = false;   // the header has been read
    bool judging = false; // pages are judged (false when the format hides them or is unknown)
    FileFormat format;
    quint32 number = 0;
    MaybeFailure fault;
    PageSet unused;

    void judge()
    {
        const size_t pageSize = page.size();
        if (number == 0) {
            // The header decides how the rest is read; faults there are the check's to name.
            if (readFileFormat(page.data(), static_cast<qint64>(pageSize), format))
                return;
            known = true;
            judging = !format.aceEncrypted;
            return;
        }
        if (!known)
            return;
        if (number == kCatalogPage && format.pageKey != 0) {
            const Encryption encryption = encryptionOf(format, page.data());
            judging = encryption == Encryption::Encoded;
        }
        if (!judging)
            return;
        // Encoding leaves a page that was never written all zeros, and one Jackcess freed with
        // its header cleared.
        if (!allZero(page.data(), 2))
            decodePage(format.pageKey, number, page.data(), pageSize);
        if (looksUnused(page.data()))
            unused.insert(number);
        else
            fault = judgePage(format.layout, number, page.data());
    }
};

AccessPageJudge::AccessPageJudge() : m_state(std::make_unique<State>())
{
    restart();
}

AccessPageJudge::~AccessPageJudge() = default;

void AccessPageJudge::restart()
{
    *m_state = State();
    // The page size is not known before the header: the header's page is read as the smaller
    // size and widened once the version byte says so.
    m_state->page.resize(static_cast<size_t>(kJet3.pageSize));
}

MaybeFailure AccessPageJudge::feed(const char* data, qint64 length)
{
    State& s = *m_state;
    s.fed += length;
    s.position += length;
    while (length > 0 && !s.fault) {
        const size_t take = std::min<size_t>(s.page.size() - s.filled, static_cast<size_t>(length));
        std::memcpy(s.page.data() + s.filled, data, take);
        s.filled += take;
        data += take;
        length -= static_cast<qint64>(take);
        if (s.filled < s.page.size())
            break;
        if (s.number == 0 && s.page.size() == static_cast<size_t>(kJet3.pageSize) &&
            s.page[0x14] != 0 && s.page.size() >= 0x18) {
            // Not Jet 3: the header's page is the larger one.
            s.page.resize(static_cast<size_t>(kJet4.pageSize));
            continue;
        }
        s.judge();
        ++s.number;
        s.filled = 0;
        s.page.assign(static_cast<size_t>(s.known ? s.format.layout.pageSize : kJet4.pageSize), 0);
    }
    return s.fault;
}

MaybeFailure AccessPageJudge::feedAt(qint64 offset, const char* data, qint64 length)
{
    State& s = *m_state;
    if (offset != s.position && s.known && s.filled == 0 && offset > s.position &&
        offset % s.format.layout.pageSize == 0) {
        s.number = static_cast<quint32>(offset / s.format.layout.pageSize);
        s.position = offset;
    }
    if (offset != s.position)
        return s.fault; // not where a page starts: nothing to judge it by
    return feed(data, length);
}

MaybeFailure AccessPageJudge::finish()
{
    return m_state->fault;
}

qint64 AccessPageJudge::fed() const
{
    return m_state->fed;
}

const PageSet& AccessPageJudge::unusedPages() const
{
    return m_state->unused;
}

namespace
{

// Judges what the walk of the structure did not: every page no reference named, read in runs
// of up to 1 MiB and charged to the walk's budget. The header's page and the catalog's
// definition tell the judge how the pages are read.
MaybeFailure judgeTheRest(StructureCheck& checker, qint64 size, AccessPageJudge& judge)
{
    judge.restart();
    const int pageSize = checker.format().layout.pageSize;
    const quint32 pages = static_cast<quint32>(qMin<qint64>(size / pageSize, 0xffffffffLL));
    const quint32 kRun = static_cast<quint32>((1 << 20) / pageSize);
    std::vector<char> run;
    const auto wanted = [&](quint32 page) {
        return page == 0 || page == kCatalogPage || !checker.judgedPages().contains(page);
    };
    for (quint32 first = 0; first < pages;) {
        if (!wanted(first)) {
            ++first;
            continue;
        }
        quint32 count = 1;
        while (count < kRun && first + count < pages && wanted(first + count))
            ++count;
        run.resize(size_t(count) * size_t(pageSize));
        const qint64 offset = qint64(first) * pageSize;
        if (MaybeFailure failure = checker.readRest(first, run.data(), qint64(run.size())))
            return failure;
        if (judge.feedAt(offset, run.data(), qint64(run.size())))
            break;
        first += count;
    }
    return std::nullopt;
}

} // namespace

MaybeFailure checkWholeAccessFile(PageSource& source, AccessPageJudge& judge)
{
    StructureCheck checker(source);
    if (MaybeFailure failure = checker.run())
        return failure;
    if (checker.pagesHidden())
        return std::nullopt;
    const qint64 size = source.size();
    if (size < 0)
        return source.failure();
    if (judge.fed() != size) {
        if (MaybeFailure failure = judgeTheRest(checker, size, judge))
            return failure;
    }
    if (MaybeFailure failure = judge.finish())
        return failure;
    // A page that looks unused may hold anything, unless something names it.
    const qint64 named = judge.unusedPages().firstInBoth(checker.freeMappedPages());
    if (named >= 0)
        return damaged(QStringLiteral("Seite %1 ist unbenutzt, steht aber in der Freiraumliste "
                                      "einer Tabelle.")
                           .arg(named));
    return std::nullopt;
}
