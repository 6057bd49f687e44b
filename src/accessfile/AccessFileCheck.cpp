#include "accessfile/AccessFileCheck.h"

#include "core/Windows1252.h"

#include <QLocale>

#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace
{

enum PageType : quint8 {
    HeaderPage = 0x00,
    DataPage = 0x01,
    TableDefinitionPage = 0x02,
    IndexNodePage = 0x03,
    IndexLeafPage = 0x04,
    UsageMapPage = 0x05,
};

// The most pages read at once while a walk goes from one page to the next: 128 KiB of Jet 4.
constexpr quint32 kReadAhead = 32;

// The catalog's own table definition always sits on this page.
constexpr quint32 kCatalogPage = 2;

// Where the fields sit in Jet 3 pages and in Jet 4 pages (which ACE keeps).
struct Layout {
    bool jet3;
    int pageSize;
    int rowCountOffset;   // data page: number of rows, the row offsets follow
    int numColumnsOffset; // table definition: number of columns (number of variable ones before)
    int numRealIndexesOffset;
    int usageMapOffset; // row pointer to the map of the table's pages
    int freeMapOffset;  // row pointer to the map of its pages with free space
    int columnsStart;   // after the per-index entries
    int realIndexEntrySize;
    int columnEntrySize;
    int columnNumberOffset;
    int columnFlagsOffset;
    int columnVariableOffset;
    int columnFixedOffset;
    int columnSizeOffset;
    int columnNameLengthSize;
    int indexDefinitionSize;
    int indexFirstPageOffset;
    int rowColumnCountSize; // a row starts with its number of columns
};

constexpr Layout kJet3{true, 2048, 0x08, 25, 31, 35, 39, 43, 8, 18, 1, 13, 3, 14, 16, 1, 39, 34, 1};
constexpr Layout kJet4{false, 4096, 0x0c, 45, 51, 55, 59, 63, 12, 25,
                       5,     15,   7,    21, 23, 2,  52, 38, 2};

constexpr quint16 kRowDeleted = 0x8000;
constexpr quint16 kRowElsewhere = 0x4000; // the row holds a pointer to the row's real place
constexpr quint16 kRowOffsetMask = 0x1fff;

quint16 u16(const uchar* at)
{
    return static_cast<quint16>(at[0] | (at[1] << 8));
}

quint32 u32(const uchar* at)
{
    return static_cast<quint32>(at[0]) | (static_cast<quint32>(at[1]) << 8) |
           (static_cast<quint32>(at[2]) << 16) | (static_cast<quint32>(at[3]) << 24);
}

// RC4 as Jet uses it to hide parts of the header and, in encoded databases, every page.
class Rc4
{
public:
    explicit Rc4(const std::array<uchar, 4>& key)
    {
        for (int i = 0; i < 256; ++i)
            m_state[i] = static_cast<uchar>(i);
        uchar j = 0;
        for (int i = 0; i < 256; ++i) {
            j = static_cast<uchar>(j + m_state[i] + key[i % 4]);
            std::swap(m_state[i], m_state[j]);
        }
    }

    void apply(uchar* data, size_t length)
    {
        for (size_t n = 0; n < length; ++n) {
            m_i = static_cast<uchar>(m_i + 1);
            m_j = static_cast<uchar>(m_j + m_state[m_i]);
            std::swap(m_state[m_i], m_state[m_j]);
            data[n] ^= m_state[static_cast<uchar>(m_state[m_i] + m_state[m_j])];
        }
    }

private:
    std::array<uchar, 256> m_state{};
    uchar m_i = 0;
    uchar m_j = 0;
};

std::array<uchar, 4> littleEndian(quint32 value)
{
    return {static_cast<uchar>(value), static_cast<uchar>(value >> 8),
            static_cast<uchar>(value >> 16), static_cast<uchar>(value >> 24)};
}

QString sizeText(qint64 bytes)
{
    const QLocale german(QLocale::German, QLocale::Germany);
    if (bytes >= (1 << 20) && bytes % (1 << 20) == 0)
        return QStringLiteral("%1 MiB").arg(german.toString(bytes >> 20));
    if (bytes >= 1024 && bytes % 1024 == 0)
        return QStringLiteral("%1 KiB").arg(german.toString(bytes >> 10));
    return QStringLiteral("%1 Byte").arg(german.toString(bytes));
}

Failure damaged(const QString& what)
{
    return {AccessFileError::Damaged, QStringLiteral("Die Datenbank ist beschädigt: ") + what};
}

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

// One page, read and decoded.
using Page = std::vector<uchar>;

// A table as the catalog lists it.
struct CatalogTable {
    quint32 definition = 0;
    QString name;
};

// A row's bytes within its page.
struct RowSpan {
    int start = 0;
    int end = 0;
    quint16 flags = 0;
};

class Checker
{
public:
    explicit Checker(PageSource& source) : m_source(source) {}

    MaybeFailure run()
    {
        if (MaybeFailure failure = readHeader())
            return failure;
        // An ACE database encrypted with a password hides its pages under a key derived from
        // the password, which we do not have: only the header and the whole pages can be checked.
        if (m_ace && m_pageKey != 0)
            return std::nullopt;
        m_context = QStringLiteral("des Katalogs (MSysObjects)");
        std::vector<CatalogTable> tables;
        if (MaybeFailure failure = readCatalog(tables))
            return failure;
        if (MaybeFailure failure = checkTable(kCatalogPage))
            return failure;
        for (const CatalogTable& table : tables) {
            if (m_checkedTables.count(table.definition))
                continue;
            m_context = table.name.isEmpty()
                            ? QStringLiteral("der Tabelle auf Seite %1").arg(table.definition)
                            : QStringLiteral("der Tabelle „%1“").arg(table.name);
            if (MaybeFailure failure = checkTable(table.definition))
                return failure;
        }
        return std::nullopt;
    }

private:
    MaybeFailure readHeader()
    {
        m_fileSize = m_source.size();
        if (m_fileSize < 0)
            return m_source.failure();
        if (m_fileSize == 0)
            return damaged(QStringLiteral("Die Datei ist leer (0 Byte)."));

        // Signature (20 bytes), version (4 bytes) and the hidden part of the header up to the
        // encoding key; Jet 3 hides 126 bytes from 0x18 on, Jet 4 128, both cover the key.
        constexpr int kHidden = 0x18;
        constexpr int kKeyOffset = 0x3e;
        std::array<uchar, kKeyOffset + 4> head{};
        const qint64 headLength = qMin<qint64>(m_fileSize, static_cast<qint64>(head.size()));
        if (!m_source.read(0, reinterpret_cast<char*>(head.data()), headLength))
            return m_source.failure();
        static const uchar kMagic[4] = {0x00, 0x01, 0x00, 0x00};
        const bool jetSignature = headLength >= 0x18 && std::memcmp(head.data(), kMagic, 4) == 0 &&
                                  std::memcmp(head.data() + 4, "Standard Jet DB\0", 16) == 0;
        const bool aceSignature = headLength >= 0x18 && std::memcmp(head.data(), kMagic, 4) == 0 &&
                                  std::memcmp(head.data() + 4, "Standard ACE DB\0", 16) == 0;
        if (!jetSignature && !aceSignature)
            return Failure{AccessFileError::Damaged,
                           QStringLiteral("Die Datei ist keine Access-Datenbank (Kennung fehlt).")};

        // The format's version is the one byte at 0x14: Jet 3 is 0, Jet 4 1; Access 2007 and
        // later write "ACE" and 2 upwards. The byte after it is something else (Access 2010
        // writes 1 there).
        const quint8 version = head[0x14];
        const bool known = jetSignature ? version <= 1 : version >= 2;
        if (!known)
            return Failure{AccessFileError::Damaged,
                           QStringLiteral("Die Datei ist keine lesbare Access-Datenbank "
                                          "(unbekannte Version %1).")
                               .arg(version)};
        m_layout = version == 0 ? kJet3 : kJet4;
        m_ace = aceSignature;
        const int pageSize = m_layout.pageSize;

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

        Rc4 headerKey(littleEndian(0x6b39dac7));
        headerKey.apply(head.data() + kHidden, head.size() - kHidden);
        m_pageKey = u32(head.data() + kKeyOffset);
        return std::nullopt;
    }

    Failure missingPage(quint64 number) const
    {
        return damaged(QStringLiteral("Seite %1%2 fehlt (Datei endet nach %3).")
                           .arg(number)
                           .arg(where(), sizeText(m_fileSize)));
    }

    MaybeFailure readPage(quint32 number, Page& page)
    {
        if (number >= m_pageCount)
            return missingPage(number);
        const size_t pageSize = static_cast<size_t>(m_layout.pageSize);
        page.resize(pageSize);
        if (number < m_aheadFirst || number >= m_aheadFirst + m_aheadCount) {
            // A table's data pages mostly follow one another: while a walk goes on page after
            // page, read ever longer runs at once, which a file on a network share rewards.
            m_run = number == m_lastPage + 1 ? qMin<quint32>(m_run * 2, kReadAhead) : 1;
            const quint32 count = qMin<quint32>(m_run, m_pageCount - number);
            m_ahead.resize(count * pageSize);
            if (!m_source.read(static_cast<qint64>(number) * m_layout.pageSize,
                               reinterpret_cast<char*>(m_ahead.data()),
                               static_cast<qint64>(count * pageSize))) {
                m_aheadCount = 0;
                return m_source.failure();
            }
            m_aheadFirst = number;
            m_aheadCount = count;
        }
        m_lastPage = number;
        std::memcpy(page.data(), m_ahead.data() + (number - m_aheadFirst) * pageSize, pageSize);
        // An encoded database hides every page but the header under its own key.
        if (m_pageKey != 0 && number != 0) {
            Rc4 key(littleEndian(m_pageKey ^ number));
            key.apply(page.data(), page.size());
        }
        return std::nullopt;
    }

    MaybeFailure readPageOfType(quint32 number, quint8 type, Page& page)
    {
        if (MaybeFailure failure = readPage(number, page))
            return failure;
        const bool isIndex = type == IndexNodePage || type == IndexLeafPage;
        if (page[0] == type || (isIndex && (page[0] == IndexNodePage || page[0] == IndexLeafPage)))
            return std::nullopt;
        return damaged(QStringLiteral("Seite %1%2 ist %3 (Seitentyp %4).")
                           .arg(number)
                           .arg(where(), pageTypeName(type))
                           .arg(page[0]));
    }

    // The rows of a data page lie back to front from its end; each entry of the row list gives
    // a row's start, and the row ends where the row before it starts.
    MaybeFailure rowCount(quint32 number, const Page& page, int& count)
    {
        const int rco = m_layout.rowCountOffset;
        count = u16(page.data() + rco);
        if (rco + 2 + 2 * count > m_layout.pageSize)
            return damaged(QStringLiteral("Die Zeilenliste von Seite %1%2 ist zu lang "
                                          "(%3 Zeilen).")
                               .arg(number)
                               .arg(where())
                               .arg(count));
        return std::nullopt;
    }

    // A row that another row points to carries the deleted mark, so that a scan of its page
    // skips it; `pointedTo` checks its place all the same.
    MaybeFailure rowSpan(quint32 number, const Page& page, int row, RowSpan& span,
                         bool pointedTo = false)
    {
        const int rco = m_layout.rowCountOffset;
        const int listEnd = rco + 2 + 2 * u16(page.data() + rco);
        const quint16 entry = u16(page.data() + rco + 2 + 2 * row);
        span.flags = entry & (kRowDeleted | kRowElsewhere);
        span.start = entry & kRowOffsetMask;
        span.end =
            row == 0 ? m_layout.pageSize : (u16(page.data() + rco + 2 * row) & kRowOffsetMask);
        if ((span.flags & kRowDeleted) && !pointedTo)
            return std::nullopt;
        if (span.start < listEnd || span.start >= span.end || span.end > m_layout.pageSize)
            return damaged(QStringLiteral("Zeile %1 auf Seite %2%3 liegt außerhalb der Seite "
                                          "(Bytes %4 bis %5).")
                               .arg(row)
                               .arg(number)
                               .arg(where())
                               .arg(span.start)
                               .arg(span.end));
        if ((span.flags & kRowElsewhere) && span.end - span.start < 4)
            return damaged(QStringLiteral("Zeile %1 auf Seite %2%3 ist zu kurz.")
                               .arg(row)
                               .arg(number)
                               .arg(where()));
        return std::nullopt;
    }

    // A data page of the table whose definition starts at `table`, with a sane row list.
    MaybeFailure checkDataPage(quint32 table, quint32 number, Page& page)
    {
        if (MaybeFailure failure = readPageOfType(number, DataPage, page))
            return failure;
        if (MaybeFailure failure = checkOwner(table, number, page))
            return failure;
        int count = 0;
        if (MaybeFailure failure = rowCount(number, page, count))
            return failure;
        RowSpan span;
        for (int row = 0; row < count; ++row) {
            if (MaybeFailure failure = rowSpan(number, page, row, span))
                return failure;
        }
        return std::nullopt;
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

    QString where() const
    {
        return m_context.isEmpty() ? QString() : QStringLiteral(" ") + m_context;
    }

    // The bytes of the row that `pageRow` (page << 8 | row) names, on a data page.
    MaybeFailure readRow(quint32 pageRow, std::vector<uchar>& row, const QString& what)
    {
        const quint32 number = pageRow >> 8;
        const int index = static_cast<int>(pageRow & 0xff);
        if (MaybeFailure failure = readPageOfType(number, DataPage, m_rowPage))
            return failure;
        int count = 0;
        if (MaybeFailure failure = rowCount(number, m_rowPage, count))
            return failure;
        RowSpan span;
        if (index >= count || rowSpan(number, m_rowPage, index, span) || (span.flags & kRowDeleted))
            return damaged(QStringLiteral("%1 fehlt (Zeile %2 auf Seite %3).")
                               .arg(what)
                               .arg(index)
                               .arg(number));
        row.assign(m_rowPage.begin() + span.start, m_rowPage.begin() + span.end);
        return std::nullopt;
    }

    // Calls `visit` with each page that a page map names. A map is either a start page and a
    // bitmap (kind 0) or a list of map pages, each a bitmap over its own range (kind 1).
    MaybeFailure forEachMappedPage(quint32 pageRow, const QString& what,
                                   const std::function<MaybeFailure(quint32)>& visit)
    {
        std::vector<uchar> map;
        if (MaybeFailure failure = readRow(pageRow, map, what))
            return failure;
        const auto visitBits = [&](const uchar* bits, size_t bytes,
                                   quint64 firstPage) -> MaybeFailure {
            for (size_t byte = 0; byte < bytes; ++byte) {
                if (!bits[byte])
                    continue;
                for (int bit = 0; bit < 8; ++bit) {
                    if (!(bits[byte] & (1 << bit)))
                        continue;
                    const quint64 number = firstPage + byte * 8 + static_cast<quint64>(bit);
                    if (number >= m_pageCount)
                        return missingPage(number);
                    if (MaybeFailure failure = visit(static_cast<quint32>(number)))
                        return failure;
                }
            }
            return std::nullopt;
        };
        if (map.empty())
            return damaged(QStringLiteral("%1 ist leer.").arg(what));
        if (map[0] == 0) {
            if (map.size() < 5)
                return damaged(QStringLiteral("%1 ist zu kurz.").arg(what));
            return visitBits(map.data() + 5, map.size() - 5, u32(map.data() + 1));
        }
        if (map[0] == 1) {
            const quint64 pagesPerMapPage = static_cast<quint64>(m_layout.pageSize - 4) * 8;
            Page mapPage;
            for (size_t entry = 0; entry + 1 + 4 <= map.size(); entry += 4) {
                const quint32 number = u32(map.data() + 1 + entry);
                if (number == 0)
                    continue;
                if (MaybeFailure failure = readPageOfType(number, UsageMapPage, mapPage))
                    return failure;
                if (MaybeFailure failure = visitBits(mapPage.data() + 4, mapPage.size() - 4,
                                                     entry / 4 * pagesPerMapPage))
                    return failure;
            }
            return std::nullopt;
        }
        return damaged(QStringLiteral("%1 hat eine unbekannte Form (%2).").arg(what).arg(map[0]));
    }

    // The table definition starting at `first`, its continuation pages appended without their
    // 8-byte page headers, as Jet reads it.
    MaybeFailure readDefinition(quint32 first, std::vector<uchar>& definition)
    {
        Page page;
        std::set<quint32> seen;
        definition.clear();
        for (quint32 number = first; number != 0; number = u32(page.data() + 4)) {
            if (!seen.insert(number).second)
                return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 verweist im "
                                              "Kreis (Seite %3).")
                                   .arg(where())
                                   .arg(first)
                                   .arg(number));
            if (MaybeFailure failure = readPageOfType(number, TableDefinitionPage, page))
                return failure;
            definition.insert(definition.end(), page.begin() + (definition.empty() ? 0 : 8),
                              page.end());
        }
        return std::nullopt;
    }

    MaybeFailure truncatedDefinition(quint32 table)
    {
        return damaged(QStringLiteral("Die Tabellendefinition%1 auf Seite %2 ist unvollständig.")
                           .arg(where())
                           .arg(table));
    }

    // Definition, page maps, data pages and index start pages of one table.
    MaybeFailure checkTable(quint32 table)
    {
        m_checkedTables.insert(table);
        std::vector<uchar> definition;
        if (MaybeFailure failure = readDefinition(table, definition))
            return failure;
        const Layout& l = m_layout;
        const uchar* d = definition.data();
        const int numColumns = u16(d + l.numColumnsOffset);
        const quint32 numRealIndexes = u32(d + l.numRealIndexesOffset);
        const quint32 usageMap = u32(d + l.usageMapOffset);
        const quint32 freeMap = u32(d + l.freeMapOffset);

        Page page;
        if (MaybeFailure failure = forEachMappedPage(
                usageMap, QStringLiteral("Die Seitenliste") + where(),
                [&](quint32 number) { return checkDataPage(table, number, page); }))
            return failure;
        // Pages with free space are the table's own data pages; the map only has to stay
        // inside the file. A pointer of 0 names none (page 0 is the header).
        if (freeMap != 0) {
            if (MaybeFailure failure =
                    forEachMappedPage(freeMap, QStringLiteral("Die Freiraumliste") + where(),
                                      [](quint32) -> MaybeFailure { return std::nullopt; }))
                return failure;
        }

        // Columns (fixed-size entries, then their names), then the index definitions that
        // name each index's first page.
        if (numRealIndexes > 1000)
            return truncatedDefinition(table);
        size_t at = static_cast<size_t>(l.columnsStart) + numRealIndexes * l.realIndexEntrySize +
                    static_cast<size_t>(numColumns) * l.columnEntrySize;
        for (int column = 0; column < numColumns; ++column) {
            if (at + l.columnNameLengthSize > definition.size())
                return truncatedDefinition(table);
            at += l.columnNameLengthSize + (l.jet3 ? d[at] : u16(d + at));
        }
        if (at + numRealIndexes * l.indexDefinitionSize > definition.size())
            return truncatedDefinition(table);
        for (quint32 index = 0; index < numRealIndexes; ++index) {
            const quint32 firstPage =
                u32(d + at + index * l.indexDefinitionSize + l.indexFirstPageOffset);
            if (MaybeFailure failure = readPageOfType(firstPage, IndexLeafPage, page))
                return failure;
            if (MaybeFailure failure = checkOwner(table, firstPage, page))
                return failure;
        }
        return std::nullopt;
    }

    // Finds the tables in the catalog: rows of type 1 (local table); the low 24 bits of their
    // Id are the page of the table's definition.
    MaybeFailure readCatalog(std::vector<CatalogTable>& tables)
    {
        std::vector<uchar> definition;
        if (MaybeFailure failure = readDefinition(kCatalogPage, definition))
            return failure;
        if (MaybeFailure failure = findCatalogColumns(definition))
            return failure;

        const Layout& l = m_layout;
        const quint32 usageMap = u32(definition.data() + l.usageMapOffset);
        Page page;
        Page elsewhere;
        return forEachMappedPage(
            usageMap, QStringLiteral("Die Seitenliste") + where(),
            [&](quint32 number) -> MaybeFailure {
                if (MaybeFailure failure = checkDataPage(kCatalogPage, number, page))
                    return failure;
                int count = 0;
                if (MaybeFailure failure = rowCount(number, page, count))
                    return failure;
                for (int row = 0; row < count; ++row) {
                    RowSpan span;
                    if (MaybeFailure failure = rowSpan(number, page, row, span))
                        return failure;
                    if (span.flags & kRowDeleted)
                        continue;
                    const uchar* bytes = page.data() + span.start;
                    int length = span.end - span.start;
                    if (span.flags & kRowElsewhere) {
                        const quint32 pageRow = u32(bytes);
                        const quint32 target = pageRow >> 8;
                        if (MaybeFailure failure = checkDataPage(kCatalogPage, target, elsewhere))
                            return failure;
                        RowSpan moved;
                        int targetCount = 0;
                        if (MaybeFailure failure = rowCount(target, elsewhere, targetCount))
                            return failure;
                        if (static_cast<int>(pageRow & 0xff) >= targetCount)
                            return damaged(QStringLiteral("Zeile %1 auf Seite %2%3 fehlt.")
                                               .arg(pageRow & 0xff)
                                               .arg(target)
                                               .arg(where()));
                        if (MaybeFailure failure = rowSpan(
                                target, elsewhere, static_cast<int>(pageRow & 0xff), moved, true))
                            return failure;
                        bytes = elsewhere.data() + moved.start;
                        length = moved.end - moved.start;
                    }
                    quint32 id = 0;
                    quint16 type = 0;
                    if (!fixedValue(bytes, length, m_idColumn, id) ||
                        !fixedValue(bytes, length, m_typeColumn, type))
                        continue;
                    if ((type & 0x7f) == 1)
                        tables.push_back({id & 0x00ffffff, nameOf(bytes, length)});
                }
                return std::nullopt;
            });
    }

    struct FixedColumn {
        int number = -1; // position in the row's null mask
        int offset = 0;  // after the row's column count
        int size = 0;
        int fixedBefore = 0; // fixed columns with a lower number: a short row may lack it
    };

    MaybeFailure findCatalogColumns(const std::vector<uchar>& definition)
    {
        const Layout& l = m_layout;
        const uchar* d = definition.data();
        const int numColumns = u16(d + l.numColumnsOffset);
        const quint32 numRealIndexes = u32(d + l.numRealIndexesOffset);
        if (numRealIndexes > 1000)
            return truncatedDefinition(kCatalogPage);
        const size_t entries =
            static_cast<size_t>(l.columnsStart) + numRealIndexes * l.realIndexEntrySize;
        size_t name = entries + static_cast<size_t>(numColumns) * l.columnEntrySize;
        struct Entry {
            int number;
            bool fixed;
            int variableIndex;
            FixedColumn column;
        };
        std::vector<Entry> columns;
        for (int column = 0; column < numColumns; ++column) {
            const uchar* e = d + entries + static_cast<size_t>(column) * l.columnEntrySize;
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
        const int countSize = m_layout.rowColumnCountSize;
        if (length < countSize)
            return false;
        const int rowColumns = countSize == 1 ? row[0] : u16(row);
        const int maskSize = (rowColumns + 7) / 8;
        if (column.number >= rowColumns || maskSize + countSize > length)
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

    // The Name column of a catalog row, for the messages; empty when it cannot be read.
    QString nameOf(const uchar* row, int length) const
    {
        const bool jet3 = m_layout.jet3;
        const int countSize = m_layout.rowColumnCountSize;
        if (m_nameNumber < 0 || m_nameVariableIndex < 0 || length < countSize)
            return {};
        const int rowColumns = jet3 ? row[0] : u16(row);
        const int maskSize = (rowColumns + 7) / 8;
        if (m_nameNumber >= rowColumns || maskSize + 2 * countSize > length)
            return {};
        const uchar* nullMask = row + length - maskSize;
        if (!(nullMask[m_nameNumber / 8] & (1 << (m_nameNumber % 8))))
            return {};
        const int last = length - 1; // the row's last byte
        const int variableCount = jet3 ? row[last - maskSize] : u16(row + last - maskSize - 1);
        if (m_nameVariableIndex >= variableCount)
            return {};
        // Where the value starts and ends: the variable columns' offsets lie back to front
        // before the count; Jet 3 keeps one byte each and, for rows over 256 bytes, a list of
        // the columns that start past each further 256 bytes.
        int bounds[2] = {0, 0};
        if (jet3) {
            int jumps = (length - 1) / 256;
            const int offsets = last - maskSize - jumps - 1;
            if (offsets - variableCount < 0 || offsets - variableCount - 1 < 0)
                return {};
            if ((offsets - variableCount) / 256 < jumps)
                --jumps;
            int used = 0;
            for (int i = 0; i <= m_nameVariableIndex + 1; ++i) {
                while (used < jumps && i == row[last - maskSize - used - 1])
                    ++used;
                if (i >= m_nameVariableIndex)
                    bounds[i - m_nameVariableIndex] = row[offsets - i] + used * 256;
            }
        } else {
            const int offsets = last - maskSize - 3;
            if (offsets - 2 * variableCount < 0)
                return {};
            bounds[0] = u16(row + offsets - 2 * m_nameVariableIndex);
            bounds[1] = u16(row + offsets - 2 * (m_nameVariableIndex + 1));
        }
        if (bounds[0] < countSize || bounds[0] > bounds[1] || bounds[1] > length)
            return {};
        const QByteArray raw(reinterpret_cast<const char*>(row + bounds[0]), bounds[1] - bounds[0]);
        return jet3 ? decodeWindows1252(raw) : decodeJet4Text(raw);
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
    Layout m_layout = kJet3;
    qint64 m_fileSize = 0;
    quint32 m_pageCount = 0;
    quint32 m_pageKey = 0;
    bool m_ace = false;
    Page m_rowPage;
    std::vector<uchar> m_ahead; // pages read in one go, as they are in the file
    quint32 m_aheadFirst = 0;
    quint32 m_aheadCount = 0;
    quint32 m_lastPage = 0xffffffffu;
    quint32 m_run = 1;
    FixedColumn m_idColumn;
    FixedColumn m_typeColumn;
    int m_nameNumber = -1;
    int m_nameVariableIndex = -1;
    QString m_context; // which table the pages being read belong to, for the messages
    std::set<quint32> m_checkedTables;
};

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
