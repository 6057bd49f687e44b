// The file check on any bytes: it must end, within bounded time and memory, with a verdict,
// and read at most twice the bytes it was given, whatever they say.
#include "accessfile/AccessFileCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// The input as a file; the size read first may be short of the bytes, as with a growing file.
class BytesSource : public PageSource
{
public:
    BytesSource(const uint8_t* data, size_t size, qint64 firstSize)
        : m_data(data), m_size(static_cast<qint64>(size)), m_firstSize(firstSize)
    {
    }
    qint64 size() const override
    {
        const qint64 size = m_firstSize >= 0 ? m_firstSize : m_size;
        m_firstSize = -1;
        return size;
    }
    bool read(qint64 offset, char* into, qint64 length) override
    {
        if (offset < 0 || length < 0 || offset > m_size || length > m_size - offset)
            return false;
        std::memcpy(into, m_data + offset, static_cast<size_t>(length));
        m_read += length;
        return true;
    }
    // Over the check's budget is a finding like a crash.
    void expectWithinBudget(const char* which) const
    {
        if (m_read <= 2 * m_size)
            return;
        std::fprintf(stderr, "%s read %lld bytes of %lld\n", which,
                     static_cast<long long>(m_read), static_cast<long long>(m_size));
        std::abort();
    }

private:
    const uint8_t* m_data;
    qint64 m_size;
    mutable qint64 m_firstSize;
    qint64 m_read = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BytesSource whole(data, size, -1);
    checkAccessFile(whole);
    whole.expectWithinBudget("checkAccessFile");

    // Fed in uneven pieces as the comparison of a copy feeds it.
    AccessPageJudge judge;
    for (size_t at = 0; at < size; at += 3001)
        judge.feed(reinterpret_cast<const char*>(data) + at,
                   static_cast<qint64>(std::min<size_t>(3001, size - at)));
    BytesSource again(data, size, -1);
    checkWholeAccessFile(again, judge);
    again.expectWithinBudget("checkWholeAccessFile, fed");
    AccessPageJudge unfed;
    BytesSource alone(data, size, -1);
    checkWholeAccessFile(alone, unfed);
    alone.expectWithinBudget("checkWholeAccessFile");

    const qint64 firstSize = static_cast<qint64>(size / 2 / 2048 * 2048);
    BytesSource growing(data, size, firstSize);
    checkAccessFile(growing);
    growing.expectWithinBudget("checkAccessFile, growing");
    return 0;
}
