#pragma once

#include <QtGlobal>

#include <cstddef>
#include <unordered_map>
#include <vector>

// The last pages the walk read, decoded, so that a reference that comes back to a page finds
// what it said without reading or decoding it again. The least recently used page makes room.
class PageCache
{
public:
    // The pages' bytes live in `storage`, which the cache sizes and the caller keeps.
    PageCache(size_t pageSize, size_t slots, std::vector<uchar>& storage);

    // The page's bytes, or nullptr when it is not held.
    const uchar* find(quint32 number);
    // Room for the page's bytes, to be filled by the caller; it counts as used just now.
    uchar* insert(quint32 number);
    bool holds(quint32 number) const { return m_slotOf.count(number) != 0; }

private:
    size_t m_pageSize;
    uchar* m_bytes;
    std::vector<quint32> m_numbers;
    std::vector<quint64> m_lastUse; // 0: empty
    std::unordered_map<quint32, size_t> m_slotOf;
    quint64 m_clock = 0;
};
