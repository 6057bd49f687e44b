#include "accessfile/PageCache.h"

#include <algorithm>

PageCache::PageCache(size_t pageSize, size_t slots, std::vector<uchar>& storage)
    : m_pageSize(pageSize), m_numbers(slots), m_lastUse(slots)
{
    storage.resize(pageSize * slots);
    m_bytes = storage.data();
    m_slotOf.reserve(slots * 2);
}

const uchar* PageCache::find(quint32 number)
{
    const auto found = m_slotOf.find(number);
    if (found == m_slotOf.end())
        return nullptr;
    m_lastUse[found->second] = ++m_clock;
    return m_bytes + found->second * m_pageSize;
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
    return m_bytes + slot * m_pageSize;
}
