// The file check on any bytes: it must end, within bounded time and memory, with a verdict.
#include "accessfile/AccessFileCheck.h"

#include <algorithm>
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
        return true;
    }

private:
    const uint8_t* m_data;
    qint64 m_size;
    mutable qint64 m_firstSize;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    BytesSource whole(data, size, -1);
    checkAccessFile(whole);

    // Fed in uneven pieces as the comparison of a copy feeds it.
    AccessPageJudge judge;
    for (size_t at = 0; at < size; at += 3001)
        judge.feed(reinterpret_cast<const char*>(data) + at,
                   static_cast<qint64>(std::min<size_t>(3001, size - at)));
    BytesSource again(data, size, -1);
    checkWholeAccessFile(again, judge);

    const qint64 firstSize = static_cast<qint64>(size / 2 / 2048 * 2048);
    BytesSource growing(data, size, firstSize);
    checkAccessFile(growing);
    return 0;
}
