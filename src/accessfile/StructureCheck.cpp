// The start of the walk, and reading pages and rows for every part of it.
#include "accessfile/StructureCheck.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace AccessFormat
{

namespace
{

// Pages the walk may come back to, kept decoded: 256 KiB of Jet 4.
constexpr size_t kCachedPages = 64;
// The most pages read at once beside the walk over a table's data pages: 128 KiB of Jet 4.
constexpr quint32 kReadAhead = 32;

// Whose references had pages read again, for the message.
QString referencesFrom(Reading why)
{
    switch (why) {
    case Reading::Definition:
        return QStringLiteral("von Tabellendefinitionen");
    case Reading::PageMap:
        return QStringLiteral("von Seitenlisten");
    case Reading::DataPages:
        return QStringLiteral("von Seitenlisten auf Datenseiten");
    case Reading::MovedRow:
        return QStringLiteral("von verschobenen Zeilen");
    case Reading::LongValue:
        return QStringLiteral("auf lange Werte");
    case Reading::Index:
        return QStringLiteral("von Indizes");
    case Reading::Header:
    case Reading::Rest:
        break;
    }
    return QString();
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

// The walk's larger buffers, kept for the thread's next check: one check after another (the
// generations of a backup, the list of backups) would otherwise have the system hand them
// out afresh, page by page, every time.
struct SpareBuffers {
    std::vector<uchar> cache;
    std::vector<uchar> ahead;
    std::vector<uchar> runs[2];
};

SpareBuffers& spareBuffers()
{
    thread_local SpareBuffers spare;
    return spare;
}

} // namespace

StructureCheck::StructureCheck(PageSource& source) : m_source(source)
{
    SpareBuffers& spare = spareBuffers();
    m_cachedBytes.swap(spare.cache);
    m_ahead.swap(spare.ahead);
    m_runs[0].bytes.swap(spare.runs[0]);
    m_runs[1].bytes.swap(spare.runs[1]);
}

StructureCheck::~StructureCheck()
{
    SpareBuffers& spare = spareBuffers();
    m_cachedBytes.swap(spare.cache);
    m_ahead.swap(spare.ahead);
    m_runs[0].bytes.swap(spare.runs[0]);
    m_runs[1].bytes.swap(spare.runs[1]);
}

MaybeFailure StructureCheck::run()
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
        if (MaybeFailure failure = fetch(qint64(kCatalogPage) * m_format.layout.pageSize,
                                         reinterpret_cast<char*>(raw.data()), qint64(raw.size()),
                                         kCatalogPage, Reading::Header))
            return failure;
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
    return checkTable(kCatalogPage);
}

MaybeFailure StructureCheck::readHeader()
{
    m_fileSize = m_source.size();
    if (m_fileSize < 0)
        return m_source.failure();
    if (m_fileSize == 0)
        return damaged(QStringLiteral("Die Datei ist leer (0 Byte)."));
    std::array<uchar, kCryptInfoOffset + 8> head{};
    const qint64 headLength = qMin<qint64>(m_fileSize, qint64(head.size()));
    if (MaybeFailure failure =
            fetch(0, reinterpret_cast<char*>(head.data()), headLength, 0, Reading::Header))
        return failure;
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
    m_cache = std::make_unique<PageCache>(size_t(pageSize), kCachedPages, m_cachedBytes);
    return std::nullopt;
}

QString StructureCheck::where() const
{
    return m_context.isEmpty() ? QString() : QStringLiteral(" ") + m_context;
}

// A database that is being written grows while it is read: a page beyond the size read at
// the start is missing only when the size read now says so too.
MaybeFailure StructureCheck::ensureInside(quint64 number)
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

// Every read goes through here and is charged to the budget: twice the file's size, whatever
// its references say. A file whose references would have the check read more is refused.
MaybeFailure StructureCheck::fetch(qint64 offset, char* into, qint64 length, quint32 page,
                                   Reading why)
{
    if (m_bytesRead + length > 2 * qMax<qint64>(m_fileSize, 0)) {
        // The reason is whoever had the most pages read again.
        const auto most = std::max_element(
            m_readAgain.begin(), m_readAgain.end(),
            [](const ReadAgain& a, const ReadAgain& b) { return a.bytes < b.bytes; });
        const ReadAgain& again = most->bytes > 0 ? *most : ReadAgain{0, page, where()};
        const Reading reason = most->bytes > 0 ? Reading(most - m_readAgain.begin()) : why;
        const QString from = referencesFrom(reason);
        return damaged(
            QStringLiteral("Die Verweise der Datei ließen die Prüfung mehr als das "
                           "Doppelte ihrer %1 lesen (zu viele Verweise%2 auf dieselben "
                           "Seiten, zuletzt auf Seite %3%4).")
                .arg(sizeText(m_fileSize), from.isEmpty() ? QString() : QStringLiteral(" ") + from)
                .arg(again.page)
                .arg(again.where));
    }
    m_bytesRead += length;
    if (why != Reading::Header) {
        const int pageSize = m_format.layout.pageSize;
        for (qint64 at = 0; at < length; at += pageSize) {
            const quint32 number = page + quint32(at / pageSize);
            if (!m_readBefore.insert(number)) {
                ReadAgain& again = m_readAgain[size_t(why)];
                again.bytes += pageSize;
                again.page = number;
                again.where = where();
            }
        }
    }
    if (!m_source.read(offset, into, length))
        return m_source.failure();
    return std::nullopt;
}

MaybeFailure StructureCheck::readRest(quint32 firstPage, char* into, qint64 length)
{
    return fetch(qint64(firstPage) * m_format.layout.pageSize, into, length, firstPage,
                 Reading::Rest);
}

// A page as the walk needs it, decoded: from the cache when it was read lately.
MaybeFailure StructureCheck::readPage(quint32 number, Page& page, Reading why)
{
    if (MaybeFailure failure = ensureInside(number))
        return failure;
    const size_t pageSize = static_cast<size_t>(m_format.layout.pageSize);
    page.resize(pageSize);
    const bool onward = number == m_lastRead + 1;
    m_lastRead = number;
    if (const uchar* cached = m_cache->find(number)) {
        std::memcpy(page.data(), cached, pageSize);
        return std::nullopt;
    }
    // These pages mostly follow one another too (an index's level, a long value's chain):
    // while the walk goes on page after page, read ever longer runs at once, but never over a
    // page read before.
    m_readAhead = onward ? qMin<quint32>(m_readAhead * 2, kReadAhead) : 1;
    quint32 count = 1;
    while (count < m_readAhead && number + count < m_pageCount &&
           !m_judged.contains(number + count) && !m_cache->holds(number + count))
        ++count;
    m_ahead.resize(count * pageSize);
    if (MaybeFailure failure =
            fetch(qint64(number) * m_format.layout.pageSize,
                  reinterpret_cast<char*>(m_ahead.data()), qint64(m_ahead.size()), number, why))
        return failure;
    for (quint32 n = count; n-- > 0;) {
        uchar* bytes = m_ahead.data() + n * pageSize;
        decodePage(m_format.pageKey, number + n, bytes, pageSize);
        std::memcpy(m_cache->insert(number + n), bytes, pageSize);
    }
    std::memcpy(page.data(), m_ahead.data(), pageSize);
    return std::nullopt;
}

// The next `count` pages of a walk over data pages, read at once, which a file on a network
// share rewards.
MaybeFailure StructureCheck::readRun(PageRun& run, quint32 first, quint32 count)
{
    const size_t pageSize = static_cast<size_t>(m_format.layout.pageSize);
    count = qMin<quint32>(count, m_pageCount - first);
    run.count = 0;
    run.bytes.resize(count * pageSize);
    if (MaybeFailure failure = fetch(qint64(first) * m_format.layout.pageSize,
                                     reinterpret_cast<char*>(run.bytes.data()),
                                     qint64(run.bytes.size()), first, Reading::DataPages))
        return failure;
    for (quint32 page = 0; page < count; ++page)
        decodePage(m_format.pageKey, first + page, run.bytes.data() + page * pageSize, pageSize);
    run.first = first;
    run.count = count;
    return std::nullopt;
}

// A page of the kind a reference says it is; each page is judged the first time only.
MaybeFailure StructureCheck::readPageOfType(quint32 number, quint8 type, Page& page, Reading why)
{
    if (MaybeFailure failure = readPage(number, page, why))
        return failure;
    return judgeAs(number, type, page);
}

MaybeFailure StructureCheck::judgeAs(quint32 number, quint8 type, const Page& page)
{
    const bool isIndex = type == IndexNodePage || type == IndexLeafPage;
    if (page[0] == type || (isIndex && (page[0] == IndexNodePage || page[0] == IndexLeafPage))) {
        if (!m_judged.insert(number))
            return std::nullopt;
        return judgePage(m_format.layout, number, page.data(), where());
    }
    return damaged(QStringLiteral("Seite %1%2 ist %3 (Seitentyp %4).")
                       .arg(number)
                       .arg(where(), pageTypeName(type))
                       .arg(page[0]));
}

// Data and index pages name the first page of their table's definition.
MaybeFailure StructureCheck::checkOwner(quint32 table, quint32 number, const Page& page)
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
bool StructureCheck::rowSpan(const Page& page, int row, RowSpan& span, bool pointedTo) const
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
MaybeFailure StructureCheck::readRow(quint32 pageRow, Page& page, RowSpan& span,
                                     const QString& what, Reading why, bool pointedTo)
{
    if (MaybeFailure failure = readPageOfType(pageRow >> 8, DataPage, page, why))
        return failure;
    return rowOn(page, pageRow, span, what, pointedTo);
}

// The row that `pageRow` names on its page, already read.
MaybeFailure StructureCheck::rowOn(const Page& page, quint32 pageRow, RowSpan& span,
                                   const QString& what, bool pointedTo) const
{
    const quint32 number = pageRow >> 8;
    const int index = static_cast<int>(pageRow & 0xff);
    if (!rowSpan(page, index, span, pointedTo))
        return damaged(
            QStringLiteral("%1 fehlt (Zeile %2 auf Seite %3).").arg(what).arg(index).arg(number));
    return std::nullopt;
}

// Where the value of a variable-size column lies in a row; false when the row lacks it or
// it is null. The offsets lie back to front before the count of variable columns; Jet 3
// keeps one byte each and, for rows over 256 bytes, a list of the columns that start past
// each further 256 bytes.
bool StructureCheck::variableSpan(const uchar* row, int length, int number, int variableIndex,
                                  int& start, int& end) const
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

} // namespace AccessFormat
