// The catalog (MSysObjects): its rows name the tables, each walked in turn.
#include "accessfile/StructureCheck.h"
#include "core/Windows1252.h"

#include <algorithm>
#include <vector>

namespace AccessFormat
{

namespace
{

// Jet 4 text is UTF-16, or, after the mark FF FE, "compressed": runs of one byte per
// character and runs of two, each 0x00 byte switching between them.
QString decodeJet4Text(const QByteArray& raw)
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

// A row that was moved: where it lies now, and where the pointer to it is (both page << 8 | row).
struct MovedRow {
    quint32 target;
    quint32 pointer;
};

// So many moved rows are kept before they are read: 1 MiB. Each batch may read the pages its
// rows were moved to once more, so a table must have this many before any page is read twice.
constexpr size_t kMovedBatch = 131072;

} // namespace

// Definition, page maps, data pages with the long values their rows point to, and every
// page of every index of one table. The catalog's rows lead to the other tables.
// Its name, for the messages, is read from the catalog row only for a table not yet checked.
MaybeFailure StructureCheck::checkTable(quint32 table, const uchar* catalogRow, int length)
{
    if (m_tables.contains(table))
        return std::nullopt;
    const QString outerContext = m_context;
    if (table != kCatalogPage) {
        const QString name = catalogRow ? nameOf(catalogRow, length) : QString();
        m_context = name.isEmpty() ? QStringLiteral("der Tabelle auf Seite %1").arg(table)
                                   : QStringLiteral("der Tabelle „%1“").arg(name);
    }
    // The sets of pages are as long as the file: a page number is checked before it is kept.
    if (MaybeFailure failure = ensureInside(table))
        return failure;
    m_tables.insert(table);
    MaybeFailure failure = checkTableHere(table);
    if (!failure)
        m_context = outerContext;
    return failure;
}

MaybeFailure StructureCheck::checkTableHere(quint32 table)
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

    // What a row holds: the long values it points to, and in the catalog the tables.
    const auto checkValues = [&](const uchar* bytes, int length, quint32 number,
                                 int row) -> MaybeFailure {
        if (MaybeFailure failure = checkLongValues(shape, bytes, length, number, row))
            return failure;
        quint32 id = 0;
        quint16 type = 0;
        if (catalog && fixedValue(bytes, length, m_idColumn, id) &&
            fixedValue(bytes, length, m_typeColumn, type) && (type & 0x7f) == 1)
            return checkTable(id & 0x00ffffff, bytes, length);
        return std::nullopt;
    };
    // Rows moved elsewhere are read there in the order of the pages they were moved to, a batch
    // at a time, so that a page many of them were moved to is read once, not once per row.
    std::vector<MovedRow> moved;
    Page elsewhere;
    const auto checkMoved = [&]() -> MaybeFailure {
        std::stable_sort(moved.begin(), moved.end(), [](const MovedRow& a, const MovedRow& b) {
            return a.target >> 8 < b.target >> 8;
        });
        // Rows moved to the page just read are found on it without reading it again.
        quint32 held = 0xffffffffu;
        for (const MovedRow& row : moved) {
            RowSpan span;
            if (MaybeFailure failure =
                    checkMovedRow(table, row.target, elsewhere, span, held == row.target >> 8))
                return failure;
            held = row.target >> 8;
            if (MaybeFailure failure =
                    checkValues(elsewhere.data() + span.start, span.end - span.start,
                                row.pointer >> 8, int(row.pointer & 0xff)))
                return failure;
        }
        moved.clear();
        return std::nullopt;
    };

    Page page;
    PageRun& run = m_runs[catalog ? 0 : 1];
    run.count = 0;
    if (MaybeFailure failure = forEachMappedPage(
            shape.usageMap, QStringLiteral("Die Seitenliste") + where(), m_usageMapPages, false,
            [&](quint32 number, quint32 runAhead) -> MaybeFailure {
                if (MaybeFailure failure = checkDataPage(table, number, runAhead, run, page))
                    return failure;
                const int count = u16(page.data() + m_format.layout.rowCountOffset);
                for (int row = 0; row < count; ++row) {
                    RowSpan span;
                    if (!rowSpan(page, row, span))
                        continue;
                    const uchar* bytes = page.data() + span.start;
                    if (span.flags & kRowElsewhere) {
                        moved.push_back({u32(bytes), number << 8 | quint32(row)});
                        if (moved.size() < kMovedBatch)
                            continue;
                        if (MaybeFailure failure = checkMoved())
                            return failure;
                        continue;
                    }
                    if (MaybeFailure failure =
                            checkValues(bytes, span.end - span.start, number, row))
                        return failure;
                }
                return std::nullopt;
            }))
        return failure;
    if (MaybeFailure failure = checkMoved())
        return failure;

    // Pages with free space are the table's own data pages; the map only has to stay
    // inside the file. A pointer of 0 names none (page 0 is the header).
    if (shape.freeMap != 0) {
        if (MaybeFailure failure = forEachMappedPage(
                shape.freeMap, QStringLiteral("Die Freiraumliste") + where(), m_freeMapPages, true,
                [this](quint32 number, quint32) -> MaybeFailure {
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

// A data page of the table whose definition starts at `table`, read with the next pages its
// map names, `runAhead` in all. A page that two tables' maps name fails the owner check for
// one of them, so none is read twice to good effect.
MaybeFailure StructureCheck::checkDataPage(quint32 table, quint32 number, quint32 runAhead,
                                           PageRun& run, Page& page)
{
    if (number < run.first || number >= run.first + run.count) {
        if (MaybeFailure failure = readRun(run, number, runAhead))
            return failure;
    }
    const size_t pageSize = static_cast<size_t>(m_format.layout.pageSize);
    page.assign(run.bytes.begin() + (number - run.first) * pageSize,
                run.bytes.begin() + (number - run.first + 1) * pageSize);
    if (MaybeFailure failure = judgeAs(number, DataPage, page))
        return failure;
    return checkOwner(table, number, page);
}

// A row moved elsewhere is read there, on a data page of the same table. Jet moves a row that
// grows once more by changing the pointer it left behind, so a row pointed to never points on:
// a chain of such pointers is damage, and it could make a walk go round forever.
MaybeFailure StructureCheck::checkMovedRow(quint32 table, quint32 pageRow, Page& page,
                                           RowSpan& span, bool pageHeld)
{
    const QString what = QStringLiteral("Eine verschobene Zeile") + where();
    if (pageHeld) {
        // The page was read, judged and found the table's for the row before.
        if (MaybeFailure failure = rowOn(page, pageRow, span, what, true))
            return failure;
    } else {
        if (MaybeFailure failure = readRow(pageRow, page, span, what, Reading::MovedRow, true))
            return failure;
        if (MaybeFailure failure = checkOwner(table, pageRow >> 8, page))
            return failure;
    }
    if (span.flags & kRowElsewhere)
        return damaged(QStringLiteral("%1 verweist auf eine weitere verschobene Zeile (Zeile %2 "
                                      "auf Seite %3).")
                           .arg(what)
                           .arg(pageRow & 0xff)
                           .arg(pageRow >> 8));
    return std::nullopt;
}

MaybeFailure StructureCheck::findCatalogColumns(const std::vector<uchar>& definition)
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
        entry.column = {entry.number, u16(e + l.columnFixedOffset), u16(e + l.columnSizeOffset), 0};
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
bool StructureCheck::fixedValue(const uchar* row, int length, const FixedColumn& column,
                                T& value) const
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

// The Name column of a catalog row, for the messages; empty when it cannot be read.
QString StructureCheck::nameOf(const uchar* row, int length) const
{
    int start = 0;
    int end = 0;
    if (!variableSpan(row, length, m_nameNumber, m_nameVariableIndex, start, end))
        return {};
    const QByteArray raw(reinterpret_cast<const char*>(row + start), end - start);
    return m_format.layout.jet3 ? decodeWindows1252(raw) : decodeJet4Text(raw);
}

} // namespace AccessFormat
