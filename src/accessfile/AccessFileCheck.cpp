#include "accessfile/AccessFileCheck.h"

#include "accessfile/AccessFormat.h"
#include "accessfile/PageSet.h"
#include "core/Windows1252.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

using namespace AccessFormat;

namespace
{

// The most pages read at once while a walk goes from one page to the next: 128 KiB of Jet 4.
constexpr quint32 kReadAhead = 32;
// A table definition of 255 columns and 32 indexes fills some 15 pages; a longer chain is no
// definition, and it is never held whole beyond this.
constexpr quint32 kMaxDefinitionPages = 128;
// A tree of this many levels would index more rows than a file of 2 GiB holds.
constexpr int kMaxIndexDepth = 16;

constexpr quint8 kMemoType = 0x0c;
constexpr quint8 kOleType = 0x0b;
constexpr quint32 kLongValueInline = 0x80000000u;
constexpr quint32 kLongValueOnePage = 0x40000000u;
constexpr quint32 kLongValueLengthMask = 0x3fffffffu;

// A run of pages read at once, for one kind of walk.
struct ReadAhead {
    std::vector<uchar> bytes;
    quint32 first = 0;
    quint32 count = 0;
    quint32 last = 0xffffffffu;
    quint32 run = 1;
};

QString pageTypeName(quint8 type)
{
    switch (type) {
    case DataPage:
        return QStringLiteral("keine Datenseite");
    case TableDefinitionPage:
        return QStringLiteral("keine Tabellendefinition");
    case UsageMapPage:
        return QStringLiteral("keine Seitenbelegungsliste");
    default:
        return QStringLiteral("keine Indexseite");
    }
}

using Page = std::vector<uchar>;

struct RowSpan {
    int start = 0;
    int end = 0;
    quint16 flags = 0;
};

// A memo or OLE column: its values lie on pages of their own when they are long.
struct LongColumn {
    int number = 0;
    int variableIndex = 0;
};

// What a table definition says about where the table's pages are.
struct TableShape {
    quint32 usageMap = 0;
    quint32 freeMap = 0;
    std::vector<LongColumn> longColumns;
    std::vector<quint32> indexRoots;
};

struct FixedColumn {
    int number = -1; // position in the row's null mask
    int offset = 0;  // after the row's column count
    int size = 0;
    int fixedBefore = 0; // fixed columns with a lower number: a short row may lack it
};

class Checker
{
public:
    explicit Checker(PageSource& source) : m_source(source) {}

    MaybeFailure run()
    {
        if (MaybeFailure failure = readHeader())
            return failure;
        m_context = QStringLiteral("des Katalogs (MSysObjects)");
        if (m_format.pageKey != 0) {
            // Whether the pages are hidden, and how, is what the header says, confirmed by the
            // catalog's definition page.
            if (MaybeFailure failure = ensureInside(kCatalogPage))
                return failure;
            Page raw(static_cast<size_t>(m_format.layout.pageSize));
            if (!m_source.read(qint64(kCatalogPage) * m_format.layout.pageSize,
                               reinterpret_cast<char*>(raw.data()), qint64(raw.size())))
                return m_source.failure();
            switch (encryptionOf(m_format, raw.data())) {
            case Encryption::Password:
                // Encrypted with a password we do not have: only the header and whole pages.
                m_pagesHidden = true;
                return std::nullopt;
            case Encryption::Contradictory:
                return damaged(QStringLiteral("Der Kopf der Datei nennt eine Verschlüsselung, "
                                              "die zu ihren Seiten nicht passt (Seite 0)."));
            case Encryption::None:
            case Encryption::Encoded:
                break;
            }
        }
        return checkTable(kCatalogPage, QString());
    }

    const FileFormat& format() const { return m_format; }
    // Encrypted with a password: no page after the header could be read.
    bool pagesHidden() const { return m_pagesHidden; }
    // The pages that were read and judged as what the references to them say they are.
    const PageSet& judgedPages() const { return m_judged; }
    // The pages that free-space maps name: pages a table may put rows on, which the walk does
    // not read.
    const PageSet& freeMappedPages() const { return m_freeMapped; }

private:
    MaybeFailure readHeader()
    {
        m_fileSize = m_source.size();
        if (m_fileSize < 0)
            return m_source.failure();
        if (m_fileSize == 0)
            return damaged(QStringLiteral("Die Datei ist leer (0 Byte)."));
        std::array<uchar, kCryptInfoOffset + 8> head{};
        const qint64 headLength = qMin<qint64>(m_fileSize, qint64(head.size()));
        if (!m_source.read(0, reinterpret_cast<char*>(head.data()), headLength))
            return m_source.failure();
        if (MaybeFailure failure = readFileFormat(head.data(), headLength, m_format))
            return failure;
        const int pageSize = m_format.layout.pageSize;
        if (m_fileSize < pageSize)
            return damaged(QStringLiteral("Die Datei endet schon in der ersten Seite "
                                          "(Datei endet nach %1, eine Seite hat %2).")
                               .arg(sizeText(m_fileSize), sizeText(pageSize)));
        if (m_fileSize % pageSize != 0)
            return damaged(QStringLiteral("Seite %1 ist unvollständig (Datei endet nach %2, "
                                          "kein Vielfaches der Seitengröße von %3).")
                               .arg(m_fileSize / pageSize)
                               .arg(sizeText(m_fileSize), sizeText(pageSize)));
        m_pageCount = static_cast<quint32>(qMin<qint64>(m_fileSize / pageSize, 0xffffffffLL));
        return std::nullopt;
    }

    QString where() const
    {
        return m_context.isEmpty() ? QString() : QStringLiteral(" ") + m_context;
    }

    // A database that is being written grows while it is read: a page beyond the size read at
    // the start is missing only when the size read now says so too.
    MaybeFailure ensureInside(quint64 number)
    {
        if (number < m_pageCount)
            return std::nullopt;
        const qint64 size = m_source.size();
        if (size < 0)
            return m_source.failure();
        if (size > m_fileSize) {
            m_fileSize = size;
            m_pageCount =
                static_cast<quint32>(qMin<qint64>(size / m_format.layout.pageSize, 0xffffffffLL));
        }
        if (number < m_pageCount)
            return std::nullopt;
        return damaged(QStringLiteral("Seite %1%2 fehlt (Datei endet nach %3).")
                           .arg(number)
                           .arg(where(), sizeText(m_fileSize)));
    }

    MaybeFailure readPage(quint32 number, Page& page, ReadAhead& ahead)
    {
        if (MaybeFailure failure = ensureInside(number))
            return failure;
        const size_t pageSize = static_cast<size_t>(m_format.layout.pageSize);
        page.resize(pageSize);
        if (number < ahead.first || number >= ahead.first + ahead.count) {
            // Pages mostly follow one another: while a walk goes on page after page, read ever
            // longer runs at once, which a file on a network share rewards.
            ahead.run = number == ahead.last + 1 ? qMin<quint32>(ahead.run * 2, kReadAhead) : 1;
            const quint32 count = qMin<quint32>(ahead.run, m_pageCount - number);
            ahead.bytes.resize(count * pageSize);
            if (!m_source.read(qint64(number) * m_format.layout.pageSize,
                               reinterpret_cast<char*>(ahead.bytes.data()),
                               qint64(count * pageSize))) {
                ahead.count = 0;
                return m_source.failure();
            }
            ahead.first = number;
            ahead.count = count;
        }
        ahead.last = number;
        std::memcpy(page.data(), ahead.bytes.data() + (number - ahead.first) * pageSize, pageSize);
        decodePage(m_format.pageKey, number, page.data(), pageSize);
        return std::nullopt;
    }

    MaybeFailure readPageOfType(quint32 number, quint8 type, Page& page, ReadAhead& ahead)
    {
        if (MaybeFailure failure = readPage(number, page, ahead))
            return failure;
        const bool isIndex = type == IndexNodePage || type == IndexLeafPage;
        if (page[0] == type || (isIndex && (page[0] == IndexNodePage || page[0] == IndexLeafPage))) {
            m_judged.insert(number);
            return judgePage(m_format.layout, number, page.data(), where());
        }
        return damaged(QStringLiteral("Seite %1%2 ist %3 (Seitentyp %4).")
                           .arg(number)
                           .arg(where(), pageTypeName(type))
                           .arg(page[0]));
    }

    // Data and index pages name the first page of their table's definition.
    MaybeFailure checkOwner(quint32 table, quint32 number, const Page& page)
    {
        const quint32 owner = u32(page.data() + 4);
        if (owner == table)
            return std::nullopt;
        return damaged(QStringLiteral("Seite %1%2 gehört zu einer anderen Tabelle (sie nennt die "
                                      "Tabellendefinition auf Seite %3 statt %4).")
                           .arg(number)
                           .arg(where())
                           .arg(owner)
                           .arg(table));
    }

    // A row whose place judgePage has found sane; rows that other rows point to carry the
    // deleted mark so that a scan of their page skips them, `pointedTo` takes them all the same.
    bool rowSpan(const Page& page, int row, RowSpan& span, bool pointedTo = false) const
    {
        const int rco = m_format.layout.rowCountOffset;
        const int pageSize = m_format.layout.pageSize;
        const int count = u16(page.data() + rco);
        if (row >= count)
            return false;
        const int listEnd = rco + 2 + 2 * count;
        const quint16 entry = u16(page.data() + rco + 2 + 2 * row);
        span.flags = entry & (kRowDeleted | kRowElsewhere);
        span.start = entry & kRowOffsetMask;
        span.end = row == 0 ? pageSize : (u16(page.data() + rco + 2 * row) & kRowOffsetMask);
        if ((span.flags & kRowDeleted) && !pointedTo)
            return false;
        return span.start >= listEnd && span.start < span.end && span.end <= pageSize;
    }

    // The bytes of the row that `pageRow` (page << 8 | row) names, on a data page.
    MaybeFailure readRow(quint32 pageRow, Page& page, RowSpan& span, const QString& what,
                         bool pointedTo = false)
    {
        const quint32 number = pageRow >> 8;
        const int index = static_cast<int>(pageRow & 0xff);
        if (MaybeFailure failure = readPageOfType(number, DataPage, page, m_side))
            return failure;
        if (!rowSpan(page, index, span, pointedTo))
            return damaged(QStringLiteral("%1 fehlt (Zeile %2 auf Seite %3).")
                               .arg(what)
                               .arg(index)
                               .arg(number));
        return std::nullopt;
    }

    // Calls `visit` with each page that a page map names. A map is either a start page and a
    // bitmap (kind 0) or a list of map pages, each a bitmap over its own range (kind 1).
    MaybeFailure forEachMappedPage(quint32 pageRow, const QString& what, PageSet& mapPages,
                                   bool shareable,
                                   const std::function<MaybeFailure(quint32)>& visit)
    {
        Page rowPage;
        RowSpan span;
        if (MaybeFailure failure = readRow(pageRow, rowPage, span, what))
            return failure;
        const std::vector<uchar> map(rowPage.begin() + span.start, rowPage.begin() + span.end);
        const auto visitBits = [&](const uchar* bits, size_t bytes,
                                   quint64 firstPage) -> MaybeFailure {
            for (size_t byte = 0; byte < bytes; ++byte) {
                if (!bits[byte])
                    continue;
                for (int bit = 0; bit < 8; ++bit) {
                    if (!(bits[byte] & (1 << bit)))
                        continue;
                    const quint64 number = firstPage + byte * 8 + quint64(bit);
                    if (MaybeFailure failure = ensureInside(number))
                        return failure;
                    if (MaybeFailure failure = visit(static_cast<quint32>(number)))
                        return failure;
                }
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
                if (MaybeFailure failure = readPageOfType(number, UsageMapPage, mapPage, m_side))
                    return failure;
                if (MaybeFailure failure = visitBits(mapPage.data() + 4, mapPage.size() - 4,
                                                     entry / 4 * pagesPerMapPage))
                    return failure;
            }
            return std::nullopt;
        }
        return damaged(QStringLiteral("%1 hat eine unbekannte Form (%2).").arg(what).arg(map[0]));
    }

    MaybeFailure truncatedDefinition(quint32 table)
    {
        return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 ist unvollständig.")
                           .arg(where())
                           .arg(table));
    }

    // The table definition starting at `first`, its continuation pages appended without their
    // 8-byte page headers, as Jet reads it. Every definition page belongs to one table only.
    MaybeFailure readDefinition(quint32 first, std::vector<uchar>& definition)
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
            if (MaybeFailure failure = readPageOfType(number, TableDefinitionPage, page, m_side))
                return failure;
            definition.insert(definition.end(), page.begin() + (definition.empty() ? 0 : 8),
                              page.end());
        }
        return std::nullopt;
    }

    // Columns (fixed-size entries, then their names), then the index definitions that name
    // each index's first page.
    MaybeFailure readShape(quint32 table, const std::vector<uchar>& definition, TableShape& shape)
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
        for (int column = 0; column < numColumns; ++column) {
            const uchar* e = d + entries + size_t(column) * l.columnEntrySize;
            const bool fixed = (e[l.columnFlagsOffset] & 0x01) != 0;
            if (!fixed && (e[0] == kMemoType || e[0] == kOleType))
                shape.longColumns.push_back(
                    {u16(e + l.columnNumberOffset), u16(e + l.columnVariableOffset)});
            if (at + l.columnNameLengthSize > definition.size())
                return truncatedDefinition(table);
            at += l.columnNameLengthSize + (l.jet3 ? d[at] : u16(d + at));
        }
        if (at + numRealIndexes * l.indexDefinitionSize > definition.size())
            return truncatedDefinition(table);
        for (quint32 index = 0; index < numRealIndexes; ++index)
            shape.indexRoots.push_back(
                u32(d + at + index * l.indexDefinitionSize + l.indexFirstPageOffset));
        return std::nullopt;
    }

    // Definition, page maps, data pages with the long values their rows point to, and every
    // page of every index of one table. The catalog's rows lead to the other tables.
    MaybeFailure checkTable(quint32 table, const QString& name)
    {
        if (m_tables.contains(table))
            return std::nullopt;
        const QString outerContext = m_context;
        if (table != kCatalogPage)
            m_context = name.isEmpty() ? QStringLiteral("der Tabelle auf Seite %1").arg(table)
                                       : QStringLiteral("der Tabelle „%1“").arg(name);
        // The sets of pages are as long as the file: a page number is checked before it is kept.
        if (MaybeFailure failure = ensureInside(table))
            return failure;
        m_tables.insert(table);
        MaybeFailure failure = checkTableHere(table);
        if (!failure)
            m_context = outerContext;
        return failure;
    }

    MaybeFailure checkTableHere(quint32 table)
    {
        const bool catalog = table == kCatalogPage;
        TableShape shape;
        {
            std::vector<uchar> definition;
            if (MaybeFailure failure = readDefinition(table, definition))
                return failure;
            if (MaybeFailure failure = readShape(table, definition, shape))
                return failure;
            if (catalog) {
                if (MaybeFailure failure = findCatalogColumns(definition))
                    return failure;
            }
        }

        Page page;
        Page elsewhere;
        const QString context = m_context;
        if (MaybeFailure failure = forEachMappedPage(
                shape.usageMap, QStringLiteral("Die Seitenliste") + where(), m_usageMapPages, false,
                [&](quint32 number) -> MaybeFailure {
                    if (MaybeFailure failure = checkDataPage(table, number, page))
                        return failure;
                    const int count = u16(page.data() + m_format.layout.rowCountOffset);
                    for (int row = 0; row < count; ++row) {
                        RowSpan span;
                        if (!rowSpan(page, row, span))
                            continue;
                        const uchar* bytes = page.data() + span.start;
                        int length = span.end - span.start;
                        if (span.flags & kRowElsewhere) {
                            // A row moved elsewhere is read there; a file with so many that
                            // this would read more than the file once more is read no further
                            // along them, except in the catalog, whose rows name the tables.
                            if (!catalog && ++m_movedReads > quint64(m_pageCount) + 64)
                                continue;
                            const quint32 pageRow = u32(bytes);
                            RowSpan moved;
                            if (MaybeFailure failure = readRow(
                                    pageRow, elsewhere, moved,
                                    QStringLiteral("Eine verschobene Zeile") + where(), true))
                                return failure;
                            if (MaybeFailure failure = checkOwner(table, pageRow >> 8, elsewhere))
                                return failure;
                            bytes = elsewhere.data() + moved.start;
                            length = moved.end - moved.start;
                        }
                        if (MaybeFailure failure =
                                checkLongValues(shape, bytes, length, number, row))
                            return failure;
                        if (catalog) {
                            quint32 id = 0;
                            quint16 type = 0;
                            if (fixedValue(bytes, length, m_idColumn, id) &&
                                fixedValue(bytes, length, m_typeColumn, type) &&
                                (type & 0x7f) == 1) {
                                if (MaybeFailure failure =
                                        checkTable(id & 0x00ffffff, nameOf(bytes, length)))
                                    return failure;
                            }
                        }
                    }
                    return std::nullopt;
                }))
            return failure;

        // Pages with free space are the table's own data pages; the map only has to stay
        // inside the file. A pointer of 0 names none (page 0 is the header).
        if (shape.freeMap != 0) {
            if (MaybeFailure failure = forEachMappedPage(
                    shape.freeMap, QStringLiteral("Die Freiraumliste") + where(), m_freeMapPages,
                    true, [this](quint32 number) -> MaybeFailure {
                        m_freeMapped.insert(number);
                        return std::nullopt;
                    }))
                return failure;
        }
        for (quint32 root : shape.indexRoots) {
            if (MaybeFailure failure = walkIndex(table, root))
                return failure;
        }
        return std::nullopt;
    }

    // A data page of the table whose definition starts at `table`. A page that two tables'
    // maps name fails the owner check for one of them, so none is read twice to good effect.
    MaybeFailure checkDataPage(quint32 table, quint32 number, Page& page)
    {
        if (MaybeFailure failure = readPageOfType(number, DataPage, page, m_walk))
            return failure;
        return checkOwner(table, number, page);
    }

    // Every page of an index, level by level: each level is a chain of pages from its first,
    // the first entry of a level's first page names the first page of the level below, and
    // the lowest level holds the leaves.
    MaybeFailure walkIndex(quint32 table, quint32 root)
    {
        const Layout& l = m_format.layout;
        Page page;
        quint32 first = root;
        for (int depth = 0; depth < kMaxIndexDepth; ++depth) {
            quint8 levelType = 0;
            quint32 previous = 0;
            quint32 below = 0;
            for (quint32 number = first; number != 0;
                 number = u32(page.data() + l.indexNextOffset)) {
                if (MaybeFailure failure = ensureInside(number))
                    return failure;
                if (!m_indexPages.insert(number))
                    return damaged(QStringLiteral("Indexseite %1%2 ist zweimal verwendet.")
                                       .arg(number)
                                       .arg(where()));
                if (MaybeFailure failure = readPageOfType(number, IndexLeafPage, page, m_side))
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
    quint32 firstChild(const Page& page) const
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
            return (quint32(child[0]) << 24) | (quint32(child[1]) << 16) |
                   (quint32(child[2]) << 8) | quint32(child[3]);
        }
        return u32(page.data() + l.indexTailOffset);
    }

    // Memo and OLE values too long for their row lie on pages marked "LVAL": in one row there,
    // or in a chain of rows each naming the next. Each must be there.
    MaybeFailure checkLongValues(const TableShape& shape, const uchar* row, int length,
                                 quint32 number, int rowIndex)
    {
        for (const LongColumn& column : shape.longColumns) {
            int start = 0;
            int end = 0;
            if (!variableSpan(row, length, column.number, column.variableIndex, start, end) ||
                end - start < 12)
                continue;
            const quint32 header = u32(row + start);
            if (header & kLongValueInline)
                continue;
            const quint32 declared = header & kLongValueLengthMask;
            quint32 pointer = u32(row + start + 4);
            const bool onePage = header & kLongValueOnePage;
            const QString what = QStringLiteral("Der lange Wert in Zeile %1 auf Seite %2%3")
                                     .arg(rowIndex)
                                     .arg(number)
                                     .arg(where());
            quint64 held = 0;
            for (int hop = 0; pointer != 0; ++hop) {
                // Each hop of a chain reads a page; a file whose chains would have the check
                // read more than the file twice over is checked no further along them.
                if (hop > 0 && ++m_chainReads > quint64(m_pageCount) + 64)
                    break;
                int rowLength = 0;
                quint32 next = 0;
                if (MaybeFailure failure =
                        checkLongValueRow(pointer, what, onePage, rowLength, next))
                    return failure;
                if (onePage && rowLength >= 0 && quint32(rowLength) != declared)
                    return damaged(QStringLiteral("%1 hat %2 Byte statt %3 (Zeile %4 auf Seite "
                                                  "%5).")
                                       .arg(what)
                                       .arg(rowLength)
                                       .arg(declared)
                                       .arg(pointer & 0xff)
                                       .arg(pointer >> 8));
                if (onePage || rowLength < 0)
                    break;
                held += quint64(rowLength);
                if (held >= declared)
                    break;
                pointer = next;
            }
        }
        return std::nullopt;
    }

    // One row of a long value: on a page of the right kind that holds it. `rowLength` is the
    // value's bytes in it, -1 when a page already seen was not read again.
    MaybeFailure checkLongValueRow(quint32 pointer, const QString& what, bool lastRow,
                                   int& rowLength, quint32& next)
    {
        const quint32 number = pointer >> 8;
        const int index = static_cast<int>(pointer & 0xff);
        const auto missing = [&] {
            return damaged(QStringLiteral("%1 fehlt (Zeile %2 auf Seite %3).")
                               .arg(what)
                               .arg(index)
                               .arg(number));
        };
        rowLength = -1;
        if (lastRow && number < m_longValueRows.size() && m_longValueRows[number] != 0) {
            // Known from an earlier read: how many rows the page holds.
            if (index + 1 >= m_longValueRows[number] && m_longValueRows[number] != 0xff)
                return missing();
            return std::nullopt;
        }
        Page& page = m_longValuePage;
        if (MaybeFailure failure = readPage(number, page, m_side))
            return failure;
        if (page[0] != DataPage || std::memcmp(page.data() + 4, "LVAL", 4) != 0)
            return damaged(QStringLiteral("Seite %1%2 ist keine Seite für lange Werte "
                                          "(Seitentyp %3).")
                               .arg(number)
                               .arg(where())
                               .arg(page[0]));
        m_judged.insert(number);
        if (MaybeFailure failure = judgePage(m_format.layout, number, page.data(), where()))
            return failure;
        const int count = u16(page.data() + m_format.layout.rowCountOffset);
        if (number >= m_longValueRows.size())
            m_longValueRows.resize(size_t(number) + 1 + m_longValueRows.size() / 2);
        m_longValueRows[number] = static_cast<uchar>(qMin(count, 254) + 1);
        RowSpan span;
        if (!rowSpan(page, index, span, true) || (span.flags & kRowDeleted))
            return missing();
        if (lastRow) {
            rowLength = span.end - span.start;
            return std::nullopt;
        }
        if (span.end - span.start < 4)
            return missing();
        next = u32(page.data() + span.start);
        rowLength = span.end - span.start - 4;
        return std::nullopt;
    }

    MaybeFailure findCatalogColumns(const std::vector<uchar>& definition)
    {
        const Layout& l = m_format.layout;
        const uchar* d = definition.data();
        const int numColumns = u16(d + l.numColumnsOffset);
        const quint32 numRealIndexes = u32(d + l.numRealIndexesOffset);
        const size_t entries = size_t(l.columnsStart) + numRealIndexes * l.realIndexEntrySize;
        size_t name = entries + size_t(numColumns) * l.columnEntrySize;
        struct Entry {
            int number;
            bool fixed;
            int variableIndex;
            FixedColumn column;
        };
        std::vector<Entry> columns;
        for (int column = 0; column < numColumns; ++column) {
            const uchar* e = d + entries + size_t(column) * l.columnEntrySize;
            if (name + l.columnNameLengthSize > definition.size())
                return truncatedDefinition(kCatalogPage);
            const int nameLength = l.jet3 ? d[name] : u16(d + name);
            name += l.columnNameLengthSize;
            if (name + nameLength > definition.size())
                return truncatedDefinition(kCatalogPage);
            const QByteArray raw(reinterpret_cast<const char*>(d + name), nameLength);
            const QString text =
                l.jet3 ? QString::fromLatin1(raw)
                       : QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()),
                                            raw.size() / 2);
            name += nameLength;
            Entry entry{u16(e + l.columnNumberOffset),
                        (e[l.columnFlagsOffset] & 0x01) != 0,
                        u16(e + l.columnVariableOffset),
                        {}};
            entry.column = {entry.number, u16(e + l.columnFixedOffset), u16(e + l.columnSizeOffset),
                            0};
            columns.push_back(entry);
            if (text == QLatin1String("Id"))
                m_idColumn = entry.column;
            else if (text == QLatin1String("Type"))
                m_typeColumn = entry.column;
            else if (text == QLatin1String("Name") && !entry.fixed)
                m_nameNumber = entry.number;
        }
        for (const Entry& entry : columns) {
            for (FixedColumn* wanted : {&m_idColumn, &m_typeColumn}) {
                if (entry.fixed && entry.number < wanted->number)
                    ++wanted->fixedBefore;
            }
        }
        if (m_idColumn.number < 0 || m_typeColumn.number < 0 || m_idColumn.size != 4 ||
            m_typeColumn.size != 2)
            return damaged(QStringLiteral("Der Katalog auf Seite %1 hat keine Spalten Id und "
                                          "Type.")
                               .arg(kCatalogPage));
        for (const Entry& entry : columns) {
            if (entry.number == m_nameNumber)
                m_nameVariableIndex = entry.variableIndex;
        }
        return std::nullopt;
    }

    // A fixed-size column's value in a row, false when the row lacks it or it is null.
    template <typename T>
    bool fixedValue(const uchar* row, int length, const FixedColumn& column, T& value) const
    {
        const int countSize = m_format.layout.rowColumnCountSize;
        if (length < countSize)
            return false;
        const int rowColumns = countSize == 1 ? row[0] : u16(row);
        const int maskSize = (rowColumns + 7) / 8;
        if (column.number >= rowColumns || maskSize + countSize + countSize > length)
            return false;
        const uchar* nullMask = row + length - maskSize;
        if (!(nullMask[column.number / 8] & (1 << (column.number % 8))))
            return false;
        const int variableCount =
            countSize == 1 ? row[length - maskSize - 1] : u16(row + length - maskSize - 2);
        if (column.fixedBefore >= rowColumns - variableCount)
            return false;
        const int start = countSize + column.offset;
        if (start + column.size > length)
            return false;
        value = static_cast<T>(column.size == 4 ? u32(row + start) : u16(row + start));
        return true;
    }

    // Where the value of a variable-size column lies in a row; false when the row lacks it or
    // it is null. The offsets lie back to front before the count of variable columns; Jet 3
    // keeps one byte each and, for rows over 256 bytes, a list of the columns that start past
    // each further 256 bytes.
    bool variableSpan(const uchar* row, int length, int number, int variableIndex, int& start,
                      int& end) const
    {
        const bool jet3 = m_format.layout.jet3;
        const int countSize = m_format.layout.rowColumnCountSize;
        if (number < 0 || variableIndex < 0 || length < countSize)
            return false;
        const int rowColumns = jet3 ? row[0] : u16(row);
        const int maskSize = (rowColumns + 7) / 8;
        if (number >= rowColumns || maskSize + 2 * countSize > length)
            return false;
        const uchar* nullMask = row + length - maskSize;
        if (!(nullMask[number / 8] & (1 << (number % 8))))
            return false;
        const int last = length - 1;
        const int variableCount = jet3 ? row[last - maskSize] : u16(row + last - maskSize - 1);
        if (variableIndex >= variableCount)
            return false;
        int bounds[2] = {0, 0};
        if (jet3) {
            int jumps = (length - 1) / 256;
            const int offsets = last - maskSize - jumps - 1;
            if (offsets - variableCount - 1 < 0)
                return false;
            if ((offsets - variableCount) / 256 < jumps)
                --jumps;
            int used = 0;
            for (int i = 0; i <= variableIndex + 1; ++i) {
                while (used < jumps && i == row[last - maskSize - used - 1])
                    ++used;
                if (i >= variableIndex)
                    bounds[i - variableIndex] = row[offsets - i] + used * 256;
            }
        } else {
            const int offsets = last - maskSize - 3;
            if (offsets - 2 * variableCount < 0)
                return false;
            bounds[0] = u16(row + offsets - 2 * variableIndex);
            bounds[1] = u16(row + offsets - 2 * (variableIndex + 1));
        }
        if (bounds[0] < countSize || bounds[0] > bounds[1] || bounds[1] > length)
            return false;
        start = bounds[0];
        end = bounds[1];
        return true;
    }

    // The Name column of a catalog row, for the messages; empty when it cannot be read.
    QString nameOf(const uchar* row, int length) const
    {
        int start = 0;
        int end = 0;
        if (!variableSpan(row, length, m_nameNumber, m_nameVariableIndex, start, end))
            return {};
        const QByteArray raw(reinterpret_cast<const char*>(row + start), end - start);
        return m_format.layout.jet3 ? decodeWindows1252(raw) : decodeJet4Text(raw);
    }

    // Jet 4 text is UTF-16, or, after the mark FF FE, "compressed": runs of one byte per
    // character and runs of two, each 0x00 byte switching between them.
    static QString decodeJet4Text(const QByteArray& raw)
    {
        if (!raw.startsWith("\xff\xfe"))
            return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.constData()),
                                      raw.size() / 2);
        QString text;
        bool oneByte = true;
        for (qsizetype at = 2; at < raw.size();) {
            if (raw[at] == 0) {
                oneByte = !oneByte;
                ++at;
            } else if (oneByte) {
                text += QChar(static_cast<uchar>(raw[at]));
                ++at;
            } else if (at + 1 < raw.size()) {
                text += QChar(static_cast<char16_t>(static_cast<uchar>(raw[at]) |
                                                    (static_cast<uchar>(raw[at + 1]) << 8)));
                at += 2;
            } else {
                break;
            }
        }
        return text;
    }

    PageSource& m_source;
    FileFormat m_format;
    qint64 m_fileSize = 0;
    quint32 m_pageCount = 0;
    ReadAhead m_walk; // the data pages of the table being walked
    ReadAhead m_side; // definitions, maps, index and long-value pages
    Page m_longValuePage;
    FixedColumn m_idColumn;
    FixedColumn m_typeColumn;
    int m_nameNumber = -1;
    int m_nameVariableIndex = -1;
    QString m_context; // which table the pages being read belong to, for the messages
    PageSet m_tables;
    PageSet m_definitionPages;
    PageSet m_usageMapPages;
    PageSet m_freeMapPages;
    PageSet m_indexPages;
    // Per page that holds long values, how many rows it has (plus one, at most 255).
    std::vector<uchar> m_longValueRows;
    quint64 m_chainReads = 0;
    quint64 m_movedReads = 0;
    bool m_pagesHidden = false;
    PageSet m_judged;
    PageSet m_freeMapped;
};

// Judges what the walk of the structure did not: every page no reference named, read in runs
// of up to 1 MiB. The header's page and the catalog's definition tell the judge how the pages
// are read.
MaybeFailure judgeTheRest(PageSource& source, const Checker& checker, qint64 size,
                          AccessPageJudge& judge)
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
        if (!source.read(offset, run.data(), qint64(run.size())))
            return source.failure();
        if (judge.feedAt(offset, run.data(), qint64(run.size())))
            break;
        first += count;
    }
    return std::nullopt;
}

} // namespace

MaybeFailure checkAccessFile(PageSource& source)
{
    return Checker(source).run();
}

MaybeFailure checkAccessFile(const QString& path)
{
    auto opened = PathPageSource::open(path);
    if (const Failure* failure = std::get_if<Failure>(&opened))
        return *failure;
    return checkAccessFile(*std::get<std::unique_ptr<PathPageSource>>(opened));
}

MaybeFailure checkAccessFileHandle(qintptr handle)
{
    HandlePageSource source(handle);
    return checkAccessFile(source);
}

MaybeFailure checkWholeAccessFile(PageSource& source, AccessPageJudge& judge)
{
    Checker checker(source);
    if (MaybeFailure failure = checker.run())
        return failure;
    if (checker.pagesHidden())
        return std::nullopt;
    const qint64 size = source.size();
    if (size < 0)
        return source.failure();
    if (judge.fed() != size) {
        if (MaybeFailure failure = judgeTheRest(source, checker, size, judge))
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
