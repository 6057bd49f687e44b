#pragma once

// What the structural check and the page-by-page judgement share about the Access file format:
// the header, the layout of Jet 3 and Jet 4 pages (which ACE keeps), the page encoding, and
// what a single page must look like on its own.

#include "core/Failure.h"

#include <QString>
#include <QtGlobal>

#include <array>
#include <cstddef>

namespace AccessFormat
{

enum PageType : quint8 {
    HeaderPage = 0x00,
    DataPage = 0x01,
    TableDefinitionPage = 0x02,
    IndexNodePage = 0x03,
    IndexLeafPage = 0x04,
    UsageMapPage = 0x05,
    // Pages Access has given up (former table definitions, for example) keep these types until
    // they are used again; their contents mean nothing.
    FreedPage = 0x08,
    FreedPage2 = 0x09,
};

// Where the fields sit in Jet 3 pages and in Jet 4 pages.
struct Layout {
    bool jet3;
    int pageSize;
    int rowCountOffset;   // data page: number of rows, the row offsets follow
    int numColumnsOffset; // table definition: number of columns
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
    int rowColumnCountSize;  // a row starts with its number of columns
    int indexPreviousOffset; // index page: previous and next page of the same level
    int indexNextOffset;
    int indexTailOffset;
    int indexMaskOffset;    // bitmap of where the entries end
    int indexEntriesOffset; // first entry
};

inline constexpr Layout kJet3{true, 2048, 0x08, 25, 31, 35, 39, 43,   8,    18,   1,    13,
                              3,    14,   16,   1,  39, 34, 1,  0x08, 0x0c, 0x10, 0x16, 0xf8};
inline constexpr Layout kJet4{false, 4096, 0x0c, 45, 51, 55, 59, 63,   12,   25,   5,    15,
                              7,     21,   23,   2,  52, 38, 2,  0x0c, 0x10, 0x14, 0x1b, 0x1e0};

constexpr quint16 kRowDeleted = 0x8000;
constexpr quint16 kRowElsewhere = 0x4000; // the row holds a pointer to the row's real place
constexpr quint16 kRowOffsetMask = 0x1fff;

// The catalog's own table definition always sits on this page.
constexpr quint32 kCatalogPage = 2;

inline quint16 u16(const uchar* at)
{
    return static_cast<quint16>(at[0] | (at[1] << 8));
}

inline quint32 u32(const uchar* at)
{
    return static_cast<quint32>(at[0]) | (static_cast<quint32>(at[1]) << 8) |
           (static_cast<quint32>(at[2]) << 16) | (static_cast<quint32>(at[3]) << 24);
}

// RC4 as Jet uses it to hide parts of the header and, in encoded databases, every page.
class Rc4
{
public:
    explicit Rc4(quint32 key);
    void apply(uchar* data, size_t length);

private:
    std::array<uchar, 256> m_state{};
    uchar m_i = 0;
    uchar m_j = 0;
};

// The bytes of the header that decide how the pages are read.
constexpr int kHeaderBytes = 0x18 + 128;
// Where an ACE database says how it is encrypted with a password.
constexpr int kCryptInfoOffset = 0x299;

struct FileFormat {
    Layout layout = kJet3;
    bool ace = false;
    quint32 pageKey = 0;       // Jet's page encoding, 0 for none
    bool aceEncrypted = false; // ACE with a key: encrypted with a password, or encoded like Jet
    bool aceCryptInfo = false; // the header describes a password encryption
};

// Reads the header from the first `length` bytes of a file; fails for what is no Access file.
MaybeFailure readFileFormat(const uchar* head, qint64 length, FileFormat& format);

enum class Encryption { None, Encoded, Password, Contradictory };

// How the pages after the header are hidden, confirmed by the catalog's definition page as it
// is in the file (`raw`, a whole page): Jet's encoding must reveal it; an ACE database with a
// key must hide it and describe its password encryption, or reveal it under Jet's encoding.
Encryption encryptionOf(const FileFormat& format, const uchar* raw);

// Undoes the page encoding of page `number` in place.
void decodePage(quint32 pageKey, quint32 number, uchar* page, size_t length);

bool allZero(const uchar* data, size_t length);

// A page that holds nothing any more, decoded: all zeros, given up by Access (types 8 and 9), or
// with its type and mark cleared, as Jackcess leaves a page it frees. Its other bytes mean
// nothing as long as no reference in the file names the page.
bool looksUnused(const uchar* page);

Failure damaged(const QString& what);
QString sizeText(qint64 bytes);

// What a page, decoded, must look like by itself: a known type with its mark, and for data
// pages a row list that fits the page. `where` names the page's table for the message.
MaybeFailure judgePage(const Layout& layout, quint32 number, const uchar* page,
                       const QString& where = QString());

} // namespace AccessFormat
