#pragma once

#include <QtGlobal>

#include <cstddef>
#include <vector>

// One bit per page: which pages a walk has been to, so that no page is read for the same
// purpose twice whatever the file's references say. Only pages inside the file go in.
class PageSet
{
public:
    bool contains(quint32 page) const
    {
        const size_t word = page / 64;
        return word < m_bits.size() && ((m_bits[word] >> (page % 64)) & 1u);
    }
    // False when the page was in the set already.
    bool insert(quint32 page)
    {
        const size_t word = page / 64;
        if (word >= m_bits.size())
            m_bits.resize(word + 1);
        const quint64 bit = quint64(1) << (page % 64);
        const bool had = m_bits[word] & bit;
        m_bits[word] |= bit;
        return !had;
    }
    void clear() { m_bits.clear(); }
    // The lowest page in both sets, or -1 when they have none in common.
    qint64 firstInBoth(const PageSet& other) const
    {
        const size_t words = qMin(m_bits.size(), other.m_bits.size());
        for (size_t word = 0; word < words; ++word) {
            if (const quint64 both = m_bits[word] & other.m_bits[word]) {
                int bit = 0;
                while (!((both >> bit) & 1u))
                    ++bit;
                return qint64(word) * 64 + bit;
            }
        }
        return -1;
    }

private:
    std::vector<quint64> m_bits;
};
