// Memo and OLE values too long for their row, on pages of their own.
#include "accessfile/StructureCheck.h"

#include <cstring>

namespace AccessFormat
{

namespace
{

constexpr quint32 kLongValueInline = 0x80000000u;
constexpr quint32 kLongValueOnePage = 0x40000000u;
constexpr quint32 kLongValueLengthMask = 0x3fffffffu;
// What a row takes on its page beyond its bytes: its entry in the page's row list.
constexpr quint64 kRowListEntry = 2;

} // namespace

// Memo and OLE values too long for their row lie on pages marked "LVAL": in one row there,
// or in a chain of rows each naming the next. Each must be there.
MaybeFailure StructureCheck::checkLongValues(const TableShape& shape, const uchar* row, int length,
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
        while (pointer != 0) {
            int rowLength = 0;
            quint32 next = 0;
            if (MaybeFailure failure = checkLongValueRow(pointer, what, onePage, rowLength, next))
                return failure;
            // Each row of a long value lies in one value only: all the rows the references
            // reach fit into the file. More means rows reached again and again, or in a circle.
            m_longValueBytes +=
                (rowLength < 0 ? declared : quint64(rowLength) + (onePage ? 0 : 4)) + kRowListEntry;
            if (m_longValueBytes > quint64(m_fileSize))
                return damaged(QStringLiteral("Die Verweise auf lange Werte nennen zusammen mehr "
                                              "Bytes, als die Datei hat (%1; zuletzt Zeile %2 auf "
                                              "Seite %3%4).")
                                   .arg(sizeText(m_fileSize))
                                   .arg(pointer & 0xff)
                                   .arg(pointer >> 8)
                                   .arg(where()));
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
MaybeFailure StructureCheck::checkLongValueRow(quint32 pointer, const QString& what, bool lastRow,
                                               int& rowLength, quint32& next)
{
    const quint32 number = pointer >> 8;
    const int index = static_cast<int>(pointer & 0xff);
    const auto missing = [&] {
        return damaged(
            QStringLiteral("%1 fehlt (Zeile %2 auf Seite %3).").arg(what).arg(index).arg(number));
    };
    rowLength = -1;
    if (lastRow && number < m_longValueRows.size() && m_longValueRows[number] != 0) {
        // Known from an earlier read: how many rows the page holds.
        if (index + 1 >= m_longValueRows[number] && m_longValueRows[number] != 0xff)
            return missing();
        return std::nullopt;
    }
    // The page of the value's last row is often that of the next value's first: it is kept.
    Page& page = m_longValuePage;
    if (number != m_longValuePageNumber) {
        m_longValuePageNumber = 0xffffffffu;
        if (MaybeFailure failure = readPage(number, page, Reading::LongValue))
            return failure;
        if (page[0] != DataPage || std::memcmp(page.data() + 4, "LVAL", 4) != 0)
            return damaged(QStringLiteral("Seite %1%2 ist keine Seite für lange Werte "
                                          "(Seitentyp %3).")
                               .arg(number)
                               .arg(where())
                               .arg(page[0]));
        if (MaybeFailure failure = judgeAs(number, DataPage, page))
            return failure;
        m_longValuePageNumber = number;
        const int count = u16(page.data() + m_format.layout.rowCountOffset);
        if (number >= m_longValueRows.size())
            m_longValueRows.resize(size_t(number) + 1 + m_longValueRows.size() / 2);
        m_longValueRows[number] = static_cast<uchar>(qMin(count, 254) + 1);
    }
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

} // namespace AccessFormat
