// A table's definition, which may span pages, and the maps that name its pages.
#include "accessfile/StructureCheck.h"

#include <algorithm>

namespace AccessFormat
{

namespace
{

// A table definition of 255 columns and 32 indexes fills some 15 pages; a longer chain is no
// definition, and it is never held whole beyond this.
constexpr quint32 kMaxDefinitionPages = 128;

// The most data pages a walk reads at once: 128 KiB of Jet 4.
constexpr size_t kRunPages = 32;

constexpr quint8 kMemoType = 0x0c;
constexpr quint8 kOleType = 0x0b;

} // namespace

MaybeFailure StructureCheck::truncatedDefinition(quint32 table)
{
    return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 ist unvollständig.")
                       .arg(where())
                       .arg(table));
}

// The table definition starting at `first`, its continuation pages appended without their
// 8-byte page headers, as Jet reads it. Every definition page belongs to one table only.
MaybeFailure StructureCheck::readDefinition(quint32 first, std::vector<uchar>& definition)
{
    Page page;
    definition.clear();
    quint32 pages = 0;
    std::vector<quint32> chain;
    // The first page is read whatever its number: a definition is never empty.
    for (quint32 number = first; number != 0 || chain.empty(); number = u32(page.data() + 4)) {
        if (MaybeFailure failure = ensureInside(number))
            return failure;
        const bool circle = std::find(chain.begin(), chain.end(), number) != chain.end();
        chain.push_back(number);
        if (!m_definitionPages.insert(number)) {
            if (!circle)
                return damaged(QStringLiteral("Seite %1%2 gehört schon zur "
                                              "Tabellendefinition einer anderen Tabelle.")
                                   .arg(number)
                                   .arg(where()));
            return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 verweist "
                                          "im Kreis (Seite %3).")
                               .arg(where())
                               .arg(first)
                               .arg(number));
        }
        if (++pages > kMaxDefinitionPages)
            return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 ist zu lang "
                                          "(mehr als %3 Seiten).")
                               .arg(where())
                               .arg(first)
                               .arg(kMaxDefinitionPages));
        if (MaybeFailure failure =
                readPageOfType(number, TableDefinitionPage, page, Reading::Definition))
            return failure;
        definition.insert(definition.end(), page.begin() + (definition.empty() ? 0 : 8),
                          page.end());
    }
    return std::nullopt;
}

// Columns (fixed-size entries, then their names), then the index definitions that name
// each index's first page.
MaybeFailure StructureCheck::readShape(quint32 table, const std::vector<uchar>& definition,
                                       TableShape& shape)
{
    const Layout& l = m_format.layout;
    const uchar* d = definition.data();
    const int numColumns = u16(d + l.numColumnsOffset);
    const quint32 numRealIndexes = u32(d + l.numRealIndexesOffset);
    shape.usageMap = u32(d + l.usageMapOffset);
    shape.freeMap = u32(d + l.freeMapOffset);
    if (numRealIndexes > 1000)
        return truncatedDefinition(table);
    const size_t entries = size_t(l.columnsStart) + numRealIndexes * l.realIndexEntrySize;
    size_t at = entries + size_t(numColumns) * l.columnEntrySize;
    if (at > definition.size())
        return truncatedDefinition(table);
    // Each variable-size column has a place of its own in a row (and a number of its own).
    // Columns sharing one would have the rows' values read once per column.
    std::vector<std::pair<int, int>> places; // place, number
    for (int column = 0; column < numColumns; ++column) {
        const uchar* e = d + entries + size_t(column) * l.columnEntrySize;
        const bool fixed = (e[l.columnFlagsOffset] & 0x01) != 0;
        const int number = u16(e + l.columnNumberOffset);
        const int place = u16(e + l.columnVariableOffset);
        if (!fixed)
            places.emplace_back(place, number);
        if (!fixed && (e[0] == kMemoType || e[0] == kOleType))
            shape.longColumns.push_back({number, place});
        if (at + l.columnNameLengthSize > definition.size())
            return truncatedDefinition(table);
        at += l.columnNameLengthSize + (l.jet3 ? d[at] : u16(d + at));
    }
    std::sort(places.begin(), places.end());
    for (size_t n = 1; n < places.size(); ++n) {
        if (places[n].first == places[n - 1].first)
            return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 gibt zwei "
                                          "Spalten (Nummer %3 und %4) denselben Platz in den "
                                          "Zeilen.")
                               .arg(where())
                               .arg(table)
                               .arg(places[n - 1].second)
                               .arg(places[n].second));
    }
    if (at + numRealIndexes * l.indexDefinitionSize > definition.size())
        return truncatedDefinition(table);
    for (quint32 index = 0; index < numRealIndexes; ++index)
        shape.indexRoots.push_back(
            u32(d + at + index * l.indexDefinitionSize + l.indexFirstPageOffset));
    return std::nullopt;
}

// Calls `visit` with each page that a page map names. A map is either a start page and a
// bitmap (kind 0) or a list of map pages, each a bitmap over its own range (kind 1).
MaybeFailure
StructureCheck::forEachMappedPage(quint32 pageRow, const QString& what, PageSet& mapPages,
                                  bool shareable,
                                  const std::function<MaybeFailure(quint32, quint32)>& visit)
{
    Page rowPage;
    RowSpan span;
    if (MaybeFailure failure = readRow(pageRow, rowPage, span, what, Reading::PageMap))
        return failure;
    const std::vector<uchar> map(rowPage.begin() + span.start, rowPage.begin() + span.end);
    // Each page goes with how many pages from it on the map names one after the other, so
    // that a walk can read them at once.
    const auto visitBits = [&](const uchar* bits, size_t bytes, quint64 firstPage) -> MaybeFailure {
        const size_t total = bytes * 8;
        const auto isSet = [&](size_t at) { return (bits[at / 8] >> (at % 8)) & 1; };
        size_t runEnd = 0;
        for (size_t at = 0; at < total; ++at) {
            if (!bits[at / 8]) {
                at += 7 - at % 8;
                continue;
            }
            if (!isSet(at))
                continue;
            const quint64 number = firstPage + at;
            if (MaybeFailure failure = ensureInside(number))
                return failure;
            if (runEnd <= at) {
                runEnd = at + 1;
                while (runEnd < total && runEnd - at < kRunPages && isSet(runEnd))
                    ++runEnd;
            }
            if (MaybeFailure failure =
                    visit(static_cast<quint32>(number), static_cast<quint32>(runEnd - at)))
                return failure;
        }
        return std::nullopt;
    };
    if (map.size() < 5)
        return damaged(QStringLiteral("%1 ist zu kurz.").arg(what));
    if (map[0] == 0)
        return visitBits(map.data() + 5, map.size() - 5, u32(map.data() + 1));
    if (map[0] == 1) {
        const quint64 pagesPerMapPage = quint64(m_format.layout.pageSize - 4) * 8;
        Page mapPage;
        for (size_t entry = 0; entry + 1 + 4 <= map.size(); entry += 4) {
            const quint32 number = u32(map.data() + 1 + entry);
            if (number == 0)
                continue;
            if (MaybeFailure failure = ensureInside(number))
                return failure;
            if (!mapPages.insert(number)) {
                // A map page walked once need not be walked again; one table's pages named
                // by another's map are damage.
                if (shareable)
                    continue;
                return damaged(QStringLiteral("%1 teilt Seite %2 mit einer anderen Tabelle.")
                                   .arg(what)
                                   .arg(number));
            }
            if (MaybeFailure failure =
                    readPageOfType(number, UsageMapPage, mapPage, Reading::PageMap))
                return failure;
            if (MaybeFailure failure =
                    visitBits(mapPage.data() + 4, mapPage.size() - 4, entry / 4 * pagesPerMapPage))
                return failure;
        }
        return std::nullopt;
    }
    return damaged(QStringLiteral("%1 hat eine unbekannte Form (%2).").arg(what).arg(map[0]));
}

} // namespace AccessFormat
