// Every page of every index of a table, level by level.
#include "accessfile/StructureCheck.h"

namespace AccessFormat
{

namespace
{

// A tree of this many levels would index more rows than a file of 2 GiB holds.
constexpr int kMaxIndexDepth = 16;

} // namespace

// Every page of an index, level by level: each level is a chain of pages from its first,
// the first entry of a level's first page names the first page of the level below, and
// the lowest level holds the leaves.
MaybeFailure StructureCheck::walkIndex(quint32 table, quint32 root)
{
    const Layout& l = m_format.layout;
    Page page;
    quint32 first = root;
    for (int depth = 0; depth < kMaxIndexDepth; ++depth) {
        quint8 levelType = 0;
        quint32 previous = 0;
        quint32 below = 0;
        for (quint32 number = first; number != 0; number = u32(page.data() + l.indexNextOffset)) {
            if (MaybeFailure failure = ensureInside(number))
                return failure;
            if (!m_indexPages.insert(number))
                return damaged(QStringLiteral("Indexseite %1%2 ist zweimal verwendet.")
                                   .arg(number)
                                   .arg(where()));
            if (MaybeFailure failure = readPageOfType(number, IndexLeafPage, page, Reading::Index))
                return failure;
            if (MaybeFailure failure = checkOwner(table, number, page))
                return failure;
            if (levelType == 0)
                levelType = page[0];
            if (page[0] != levelType)
                return damaged(QStringLiteral("Indexseite %1%2 liegt auf der falschen Ebene "
                                              "(Seitentyp %3 statt %4).")
                                   .arg(number)
                                   .arg(where())
                                   .arg(page[0])
                                   .arg(levelType));
            const quint32 before = u32(page.data() + l.indexPreviousOffset);
            if (before != previous)
                return damaged(QStringLiteral("Indexseite %1%2 nennt Seite %3 als Vorgänger "
                                              "statt %4.")
                                   .arg(number)
                                   .arg(where())
                                   .arg(before)
                                   .arg(previous));
            if (number == first && levelType == IndexNodePage)
                below = firstChild(page);
            previous = number;
        }
        if (levelType == IndexLeafPage)
            return std::nullopt;
        if (below == 0)
            return damaged(QStringLiteral("Indexseite %1%2 nennt keine Seite darunter.")
                               .arg(first)
                               .arg(where()));
        first = below;
    }
    return damaged(QStringLiteral("Der Index%1 auf Seite %2 hat mehr als %3 Ebenen.")
                       .arg(where())
                       .arg(root)
                       .arg(kMaxIndexDepth));
}

// The page below a node page's first entry: the entry's last four bytes, high byte first;
// the bitmap says where entries end. A node without entries has only its tail page.
quint32 StructureCheck::firstChild(const Page& page) const
{
    const Layout& l = m_format.layout;
    for (int at = l.indexMaskOffset; at < l.indexEntriesOffset; ++at) {
        if (!page[size_t(at)])
            continue;
        int bit = 0;
        while (!(page[size_t(at)] & (1 << bit)))
            ++bit;
        const int end = l.indexEntriesOffset + (at - l.indexMaskOffset) * 8 + bit;
        if (end < l.indexEntriesOffset + 4 || end > l.pageSize)
            return 0;
        const uchar* child = page.data() + end - 4;
        return (quint32(child[0]) << 24) | (quint32(child[1]) << 16) | (quint32(child[2]) << 8) |
               quint32(child[3]);
    }
    return u32(page.data() + l.indexTailOffset);
}

} // namespace AccessFormat
