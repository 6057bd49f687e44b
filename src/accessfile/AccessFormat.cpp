#include "accessfile/AccessFormat.h"

#include "accessfile/AccessFileCheck.h"

#include <QLocale>

#include <cstring>
#include <utility>

namespace AccessFormat
{

Rc4::Rc4(quint32 key)
{
    const uchar bytes[4] = {static_cast<uchar>(key), static_cast<uchar>(key >> 8),
                            static_cast<uchar>(key >> 16), static_cast<uchar>(key >> 24)};
    for (int i = 0; i < 256; ++i)
        m_state[i] = static_cast<uchar>(i);
    uchar j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<uchar>(j + m_state[i] + bytes[i % 4]);
        std::swap(m_state[i], m_state[j]);
    }
}

void Rc4::apply(uchar* data, size_t length)
{
    for (size_t n = 0; n < length; ++n) {
        m_i = static_cast<uchar>(m_i + 1);
        m_j = static_cast<uchar>(m_j + m_state[m_i]);
        std::swap(m_state[m_i], m_state[m_j]);
        data[n] ^= m_state[static_cast<uchar>(m_state[m_i] + m_state[m_j])];
    }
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
    // The user's way out is Access's own repair; the log line carries the same sentence.
    return {AccessFileError::Damaged,
            QStringLiteral("Die Datenbank ist beschädigt: ") + what +
                QStringLiteral(" Bitte die Datenbank in Access mit „Datenbank "
                               "komprimieren und reparieren“ prüfen.")};
}

MaybeFailure readFileFormat(const uchar* head, qint64 length, FileFormat& format)
{
    static const uchar kMagic[4] = {0x00, 0x01, 0x00, 0x00};
    const bool signature = length >= 0x18 && std::memcmp(head, kMagic, 4) == 0;
    const bool jet = signature && std::memcmp(head + 4, "Standard Jet DB\0", 16) == 0;
    const bool ace = signature && std::memcmp(head + 4, "Standard ACE DB\0", 16) == 0;
    if (!jet && !ace)
        return Failure{AccessFileError::Damaged,
                       QStringLiteral("Die Datei ist keine Access-Datenbank (Kennung fehlt).")};

    // The format's version is the one byte at 0x14: Jet 3 is 0, Jet 4 1; Access 2007 and later
    // write "ACE" and 2 upwards. The byte after it is something else (Access 2010 writes 1).
    const quint8 version = head[0x14];
    if (jet ? version > 1 : version < 2)
        return Failure{AccessFileError::Damaged,
                       QStringLiteral("Die Datei ist keine lesbare Access-Datenbank "
                                      "(unbekannte Version %1).")
                           .arg(version)};
    format.layout = version == 0 ? kJet3 : kJet4;
    format.ace = ace;

    // The header hides its bytes from 0x18 on (Jet 3 126, Jet 4 128); the page key is among them.
    constexpr int kKeyOffset = 0x3e;
    if (length >= kKeyOffset + 4) {
        constexpr int kHidden = 0x18;
        Rc4 headerKey(0x6b39dac7);
        uchar hidden[kKeyOffset + 4 - kHidden];
        std::memcpy(hidden, head + kHidden, sizeof hidden);
        headerKey.apply(hidden, sizeof hidden);
        format.pageKey = u32(hidden + (kKeyOffset - kHidden));
    }
    format.aceEncrypted = ace && format.pageKey != 0;
    // An encrypted ACE database keeps the length of its encryption's description here, and the
    // description after it; a plain one has zeros.
    if (length >= kCryptInfoOffset + 4) {
        const quint16 infoLength = u16(head + kCryptInfoOffset);
        format.aceCryptInfo = infoLength >= 4 &&
                              kCryptInfoOffset + 2 + infoLength <= format.layout.pageSize &&
                              !allZero(head + kCryptInfoOffset + 2, 4);
    }
    return std::nullopt;
}

bool allZero(const uchar* data, size_t length)
{
    for (size_t n = 0; n < length; ++n) {
        if (data[n])
            return false;
    }
    return true;
}

bool looksUnused(const uchar* page)
{
    return page[0] == FreedPage || page[0] == FreedPage2 || (page[0] == 0 && page[1] == 0);
}

void decodePage(quint32 pageKey, quint32 number, uchar* page, size_t length)
{
    if (pageKey == 0 || number == 0)
        return;
    Rc4 key(pageKey ^ number);
    key.apply(page, length);
}

namespace
{

bool looksLikeDefinition(const uchar* page)
{
    return page[0] == TableDefinitionPage && page[1] == 0x01;
}

} // namespace

Encryption encryptionOf(const FileFormat& format, const uchar* raw)
{
    if (format.pageKey == 0)
        return Encryption::None;
    std::array<uchar, 16> start{};
    std::memcpy(start.data(), raw, start.size());
    Rc4 key(format.pageKey ^ kCatalogPage);
    key.apply(start.data(), start.size());
    if (!format.ace || looksLikeDefinition(start.data()))
        return Encryption::Encoded;
    // A key in an ACE header while the catalog lies open, or neither Jet's encoding nor a
    // described encryption: the header is damaged, and no reader could open the file.
    if (looksLikeDefinition(raw) || !format.aceCryptInfo)
        return Encryption::Contradictory;
    return Encryption::Password;
}

MaybeFailure judgePage(const Layout& layout, quint32 number, const uchar* page,
                       const QString& where)
{
    const int pageSize = layout.pageSize;
    switch (page[0]) {
    case FreedPage:
    case FreedPage2:
        return std::nullopt;
    case DataPage:
    case TableDefinitionPage:
    case IndexNodePage:
    case IndexLeafPage:
    case UsageMapPage:
        if (page[1] != 0x01)
            return damaged(QStringLiteral("Der Kopf von Seite %1%2 ist beschädigt (Seitentyp %3, "
                                          "Kennung %4).")
                               .arg(number)
                               .arg(where)
                               .arg(page[0])
                               .arg(page[1]));
        break;
    default:
        if (allZero(page, static_cast<size_t>(pageSize)))
            return std::nullopt;
        return damaged(QStringLiteral("Seite %1%2 hat einen unbekannten Seitentyp (%3).")
                           .arg(number)
                           .arg(where)
                           .arg(page[0]));
    }
    if (page[0] == DataPage || page[0] == IndexNodePage || page[0] == IndexLeafPage) {
        const int freeSpace = u16(page + 2);
        if (freeSpace > pageSize)
            return damaged(QStringLiteral("Der Kopf von Seite %1%2 ist beschädigt (%3 Byte frei).")
                               .arg(number)
                               .arg(where)
                               .arg(freeSpace));
    }
    if (page[0] != DataPage)
        return std::nullopt;

    // The rows of a data page lie back to front from its end; each entry of the row list gives
    // a row's start, and the row ends where the row before it starts.
    const int rco = layout.rowCountOffset;
    const int count = u16(page + rco);
    const int listEnd = rco + 2 + 2 * count;
    if (listEnd > pageSize)
        return damaged(QStringLiteral("Die Zeilenliste von Seite %1%2 ist zu lang (%3 Zeilen).")
                           .arg(number)
                           .arg(where)
                           .arg(count));
    // Rows are added from the page's end towards its start, deleted ones keep their place, and
    // the free space is what lies between the row list and the lowest row.
    int lowest = pageSize;
    for (int row = 0; row < count; ++row) {
        const int start = u16(page + rco + 2 + 2 * row) & kRowOffsetMask;
        if (start > lowest)
            return damaged(QStringLiteral("Die Zeilenliste von Seite %1%2 ist nicht geordnet "
                                          "(Zeile %3 beginnt bei Byte %4, nach Zeile %5).")
                               .arg(number)
                               .arg(where)
                               .arg(row)
                               .arg(start)
                               .arg(row - 1));
        lowest = start;
    }
    if (u16(page + 2) != lowest - listEnd)
        return damaged(QStringLiteral("Der Kopf von Seite %1%2 nennt %3 Byte frei, die Zeilen "
                                      "lassen %4 frei.")
                           .arg(number)
                           .arg(where)
                           .arg(u16(page + 2))
                           .arg(lowest - listEnd));
    for (int row = 0; row < count; ++row) {
        const quint16 entry = u16(page + rco + 2 + 2 * row);
        if (entry & kRowDeleted)
            continue;
        const int start = entry & kRowOffsetMask;
        const int end = row == 0 ? pageSize : (u16(page + rco + 2 * row) & kRowOffsetMask);
        if (start < listEnd || start >= end || end > pageSize)
            return damaged(QStringLiteral("Zeile %1 auf Seite %2%3 liegt außerhalb der Seite "
                                          "(Bytes %4 bis %5).")
                               .arg(row)
                               .arg(number)
                               .arg(where)
                               .arg(start)
                               .arg(end));
        if ((entry & kRowElsewhere) && end - start < 4)
            return damaged(QStringLiteral("Zeile %1 auf Seite %2%3 ist zu kurz.")
                               .arg(row)
                               .arg(number)
                               .arg(where));
    }
    return std::nullopt;
}

} // namespace AccessFormat
