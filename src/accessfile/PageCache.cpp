#include "accessfile/PageCache.h"

#include <algorithm>

PageCache::PageCache(size_t pageSize, size_t slots)
    : m_pageSize(pageSize), m_bytes(new uchar[pageSize * slots]), m_numbers(slots), m_lastUse(slots)
{
    m_slotOf.reserve(slots * 2);
}

const uchar* PageCache::find(quint32 number)
{
    const auto found = m_slotOf.find(number);
    if (found == m_slotOf.end())
        return nullptr;
    m_lastUse[found->second] = ++m_clock;
    return m_bytes.get() + found->second * m_pageSize;
}

uchar* PageCache::insert(quint32 number)
{
    const auto found = m_slotOf.find(number);
    size_t slot = 0;
    if (found != m_slotOf.end()) {
        slot = found->second;
    } else {
        slot = size_t(std::min_element(m_lastUse.begin(), m_lastUse.end()) - m_lastUse.begin());
        if (m_lastUse[slot] != 0)
            m_slotOf.erase(m_numbers[slot]);
        m_numbers[slot] = number;
        m_slotOf.emplace(number, slot);
    }
    m_lastUse[slot] = ++m_clock;
    return m_bytes.get() + slot * m_pageSize;
}
