#pragma once

// The walk of an Access file's structure, from the catalog to every table's definition, page
// maps, data pages, long values and indexes. Each part of the walk lives in the file named for
// what it walks; this class holds what they share.

#include "accessfile/AccessFormat.h"
#include "accessfile/PageCache.h"
#include "accessfile/PageSet.h"
#include "accessfile/PageSource.h"
#include "core/Failure.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace AccessFormat
{

using Page = std::vector<uchar>;

// The pages a walk over a table's data pages reads at once: as many of the next pages as the
// table's map names one after the other, decoded.
struct PageRun {
    quint32 first = 0;
    quint32 count = 0;
    std::vector<uchar> bytes;
};

// What a page is read for, for the message when the file's references would have the check
// read more than its budget.
enum class Reading { Header, Definition, PageMap, DataPages, MovedRow, LongValue, Index, Rest };
constexpr size_t kReadings = size_t(Reading::Rest) + 1;

// Pages read again for one kind of reference: how many bytes, and the last such page.
struct ReadAgain {
    qint64 bytes = 0;
    quint32 page = 0;
    QString where;
};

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

class StructureCheck
{
public:
    explicit StructureCheck(PageSource& source);
    ~StructureCheck();
    StructureCheck(const StructureCheck&) = delete;
    StructureCheck& operator=(const StructureCheck&) = delete;

    // The header, then the catalog and every table it names.
    MaybeFailure run();

    const FileFormat& format() const { return m_format; }
    // Encrypted with a password: no page after the header could be read.
    bool pagesHidden() const { return m_pagesHidden; }
    // The pages that were read and judged as what the references to them say they are.
    const PageSet& judgedPages() const { return m_judged; }
    // The pages that free-space maps name: pages a table may put rows on, which the walk does
    // not read.
    const PageSet& freeMappedPages() const { return m_freeMapped; }
    // Bytes of the file for a pass over the pages the walk did not read, charged to the same
    // budget as the walk.
    MaybeFailure readRest(quint32 firstPage, char* into, qint64 length);

private:
    // StructureCheck.cpp: the header, reading pages, and the rows on a page.
    MaybeFailure readHeader();
    QString where() const;
    MaybeFailure ensureInside(quint64 number);
    MaybeFailure fetch(qint64 offset, char* into, qint64 length, quint32 page, Reading why);
    MaybeFailure readPage(quint32 number, Page& page, Reading why);
    MaybeFailure readPageOfType(quint32 number, quint8 type, Page& page, Reading why);
    MaybeFailure readRun(PageRun& run, quint32 first, quint32 count);
    MaybeFailure judgeAs(quint32 number, quint8 type, const Page& page);
    MaybeFailure checkOwner(quint32 table, quint32 number, const Page& page);
    bool rowSpan(const Page& page, int row, RowSpan& span, bool pointedTo = false) const;
    MaybeFailure readRow(quint32 pageRow, Page& page, RowSpan& span, const QString& what,
                         Reading why, bool pointedTo = false);
    MaybeFailure rowOn(const Page& page, quint32 pageRow, RowSpan& span, const QString& what,
                       bool pointedTo) const;
    bool variableSpan(const uchar* row, int length, int number, int variableIndex, int& start,
                      int& end) const;

    // CatalogWalk.cpp: the catalog's rows, which lead to the tables, and a table's data pages.
    MaybeFailure checkTable(quint32 table, const uchar* catalogRow = nullptr, int length = 0);
    MaybeFailure checkTableHere(quint32 table);
    MaybeFailure checkDataPage(quint32 table, quint32 number, quint32 runAhead, PageRun& run,
                               Page& page);
    MaybeFailure checkMovedRow(quint32 table, quint32 pageRow, Page& page, RowSpan& span,
                               bool pageHeld);
    MaybeFailure findCatalogColumns(const std::vector<uchar>& definition);
    template <typename T>
    bool fixedValue(const uchar* row, int length, const FixedColumn& column, T& value) const;
    QString nameOf(const uchar* row, int length) const;

    // DefinitionsAndMaps.cpp: a table's definition and its maps of pages.
    MaybeFailure truncatedDefinition(quint32 table);
    MaybeFailure readDefinition(quint32 first, std::vector<uchar>& definition);
    MaybeFailure readShape(quint32 table, const std::vector<uchar>& definition, TableShape& shape);
    MaybeFailure forEachMappedPage(quint32 pageRow, const QString& what, PageSet& mapPages,
                                   bool shareable,
                                   const std::function<MaybeFailure(quint32, quint32)>& visit);

    // LongValues.cpp: memo and OLE values on pages of their own.
    MaybeFailure checkLongValues(const TableShape& shape, const uchar* row, int length,
                                 quint32 number, int rowIndex);
    MaybeFailure checkLongValueRow(quint32 pointer, const QString& what, bool lastRow,
                                   int& rowLength, quint32& next);

    // IndexWalk.cpp: every page of an index.
    MaybeFailure walkIndex(quint32 table, quint32 root);
    quint32 firstChild(const Page& page) const;

    PageSource& m_source;
    FileFormat m_format;
    qint64 m_fileSize = 0;
    quint32 m_pageCount = 0;
    // The budget: every byte read counts, and no check reads more than twice the file.
    qint64 m_bytesRead = 0;
    PageSet m_readBefore;
    std::array<ReadAgain, kReadings> m_readAgain;
    // Definitions, maps, index and long-value pages, and moved rows, as they were read.
    std::vector<uchar> m_cachedBytes;
    std::unique_ptr<PageCache> m_cache;
    Page m_ahead;
    quint32 m_lastRead = 0xffffffffu;
    quint32 m_readAhead = 1;
    // The runs of data pages of the catalog and of the table it leads to.
    PageRun m_runs[2];
    Page m_longValuePage;
    quint32 m_longValuePageNumber = 0xffffffffu;
    // The bytes of long values the references reach, rows counted each time they are reached.
    quint64 m_longValueBytes = 0;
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
    bool m_pagesHidden = false;
    PageSet m_judged;
    PageSet m_freeMapped;
};

} // namespace AccessFormat
