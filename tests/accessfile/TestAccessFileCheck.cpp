#include "accessfile/AccessFileCheck.h"
#include "accessfile/AccessPageJudge.h"
#include "backup/AccessDatabaseCheck.h"
#include "core/SystemError.h"
#include "MdbToolsOracle.h"
#include "support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <map>
#include <functional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace
{

QString fixture(const char* name)
{
    return QDir(QStringLiteral(KMB_FIXTURES_DIR)).absoluteFilePath(QString::fromLatin1(name));
}

// Real databases of every format, from public test suites; see its README.md and READERS.tsv.
QString corpusFile(const QString& name)
{
    return QDir(fixture("access-corpus")).absoluteFilePath(name);
}

int pageSizeOf(const QByteArray& database)
{
    return database.at(0x14) == 0 ? 2048 : 4096;
}

quint32 u32At(const QByteArray& bytes, qsizetype at)
{
    return static_cast<quint32>(static_cast<uchar>(bytes[at])) |
           (static_cast<quint32>(static_cast<uchar>(bytes[at + 1])) << 8) |
           (static_cast<quint32>(static_cast<uchar>(bytes[at + 2])) << 16) |
           (static_cast<quint32>(static_cast<uchar>(bytes[at + 3])) << 24);
}

quint16 u16At(const QByteArray& bytes, qsizetype at)
{
    return static_cast<quint16>(static_cast<uchar>(bytes[at]) |
                                (static_cast<uchar>(bytes[at + 1]) << 8));
}

void putU32(QByteArray& bytes, qsizetype at, quint32 value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where a table keeps its page map, read straight from the fixture so that the damage does not
// depend on the code under test: the definition names a row (page << 8 | row), the page's row
// list gives the row's place; an inline map (kind 0) is a start page and a bitmap.
struct PageMap {
    qsizetype at = -1; // file offset of the map's bytes
    int length = 0;
    quint32 firstMappedPage = 0;
};

PageMap pageMapOf(const QByteArray& database, quint32 definitionPage, bool freeSpaceMap = false)
{
    const int pageSize = pageSizeOf(database);
    const bool jet3 = pageSize == 2048;
    const quint32 pageRow = u32At(database, qsizetype(definitionPage) * pageSize +
                                                (jet3 ? 35 : 55) + (freeSpaceMap ? 4 : 0));
    const qsizetype page = qsizetype(pageRow >> 8) * pageSize;
    const int row = static_cast<int>(pageRow & 0xff);
    const int rowList = jet3 ? 0x0a : 0x0e;
    const int start = u16At(database, page + rowList + 2 * row) & 0x1fff;
    const int end =
        row == 0 ? pageSize : (u16At(database, page + rowList + 2 * (row - 1)) & 0x1fff);
    PageMap map{page + start, end - start, 0};
    if (database[map.at] != 0)
        return {};
    for (int bit = 0; bit < (map.length - 5) * 8; ++bit) {
        if (static_cast<uchar>(database[map.at + 5 + bit / 8]) & (1 << (bit % 8))) {
            map.firstMappedPage = u32At(database, map.at + 1) + static_cast<quint32>(bit);
            break;
        }
    }
    return map;
}

// The first user table (table definition marked 'N', not 'S' for system) that has a data page.
quint32 firstUserTable(const QByteArray& database)
{
    const int pageSize = pageSizeOf(database);
    const int kindOffset = pageSize == 2048 ? 20 : 40;
    for (qsizetype page = 3; page < database.size() / pageSize; ++page) {
        const qsizetype at = page * pageSize;
        if (database[at] == 0x02 && database[at + kindOffset] == 'N' &&
            pageMapOf(database, static_cast<quint32>(page)).firstMappedPage != 0)
            return static_cast<quint32>(page);
    }
    return 0;
}

// Adds a page to the inline map of a table's pages with free space, the pages it may put rows on.
void addToFreeSpaceMap(QByteArray& database, quint32 table, quint32 page)
{
    const PageMap map = pageMapOf(database, table, true);
    const qsizetype bit = qsizetype(page) - u32At(database, map.at + 1);
    QVERIFY2(map.at >= 0 && database[map.at] == 0, "the table's free-space map is inline");
    QVERIFY2(bit >= 0 && bit < (map.length - 5) * 8, "the map reaches the page");
    database[map.at + 5 + bit / 8] = static_cast<char>(database[map.at + 5 + bit / 8] | (1 << (bit % 8)));
}

// Rewrites a table's inline page map into the other form Jet uses for big tables: a list of
// map pages (kind 1), here one appended page whose bitmap covers pages from 0 on. Returns the
// number of that map page.
quint32 moveToListMap(QByteArray& database, quint32 table)
{
    const int pageSize = pageSizeOf(database);
    const PageMap map = pageMapOf(database, table);
    const quint32 start = u32At(database, map.at + 1);
    const quint32 mapPage = static_cast<quint32>(database.size() / pageSize);
    QByteArray page(pageSize, '\0');
    page[0] = 0x05;
    page[1] = 0x01;
    for (int bit = 0; bit < (map.length - 5) * 8; ++bit) {
        if (static_cast<uchar>(database[map.at + 5 + bit / 8]) & (1 << (bit % 8))) {
            const quint32 listed = start + static_cast<quint32>(bit);
            page[4 + listed / 8] = static_cast<char>(page[4 + listed / 8] | (1 << (listed % 8)));
        }
    }
    database.append(page);
    database[map.at] = 1;
    putU32(database, map.at + 1, mapPage);
    database.replace(map.at + 5, map.length - 5, QByteArray(map.length - 5, '\0'));
    return mapPage;
}

// Gives a table definition a continuation page, as a definition longer than a page has: the
// appended page holds nothing the first page does not already say. Returns its number.
quint32 appendDefinitionPage(QByteArray& database, quint32 table)
{
    const int pageSize = pageSizeOf(database);
    const quint32 added = static_cast<quint32>(database.size() / pageSize);
    QByteArray page(pageSize, '\0');
    page.replace(0, 4, database.mid(qsizetype(table) * pageSize, 4)); // type 0x02 and its mark
    database.append(page);
    putU32(database, qsizetype(table) * pageSize + 4, added);
    return added;
}

// The user table whose first data page holds the most rows.
quint32 busiestUserTable(const QByteArray& database)
{
    const int pageSize = pageSizeOf(database);
    const int kindOffset = pageSize == 2048 ? 20 : 40;
    const int rowList = pageSize == 2048 ? 0x08 : 0x0c;
    quint32 busiest = 0;
    int most = 0;
    for (qsizetype page = 3; page < database.size() / pageSize; ++page) {
        const qsizetype at = page * pageSize;
        if (database[at] != 0x02 || database[at + kindOffset] != 'N')
            continue;
        const quint32 data = pageMapOf(database, static_cast<quint32>(page)).firstMappedPage;
        const int rows = data ? u16At(database, qsizetype(data) * pageSize + rowList) : 0;
        if (rows > most) {
            most = rows;
            busiest = static_cast<quint32>(page);
        }
    }
    return busiest;
}

// Gives a table many more data pages like its first, `targets` of them as they are and then
// pages whose rows all say they were moved elsewhere, each to the same row of one of the
// targets in turn, so that no two rows in a row point to the same page: `count` such rows.
// More than the check keeps at once have it read the target pages again for each batch.
void scatterMovedRows(QByteArray& database, quint32 table, int targets, qint64 count = 65536)
{
    const int pageSize = pageSizeOf(database);
    const int rowList = pageSize == 2048 ? 0x08 : 0x0c;
    const quint32 first = pageMapOf(database, table).firstMappedPage;
    const QByteArray model = database.mid(qsizetype(first) * pageSize, pageSize);
    const int rows = u16At(model, rowList);
    int targetRow = -1;
    for (int row = 0; row < rows && targetRow < 0; ++row) {
        if (!(u16At(model, rowList + 2 + 2 * row) & 0xc000))
            targetRow = row;
    }
    QVERIFY2(targetRow >= 0, "the table's first data page has a row in place");
    const quint32 mapPage = moveToListMap(database, table);
    const auto append = [&](const QByteArray& page) {
        const quint32 added = static_cast<quint32>(database.size() / pageSize);
        database.append(page);
        const qsizetype bit = qsizetype(mapPage) * pageSize + 4 + added / 8;
        database[bit] = static_cast<char>(database[bit] | (1 << (added % 8)));
        return added;
    };
    const quint32 firstTarget = append(model);
    for (int n = 1; n < targets; ++n)
        append(model);
    qint64 pointers = 0;
    while (pointers < count) {
        QByteArray moved = model;
        for (int row = 0; row < rows; ++row) {
            const int entry = u16At(moved, rowList + 2 + 2 * row);
            const int start = entry & 0x1fff;
            const int end = row == 0 ? pageSize : (u16At(moved, rowList + 2 * row) & 0x1fff);
            if ((entry & 0xc000) || end - start < 4)
                continue;
            const quint32 target = firstTarget + quint32((pointers * 37) % targets);
            putU32(moved, start, target << 8 | quint32(targetRow));
            moved[rowList + 2 + 2 * row] = static_cast<char>(entry);
            moved[rowList + 3 + 2 * row] = static_cast<char>((entry >> 8) | 0x40);
            ++pointers;
        }
        append(moved);
    }
}

// RC4, to make an "encoded" database the way Access writes one.
void rc4(const std::array<uchar, 4>& key, char* data, qsizetype length)
{
    std::array<uchar, 256> s{};
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<uchar>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + key[i % 4]) & 0xff;
        std::swap(s[i], s[j]);
    }
    for (qsizetype n = 0, i = 0, j = 0; n < length; ++n) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        data[n] = static_cast<char>(data[n] ^ s[(s[i] + s[j]) & 0xff]);
    }
}

std::array<uchar, 4> keyBytes(quint32 value)
{
    return {static_cast<uchar>(value), static_cast<uchar>(value >> 8),
            static_cast<uchar>(value >> 16), static_cast<uchar>(value >> 24)};
}

// Hides every page but the header under `key ^ page number`, and the key in the header.
QByteArray encoded(QByteArray database, quint32 key)
{
    const int pageSize = pageSizeOf(database);
    const int hidden = pageSize == 2048 ? 126 : 128;
    rc4(keyBytes(0x6b39dac7), database.data() + 0x18, hidden);
    putU32(database, 0x3e, key);
    rc4(keyBytes(0x6b39dac7), database.data() + 0x18, hidden);
    for (qsizetype page = 1; page < database.size() / pageSize; ++page)
        rc4(keyBytes(key ^ static_cast<quint32>(page)), database.data() + page * pageSize,
            pageSize);
    return database;
}

// The page key an encoded database hides in its header, 0 for one that is not encoded.
quint32 pageKeyOf(const QByteArray& database)
{
    const int hidden = pageSizeOf(database) == 2048 ? 126 : 128;
    QByteArray header = database.mid(0x18, hidden);
    rc4(keyBytes(0x6b39dac7), header.data(), header.size());
    return u32At(header, 0x3e - 0x18);
}

// The pages of an encoded database laid open (the same RC4 undoes itself).
QByteArray decoded(QByteArray database, quint32 key)
{
    const int pageSize = pageSizeOf(database);
    for (qsizetype page = 1; page < database.size() / pageSize; ++page)
        rc4(keyBytes(key ^ static_cast<quint32>(page)), database.data() + page * pageSize,
            pageSize);
    return database;
}

MaybeFailure checkBytes(const QByteArray& bytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kopie.mdb"));
    if (!writeBytes(path, bytes))
        return Failure{1, QStringLiteral("test file not written")};
    return checkAccessFile(path);
}

// Reads from memory and fails every read from `failFrom` on, as a dying disk would.
// Reads through a QFile, the way a caller with only a QFile would check a database.
class FilePageSource : public PageSource
{
public:
    explicit FilePageSource(QFile& file) : m_file(file) {}
    qint64 size() const override { return m_file.isOpen() ? m_file.size() : -1; }
    bool read(qint64 offset, char* into, qint64 length) override
    {
        if (!m_file.seek(offset))
            return false;
        for (qint64 done = 0; done < length;) {
            const qint64 got = m_file.read(into + done, length - done);
            if (got <= 0)
                return false;
            done += got;
        }
        return true;
    }

private:
    QFile& m_file;
};

// Serves a file from memory and counts what the check reads. `sizes` are the sizes it reports,
// one per call, the last one from then on: a database that grows while it is checked.
class MemorySource : public PageSource
{
public:
    explicit MemorySource(QByteArray bytes, QList<qint64> sizes = {})
        : m_bytes(std::move(bytes)), m_sizes(std::move(sizes))
    {
        if (m_sizes.isEmpty())
            m_sizes.append(m_bytes.size());
    }
    qint64 size() const override
    {
        return m_sizes.size() > 1 ? m_sizes.takeFirst() : m_sizes.first();
    }
    bool read(qint64 offset, char* into, qint64 length) override
    {
        if (offset < 0 || offset + length > m_bytes.size())
            return false;
        std::memcpy(into, m_bytes.constData() + offset, static_cast<size_t>(length));
        m_read += length;
        return true;
    }
    qint64 bytesRead() const { return m_read; }

private:
    QByteArray m_bytes;
    mutable QList<qint64> m_sizes;
    qint64 m_read = 0;
};

class FailingSource : public PageSource
{
public:
    FailingSource(QByteArray bytes, qint64 failFrom)
        : m_bytes(std::move(bytes)), m_failFrom(failFrom)
    {
    }
    qint64 size() const override { return m_bytes.size(); }
    bool read(qint64 offset, char* into, qint64 length) override
    {
        if (offset + length > m_failFrom)
            return false;
        std::memcpy(into, m_bytes.constData() + offset, static_cast<size_t>(length));
        return true;
    }
    Failure failure() const override { return windowsFailure(WindowsError::IoDevice); }

private:
    QByteArray m_bytes;
    qint64 m_failFrom;
};

// A file opened with the system's own call, as the backup job opens its copy.
class NativeFile
{
public:
    explicit NativeFile(const QString& path)
    {
#ifdef _WIN32
        const HANDLE file =
            CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ,
                        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        m_handle = file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<qintptr>(file);
#else
        m_handle = ::open(QFile::encodeName(path).constData(), O_RDONLY);
#endif
    }
    ~NativeFile()
    {
#ifdef _WIN32
        if (m_handle != -1)
            CloseHandle(reinterpret_cast<HANDLE>(m_handle));
#else
        if (m_handle != -1)
            ::close(static_cast<int>(m_handle));
#endif
    }
    NativeFile(const NativeFile&) = delete;
    NativeFile& operator=(const NativeFile&) = delete;

    qintptr handle() const
    {
        return m_handle;
    }

    // Moves the position to `to` and returns where it now is.
    qint64 seek(qint64 to, bool relative = false)
    {
#ifdef _WIN32
        LARGE_INTEGER distance = {};
        distance.QuadPart = to;
        LARGE_INTEGER position = {};
        SetFilePointerEx(reinterpret_cast<HANDLE>(m_handle), distance, &position,
                         relative ? FILE_CURRENT : FILE_BEGIN);
        return position.QuadPart;
#else
        return ::lseek(static_cast<int>(m_handle), to, relative ? SEEK_CUR : SEEK_SET);
#endif
    }
    qint64 position()
    {
        return seek(0, true);
    }

private:
    qintptr m_handle = -1;
};

using Damage = std::function<void(QByteArray&)>;

// Files built to make a structural check read far more than they hold; see their README.
QString craftedFile(const QString& name)
{
    return QDir(fixture("crafted")).absoluteFilePath(name);
}

// Makes a crafted file `times` as large the way its shape grows: more data pages like its
// last (their table's map made a list of map pages that names them), more pages in the
// definition chain that starts at `definition`, or more catalog pages like those from page 3.
enum class Growth { DataPages, DefinitionPages, CatalogPages };

void grow(QByteArray& database, Growth growth, int times)
{
    const int pageSize = pageSizeOf(database);
    const qsizetype target = database.size() * times;
    if (times <= 1)
        return;
    if (growth == Growth::DefinitionPages) {
        // Continuation pages inserted after the first: a definition as long as the cap allows.
        constexpr quint32 kTable = 6;
        quint32 next = u32At(database, qsizetype(kTable) * pageSize + 4);
        while (database.size() < target) {
            const quint32 added = static_cast<quint32>(database.size() / pageSize);
            QByteArray page(pageSize, '\0');
            page.replace(0, 4, database.mid(qsizetype(kTable) * pageSize, 4));
            putU32(page, 4, next);
            database.append(page);
            next = added;
        }
        putU32(database, qsizetype(kTable) * pageSize + 4, next);
        return;
    }
    const quint32 table = growth == Growth::CatalogPages ? 2 : 6;
    const qsizetype pages = database.size() / pageSize;
    const quint32 firstCopied =
        growth == Growth::CatalogPages ? 3 : static_cast<quint32>(pages - 1);
    const quint32 copied = growth == Growth::CatalogPages ? 8 : 1;
    const quint32 mapPage = moveToListMap(database, table);
    for (quint32 n = 0; database.size() < target; ++n) {
        const quint32 added = static_cast<quint32>(database.size() / pageSize);
        database.append(database.mid(qsizetype(firstCopied + n % copied) * pageSize, pageSize));
        const qsizetype bit = qsizetype(mapPage) * pageSize + 4 + added / 8;
        database[bit] = static_cast<char>(database[bit] | (1 << (added % 8)));
    }
}

} // namespace

Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Growth)

class TestAccessFileCheck : public QObject
{
    Q_OBJECT

private slots:
    void realDatabasesPass_data();
    void realDatabasesPass();
    void realDatabasesPassThroughTheirHandle_data();
    void realDatabasesPassThroughTheirHandle();
    void header_data();
    void header();
    void everyCorpusDatabasePasses_data();
    void everyCorpusDatabasePasses();
    void changedBytesOfRealFiles_data();
    void changedBytesOfRealFiles();
    void growingDatabasePasses();
    void everyPageIsJudged_data();
    void everyPageIsJudged();
    void judgementOfOneCopyIsNotTakenForTheNext();
    void damageIsRefusedWhereMdbToolsSeesIt();
    void encodedDatabasePasses();
    void listPageMapPasses();
    void passwordEncryptedAceIsCheckedAsFarAsPossible();
    void damagedFilesFail_data();
    void damagedFilesFail();
    void readErrorIsReported();
    void missingFileIsReported();
    void unnamedTemporaryFileThroughItsDescriptor();
    void craftedFilesAreRefusedWithinTheirBudget_data();
    void craftedFilesAreRefusedWithinTheirBudget();
    void manyMovedRowsAreReadPageByPage();
};

void TestAccessFileCheck::realDatabasesPass_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Jet 3") << QStringLiteral("nwind-jet3.mdb");
    QTest::newRow("Jet 4") << QStringLiteral("dates-jet4.mdb");
}

void TestAccessFileCheck::realDatabasesPass()
{
    QFETCH(QString, name);
    const QString path = fixture(qPrintable(name));
    if (!QFile::exists(path))
        QSKIP(qPrintable("fixture missing: " + path));
    const MaybeFailure failure = checkAccessFile(path);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
}

void TestAccessFileCheck::realDatabasesPassThroughTheirHandle_data()
{
    realDatabasesPass_data();
}

// Both forms read a file someone else opened; the native handle keeps its position.
void TestAccessFileCheck::realDatabasesPassThroughTheirHandle()
{
    QFETCH(QString, name);
    const QString path = fixture(qPrintable(name));
    if (!QFile::exists(path))
        QSKIP(qPrintable("fixture missing: " + path));
    NativeFile native(path);
    QVERIFY(native.handle() != -1);
    QCOMPARE(native.seek(1234), 1234);
    MaybeFailure failure = checkAccessFileHandle(native.handle());
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    QCOMPARE(native.position(), 1234);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    FilePageSource source(file);
    failure = checkAccessFile(source);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
}

// The header decides the format: "Jet" with version byte 0 (Jet 3) or 1 (Jet 4), "ACE" (Access
// 2007 and later, laid out like Jet 4) with 2 upwards. The rows are real files of each version
// that occurs; a mismatch is made by giving one real file the version bytes of another.
void TestAccessFileCheck::header_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("versionBytesFrom"); // empty: the file's own header
    QTest::addColumn<QByteArray>("signature");     // empty: the file's own
    QTest::addColumn<QString>("expected");         // empty: accepted

    const auto ownHeader = [](const char* tag, const char* file) {
        QTest::newRow(tag) << QString::fromLatin1(file) << QString() << QByteArray() << QString();
    };
    ownHeader("Jet 3, Access 97 (00 00)", "jackcess/testV1997.mdb");
    ownHeader("Jet 4, Access 2000 (01 00)", "jackcess/testV2000.mdb");
    ownHeader("ACE, Access 2007 (02 00)", "jackcess/testV2007.accdb");
    ownHeader("ACE, Access 2010 (03 01)", "jackcess/testV2010.accdb");
    ownHeader("ACE, Access 2010 (03 00)", "jackcess/calcFieldTestV2010.accdb");
    ownHeader("ACE, Access 2016 (05 00)", "mdb-reader/bigint.accdb");
    ownHeader("ACE, Access 2019 (06 00)", "jackcess/empty2019.accdb");

    QTest::newRow("ACE with Jet 4's version")
        << QStringLiteral("jackcess/testV2010.accdb") << QStringLiteral("jackcess/testV2003.mdb")
        << QByteArray() << QStringLiteral("unbekannte Version 1");
    QTest::newRow("Jet 4 with ACE 2010's version")
        << QStringLiteral("jackcess/testV2003.mdb") << QStringLiteral("jackcess/testV2010.accdb")
        << QByteArray() << QStringLiteral("unbekannte Version 3");
    QTest::newRow("Jet 3 with ACE 2007's version")
        << QStringLiteral("jackcess/testV1997.mdb") << QStringLiteral("jackcess/testV2007.accdb")
        << QByteArray() << QStringLiteral("unbekannte Version 2");
    QTest::newRow("other signature")
        << QStringLiteral("jackcess/testV2003.mdb") << QString() << QByteArray("Standard Xyz DB")
        << QStringLiteral("keine Access-Datenbank (Kennung fehlt)");
    QTest::newRow("lower case")
        << QStringLiteral("jackcess/testV2003.mdb") << QString() << QByteArray("standard jet db")
        << QStringLiteral("keine Access-Datenbank (Kennung fehlt)");
}

void TestAccessFileCheck::header()
{
    QFETCH(QString, file);
    QFETCH(QString, versionBytesFrom);
    QFETCH(QByteArray, signature);
    QFETCH(QString, expected);
    if (!QFile::exists(corpusFile(file)))
        QSKIP(qPrintable("corpus missing: " + corpusFile(file)));
    QByteArray database = readBytes(corpusFile(file));
    if (!versionBytesFrom.isEmpty())
        database.replace(0x14, 4, readBytes(corpusFile(versionBytesFrom)).mid(0x14, 4));
    if (!signature.isEmpty())
        database.replace(4, signature.size(), signature);

    const MaybeFailure failure = checkBytes(database);
    if (expected.isEmpty()) {
        QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    } else {
        QVERIFY(failure);
        QCOMPARE(failure->number, AccessFileError::Damaged);
        QVERIFY2(failure->description.contains(expected), qPrintable(failure->description));
    }
}

// Every file of the corpus is healthy: two independent readers read each, or its library opens
// it with its password. Those encrypted with a password can be checked only as far as the
// encryption lets a reader without the password go.
void TestAccessFileCheck::everyCorpusDatabasePasses_data()
{
    QTest::addColumn<QString>("file");
    QFile manifest(corpusFile(QStringLiteral("MANIFEST.tsv")));
    if (!manifest.open(QIODevice::ReadOnly)) {
        QTest::newRow("corpus missing") << QString();
        return;
    }
    manifest.readLine(); // the column names
    while (!manifest.atEnd()) {
        const QString file = QString::fromUtf8(manifest.readLine()).section(QLatin1Char('\t'), 0, 0);
        if (!file.trimmed().isEmpty())
            QTest::newRow(qPrintable(file)) << file.trimmed();
    }
}

void TestAccessFileCheck::everyCorpusDatabasePasses()
{
    QFETCH(QString, file);
    if (file.isEmpty())
        QSKIP(qPrintable("corpus missing: " + corpusFile(QStringLiteral("MANIFEST.tsv"))));
    MemorySource source(readBytes(corpusFile(file)));
    const MaybeFailure failure = checkAccessFile(source);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    // Whatever the file's references say, no page is read over and over.
    QVERIFY2(source.bytesRead() <= 2 * source.size(),
             qPrintable(QStringLiteral("%1 bytes read of %2").arg(source.bytesRead()).arg(source.size())));

    // The same bytes fed page by page, as the comparison of a copy feeds them, in blocks that
    // do not fall on page boundaries.
    const QByteArray bytes = readBytes(corpusFile(file));
    AccessPageJudge judge;
    for (qsizetype at = 0; at < bytes.size(); at += 3000)
        judge.feed(bytes.constData() + at, qMin<qsizetype>(3000, bytes.size() - at));
    MemorySource fedCopy(bytes);
    MaybeFailure judged = checkWholeAccessFile(fedCopy, judge);
    QVERIFY2(!judged, judged ? qPrintable(judged->message()) : "");

    // A copy not fed to the judge is read for itself: the structure, then at most one pass.
    AccessPageJudge unfed;
    MemorySource copy(bytes);
    judged = checkWholeAccessFile(copy, unfed);
    QVERIFY2(!judged, judged ? qPrintable(judged->message()) : "");
    QVERIFY2(copy.bytesRead() <= source.bytesRead() + source.size(),
             qPrintable(QStringLiteral("%1 bytes read of %2, the structure alone %3")
                            .arg(copy.bytesRead())
                            .arg(source.size())
                            .arg(source.bytesRead())));
    qInfo("read: structure %.2fx, copy not fed %.2fx", double(source.bytesRead()) / source.size(),
          double(copy.bytesRead()) / source.size());
}

// Single bytes changed in real files, as a failing disk or a crafted file would: each is
// refused with a page named, and none stops the program.
void TestAccessFileCheck::changedBytesOfRealFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("pattern");

    // A catalog row of a local table whose Id names page 0, the header.
    QTest::newRow("catalog row naming page 0, ACE")
        << QStringLiteral("jackcess/testV2007.accdb") << qint64(72634) << 0x00
        << QStringLiteral("Seite 0 der Tabelle .* ist keine Tabellendefinition");
    // The page key hides under the header's own encoding: any change makes it non-zero.
    QTest::newRow("page key of a plain ACE file")
        << QStringLiteral("jackcess/testV2010.accdb") << qint64(0x3e) << 0x00
        << QStringLiteral("nennt eine Verschlüsselung, die zu ihren Seiten nicht passt");
    QTest::newRow("page key of a plain Jet 4 file")
        << QStringLiteral("jackcess/testV2003.mdb") << qint64(0x3e) << 0x00
        << QStringLiteral("Seite 2 des Katalogs \\(MSysObjects\\) ist keine Tabellendefinition");
}

void TestAccessFileCheck::changedBytesOfRealFiles()
{
    QFETCH(QString, file);
    QFETCH(qint64, offset);
    QFETCH(int, value);
    QFETCH(QString, pattern);
    if (!QFile::exists(corpusFile(file)))
        QSKIP(qPrintable("corpus missing: " + corpusFile(file)));
    QByteArray database = readBytes(corpusFile(file));
    QVERIFY(database.at(offset) != static_cast<char>(value));
    database[offset] = static_cast<char>(value);
    MemorySource source(database);
    const MaybeFailure failure = checkAccessFile(source);
    QVERIFY(failure);
    QCOMPARE(failure->number, AccessFileError::Damaged);
    QVERIFY2(failure->description.contains(QRegularExpression(pattern)),
             qPrintable(failure->description));
}

// Access adds pages while rows are inserted: a page named beyond the size first read is there
// once the size is read again. Only a size that stays short makes the page missing.
void TestAccessFileCheck::growingDatabasePasses()
{
    if (!QFile::exists(fixture("nwind-jet3.mdb")))
        QSKIP("fixture missing: nwind-jet3.mdb");
    const QByteArray database = readBytes(fixture("nwind-jet3.mdb"));
    const qint64 early = database.size() / 2 / 2048 * 2048;
    MemorySource growing(database, {early, database.size()});
    MaybeFailure failure = checkAccessFile(growing);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");

    MemorySource stillShort(database.left(early), {early});
    failure = checkAccessFile(stillShort);
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("fehlt (Datei endet nach")),
             qPrintable(failure->description));
}

// The first page at or after `from` whose type byte is `type` (0x100: all zeros).
qsizetype firstPageOf(const QByteArray& database, int type, qsizetype from = 1)
{
    const int pageSize = pageSizeOf(database);
    for (qsizetype page = from; page < database.size() / pageSize; ++page) {
        const QByteArray bytes = database.mid(page * pageSize, pageSize);
        if (type == 0x100 ? bytes.count('\0') == pageSize : static_cast<uchar>(bytes[0]) == type)
            return page;
    }
    return -1;
}

// Pages that nothing refers to are judged by their own header in the pass over the whole file,
// fed with the bytes in order or reading them itself: unused pages (all zeros, or freed by
// Access or Jackcess, whatever else they hold) and pages no table names are fine, a page of no
// known kind is not, and neither is an unused page that a table's map of free space names.
void TestAccessFileCheck::everyPageIsJudged_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("pageType"); // the kind of page damaged: its type byte, 0x100 zeros
    QTest::addColumn<QByteArray>("newStart"); // written over the page's first bytes
    QTest::addColumn<bool>("zeroWholePage");
    QTest::addColumn<bool>("inFreeSpaceMap"); // the page is added to a table's map of free space
    QTest::addColumn<QString>("expected");    // empty: accepted

    QTest::newRow("Jet 4: freed page zeroed")
        << QStringLiteral("jackcess/testV2003.mdb") << 0x08 << QByteArray() << true << false
        << QString();
    QTest::newRow("Jet 4: zero page of an unknown type")
        << QStringLiteral("jackcess/testV2003.mdb") << 0x100 << QByteArray("\x2a\x01", 2)
        << false << false << QStringLiteral("hat einen unbekannten Seitentyp \\(42\\)");
    QTest::newRow("Jet 3: freed page of an unknown type")
        << QStringLiteral("jackcess/indexTestV1997.mdb") << 0x08 << QByteArray("\x07", 1)
        << false << false << QStringLiteral("hat einen unbekannten Seitentyp \\(7\\)");
    QTest::newRow("ACE 2019: freed page with a data page's type and a broken mark")
        << QStringLiteral("jackcess/empty2019.accdb") << 0x09 << QByteArray("\x01\x07", 2)
        << false << false << QStringLiteral("Der Kopf von Seite \\d+ ist beschädigt");
    QTest::newRow("ACE 2007: freed page turned into a data page with too many rows")
        << QStringLiteral("jackcess/testV2007.accdb") << 0x08
        << QByteArray("\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\x7f", 14)
        << false << false << QStringLiteral("Zeilenliste von Seite \\d+ ist zu lang");
    // Jackcess frees a page by clearing its first four bytes and leaves the rest.
    QTest::newRow("Jet 4: page freed by Jackcess, the rest of an index page kept")
        << QStringLiteral("written-by-jackcess/freed-pages-V2000.mdb") << 0x00 << QByteArray()
        << false << false << QString();
    QTest::newRow("ACE 2010: page freed by Jackcess, the rest of an index page kept")
        << QStringLiteral("written-by-jackcess/freed-pages-V2010.accdb") << 0x00 << QByteArray()
        << false << false << QString();
    QTest::newRow("Jet 3: page freed by Access, the other bytes kept")
        << QStringLiteral("jackcess/indexTestV1997.mdb") << 0x08 << QByteArray() << false << false
        << QString();
    QTest::newRow("ACE 2010: page of type 0 with a page's mark")
        << QStringLiteral("written-by-jackcess/freed-pages-V2010.accdb") << 0x00
        << QByteArray("\x00\x01", 2) << false << false
        << QStringLiteral("hat einen unbekannten Seitentyp \\(0\\)");
    QTest::newRow("ACE 2010: page freed by Jackcess, named as a table's free space")
        << QStringLiteral("written-by-jackcess/freed-pages-V2010.accdb") << 0x00 << QByteArray()
        << false << true << QStringLiteral("ist unbenutzt, steht aber in der Freiraumliste");
    QTest::newRow("Jet 3: page freed by Access, named as a table's free space")
        << QStringLiteral("jackcess/indexTestV1997.mdb") << 0x08 << QByteArray() << false << true
        << QStringLiteral("ist unbenutzt, steht aber in der Freiraumliste");
}

void TestAccessFileCheck::everyPageIsJudged()
{
    QFETCH(QString, file);
    QFETCH(int, pageType);
    QFETCH(QByteArray, newStart);
    QFETCH(bool, zeroWholePage);
    QFETCH(bool, inFreeSpaceMap);
    QFETCH(QString, expected);
    if (!QFile::exists(corpusFile(file)))
        QSKIP(qPrintable("corpus missing: " + corpusFile(file)));
    QByteArray database = readBytes(corpusFile(file));
    const int pageSize = pageSizeOf(database);
    const qsizetype page = firstPageOf(database, pageType);
    QVERIFY2(page > 0, "the file has such a page");
    if (pageType != 0x100 && !zeroWholePage)
        QVERIFY2(database.mid(page * pageSize, pageSize).count('\0') < pageSize - 64,
                 "the page holds more than its header");
    if (zeroWholePage)
        database.replace(page * pageSize, pageSize, QByteArray(pageSize, '\0'));
    database.replace(page * pageSize, newStart.size(), newStart);
    if (inFreeSpaceMap) {
        addToFreeSpaceMap(database, firstUserTable(database), static_cast<quint32>(page));
        if (QTest::currentTestFailed())
            return;
    }

    // The structure names no such page.
    MemorySource structure(database);
    MaybeFailure failure = checkAccessFile(structure);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");

    for (const bool fed : {true, false}) {
        AccessPageJudge judge;
        if (fed) {
            for (qsizetype at = 0; at < database.size(); at += 5000)
                judge.feed(database.constData() + at, qMin<qsizetype>(5000, database.size() - at));
        }
        MemorySource source(database);
        failure = checkWholeAccessFile(source, judge);
        // Fed, the judge needs no read of its own; else it reads what the structure did not.
        if (fed) {
            QCOMPARE(source.bytesRead(), structure.bytesRead());
        } else {
            QVERIFY(source.bytesRead() > structure.bytesRead());
            QVERIFY(source.bytesRead() <= structure.bytesRead() + database.size());
        }
        if (expected.isEmpty()) {
            QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
            continue;
        }
        QVERIFY(failure);
        QCOMPARE(failure->number, AccessFileError::Damaged);
        QVERIFY2(failure->description.contains(QRegularExpression(expected)),
                 qPrintable(failure->description));
        QVERIFY2(failure->description.contains(QStringLiteral("Seite %1 ").arg(page)),
                 qPrintable(failure->description));
    }
}

// A copy of a real database with one kind of damage, as a disk or a killed writer leaves it.
struct DamagedCopy {
    QString kind; // what was damaged and how, for the table of results
    QString how;  // the page or size, for a failure message
    QByteArray bytes;
    // Only bytes within the rows of a data or long-value page changed: values that the format
    // keeps no second record of, which no reader can tell from others.
    bool withinRows = false;
};

// Where the rows of a data page start (they fill it from there to its end), as the page's row
// list in the original file says; the page size for other pages.
int firstRowByte(const QByteArray& database, qsizetype page, int pageSize)
{
    const qsizetype at = page * pageSize;
    if (database[at] != 0x01)
        return pageSize;
    const int rowList = pageSize == 2048 ? 0x08 : 0x0c;
    const int count = u16At(database, at + rowList);
    int first = pageSize;
    for (int row = 0; row < count; ++row)
        first = qMin(first, u16At(database, at + rowList + 2 + 2 * row) & 0x1fff);
    return first;
}

// The kinds of page, told by their headers as they are in the file (the files are not encoded).
QString pageKind(const QByteArray& database, qsizetype page, int pageSize)
{
    const char* at = database.constData() + page * pageSize;
    switch (at[0]) {
    case 0x01:
        return QByteArray(at + 4, 4) == "LVAL" ? QStringLiteral("long value")
                                               : QStringLiteral("data");
    case 0x02:
        return QStringLiteral("table definition");
    case 0x03:
    case 0x04:
        return QStringLiteral("index");
    case 0x05:
        return QStringLiteral("page map");
    default:
        return QString();
    }
}

// Truncations at a page boundary and within a page; then, in up to two pages of each kind
// (picked with a fixed seed), the page zeroed or 16 bytes at one place made random. Where a
// file has no page of map pages of their own, its catalog's map row shares a data page with
// others: that page stands for the page map.
std::vector<DamagedCopy> damagedCopies(const QByteArray& original)
{
    const int pageSize = pageSizeOf(original);
    const qsizetype pages = original.size() / pageSize;
    std::vector<DamagedCopy> copies;
    copies.push_back({QStringLiteral("truncated at a page boundary"),
                      QStringLiteral("%1 pages left").arg(pages / 2),
                      original.left(pages / 2 * pageSize)});
    copies.push_back({QStringLiteral("truncated at a page boundary"),
                      QStringLiteral("last page gone"), original.left((pages - 1) * pageSize)});
    copies.push_back({QStringLiteral("truncated mid-page"),
                      QStringLiteral("half of page %1 left").arg(pages / 2),
                      original.left(pages / 2 * pageSize + pageSize / 2)});

    std::map<QString, QList<qsizetype>> byKind;
    for (qsizetype page = 1; page < pages; ++page) {
        const QString kind = pageKind(original, page, pageSize);
        if (!kind.isEmpty())
            byKind[kind].append(page);
    }
    if (!byKind.count(QStringLiteral("page map"))) {
        const quint32 pageRow =
            u32At(original, qsizetype(2) * pageSize + (pageSize == 2048 ? 35 : 55));
        byKind[QStringLiteral("page map")].append(qsizetype(pageRow >> 8));
    }
    QRandomGenerator random(20251216);
    for (const auto& [kind, candidates] : byKind) {
        QList<qsizetype> chosen{candidates.first()};
        if (candidates.size() > 1)
            chosen.append(candidates.at(1 + random.bounded(int(candidates.size() - 1))));
        for (const qsizetype page : chosen) {
            QByteArray zeroed = original;
            zeroed.replace(page * pageSize, pageSize, QByteArray(pageSize, '\0'));
            copies.push_back({kind + QStringLiteral(" page zeroed"),
                              QStringLiteral("page %1").arg(page), zeroed});
            // Anywhere in the page, and in its first 48 bytes (the page's header, and for data
            // pages the start of the row list).
            for (const int span : {pageSize, 48}) {
                QByteArray scribbled = original;
                const int offset = random.bounded(span - 16 + 1);
                for (int i = 0; i < 16; ++i)
                    scribbled[page * pageSize + offset + i] = static_cast<char>(random.bounded(256));
                copies.push_back({kind + (span == 48 ? QStringLiteral(" page, 16 random bytes in its header")
                                                     : QStringLiteral(" page, 16 random bytes")),
                                  QStringLiteral("page %1, bytes %2 to %3")
                                      .arg(page)
                                      .arg(offset)
                                      .arg(offset + 15),
                                  scribbled, offset >= firstRowByte(original, page, pageSize)});
            }
        }
    }
    return copies;
}

// Damaged copies of real files of five formats, each judged by MDB Tools (does it still export
// the same data from every table?) and by the check of a copy. A copy that MDB Tools reads
// differently or not at all must be refused; the table printed says, per kind of damage, how
// many copies were truly damaged and how many of those were refused.
// The backup's copy is judged as the comparison reads it; a later copy of the same size that was
// not fed to the judge (a generation copied where no hard link can be made) is read for itself.
void TestAccessFileCheck::judgementOfOneCopyIsNotTakenForTheNext()
{
    const QString file = QStringLiteral("jackcess/indexTestV1997.mdb");
    if (!QFile::exists(corpusFile(file)))
        QSKIP(qPrintable("corpus missing: " + corpusFile(file)));
    const QByteArray good = readBytes(corpusFile(file));
    QByteArray damaged = good;
    constexpr int kFreedPage = 32; // Access freed it: type 0x08, named by no table
    QCOMPARE(damaged.at(kFreedPage * 2048), '\x08');
    damaged[kFreedPage * 2048] = '\x07';
    QTemporaryDir dir;
    const QString goodPath = dir.filePath(QStringLiteral("gut.mdb"));
    const QString damagedPath = dir.filePath(QStringLiteral("kaputt.mdb"));
    QVERIFY(writeBytes(goodPath, good));
    QVERIFY(writeBytes(damagedPath, damaged));

    AccessDatabaseCheck check;
    check.judgeCopiedBytes(0, good.constData(), good.size());
    NativeFile goodCopy(goodPath);
    MaybeFailure failure = check.checkOpenFile(goodCopy.handle());
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");

    NativeFile damagedCopy(damagedPath);
    failure = check.checkOpenFile(damagedCopy.handle());
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("Seite 32")), qPrintable(failure->message()));
}

void TestAccessFileCheck::damageIsRefusedWhereMdbToolsSeesIt()
{
    if (const QString missing = mdbToolsMissing(); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    const QStringList files = {
        QStringLiteral("jackcess/testV1997.mdb"),   QStringLiteral("jackcess/testV2003.mdb"),
        QStringLiteral("jackcess/testV2007.accdb"), QStringLiteral("jackcess/binIdxTestV2010.accdb"),
        QStringLiteral("mdb-reader/bigint.accdb"),
    };
    for (const QString& file : files) {
        if (!QFile::exists(corpusFile(file)))
            QSKIP(qPrintable("corpus missing: " + corpusFile(file)));
    }
    struct Tally {
        int copies = 0;
        int trulyDamaged = 0;
        int caught = 0;
        int refusedAnyway = 0; // MDB Tools reads the same, the check refuses
    };
    std::map<QString, Tally> tally;
    QStringList missed;
    QStringList valuesOnly;
    QTemporaryDir dir;
    for (const QString& file : files) {
        const QByteArray original = readBytes(corpusFile(file));
        const MdbToolsReading before = readWithMdbTools(corpusFile(file));
        QVERIFY2(before.complete, qPrintable("MDB Tools reads the original " + file));
        for (const DamagedCopy& copy : damagedCopies(original)) {
            const QString path = dir.filePath(QStringLiteral("kopie") +
                                              file.mid(file.lastIndexOf(QLatin1Char('.'))));
            QVERIFY(writeBytes(path, copy.bytes));
            const MdbToolsReading after = readWithMdbTools(path);
            const bool truly = !after.complete || after.exports != before.exports;
            MemorySource source(copy.bytes);
            AccessPageJudge judge;
            const MaybeFailure failure = checkWholeAccessFile(source, judge);
            // The structure, then every page once more for the judge: whatever the damage
            // makes the references say, no page is read over and over.
            QVERIFY2(source.bytesRead() <= 3 * copy.bytes.size(),
                     qPrintable(QStringLiteral("%1, %2: %3 bytes read of %4")
                                    .arg(file, copy.kind)
                                    .arg(source.bytesRead())
                                    .arg(copy.bytes.size())));
            Tally& t = tally[copy.kind];
            ++t.copies;
            t.trulyDamaged += truly;
            t.caught += truly && failure;
            t.refusedAnyway += !truly && failure;
            if (truly && !failure) {
                const QString miss = QStringLiteral("%1, %2: %3").arg(file, copy.kind, copy.how);
                if (copy.withinRows)
                    valuesOnly.append(miss);
                else
                    missed.append(miss);
            }
        }
    }
    qInfo("%-54s %6s %6s %6s %8s", "damage", "copies", "truly", "caught", "refused+");
    Tally all;
    for (const auto& [kind, t] : tally) {
        qInfo("%-54s %6d %6d %6d %8d", qPrintable(kind), t.copies, t.trulyDamaged, t.caught,
              t.refusedAnyway);
        all.copies += t.copies;
        all.trulyDamaged += t.trulyDamaged;
        all.caught += t.caught;
        all.refusedAnyway += t.refusedAnyway;
    }
    qInfo("%-54s %6d %6d %6d %8d", "all", all.copies, all.trulyDamaged, all.caught,
          all.refusedAnyway);
    for (const QString& miss : valuesOnly)
        qInfo("not caught, values only: %s", qPrintable(miss));
    for (const QString& miss : missed)
        qInfo("missed: %s", qPrintable(miss));
    QVERIFY2(missed.isEmpty(), qPrintable(missed.join(QStringLiteral("; "))));
}

// Access can "encode" a database: every page but the header is hidden under its own key.
void TestAccessFileCheck::encodedDatabasePasses()
{
    if (!QFile::exists(fixture("nwind-jet3.mdb")) || !QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixtures missing");
    for (const char* name : {"nwind-jet3.mdb", "dates-jet4.mdb"}) {
        const QByteArray plain = readBytes(fixture(name));
        MaybeFailure failure = checkBytes(encoded(plain, 0x5eed1234));
        QVERIFY2(!failure, failure ? qPrintable(failure->message()) : name);

        // A damaged page is still found under the encoding.
        const quint32 table = firstUserTable(plain);
        const quint32 page = pageMapOf(plain, table).firstMappedPage;
        QVERIFY(page != 0);
        QByteArray damaged = plain;
        damaged[qsizetype(page) * pageSizeOf(plain)] = 0x04;
        failure = checkBytes(encoded(damaged, 0x5eed1234));
        QVERIFY(failure);
        QVERIFY2(failure->description.contains(QStringLiteral("Seite %1 ").arg(page)),
                 qPrintable(failure->description));
    }
}

// Access 2007 and later encrypt a database with a password from the password itself; without
// it only the header and the file size can be checked.
void TestAccessFileCheck::passwordEncryptedAceIsCheckedAsFarAsPossible()
{
    if (!QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixture missing: dates-jet4.mdb");
    QByteArray database = encoded(readBytes(fixture("dates-jet4.mdb")), 0x0badf00d);
    database.replace(4, 16, QByteArray("Standard ACE DB\0", 16));
    putU32(database, 0x14, 3);
    MaybeFailure failure = checkBytes(database);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");

    database.chop(100);
    failure = checkBytes(database);
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("ist unvollständig")),
             qPrintable(failure->description));
}

// The list form of a page map and a definition continued on a further page are accepted
// (libmdb, tried outside the project, reads the same rows from such files as from the originals).
void TestAccessFileCheck::listPageMapPasses()
{
    if (!QFile::exists(fixture("nwind-jet3.mdb")) || !QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixtures missing");
    for (const char* name : {"nwind-jet3.mdb", "dates-jet4.mdb"}) {
        QByteArray database = readBytes(fixture(name));
        const quint32 table = firstUserTable(database);
        moveToListMap(database, table);
        moveToListMap(database, 2);
        appendDefinitionPage(database, table);
        const MaybeFailure failure = checkBytes(database);
        QVERIFY2(!failure, failure ? qPrintable(failure->message()) : name);
    }
}

void TestAccessFileCheck::damagedFilesFail_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Damage>("damage");
    // The description must match this; a captured number must be at least minimumPage.
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("minimumPage");

    const auto truncate = [](qint64 size) {
        return Damage([size](QByteArray& bytes) { bytes.truncate(size); });
    };
    const auto zeroPage = [](quint32 page) {
        return Damage([page](QByteArray& bytes) {
            const int pageSize = pageSizeOf(bytes);
            bytes.replace(qsizetype(page) * pageSize, pageSize, QByteArray(pageSize, '\0'));
        });
    };
    const QString anyPageMissing =
        QStringLiteral("^Die Datenbank ist beschädigt: Seite (\\d+) .*fehlt "
                       "\\(Datei endet nach %1\\)\\. Bitte die Datenbank in Access mit "
                       "„Datenbank komprimieren und reparieren“ prüfen\\.$");

    for (const char* name : {"nwind-jet3.mdb", "dates-jet4.mdb"}) {
        const QString file = QString::fromLatin1(name);
        const QString tag = file.section(QLatin1Char('.'), 0, 0) + QStringLiteral(": ");
        const QByteArray original = readBytes(fixture(name));
        if (original.size() < 8192)
            continue; // fixture missing: the test skips
        const int pageSize = pageSizeOf(original);
        const QString pageSizeText = QStringLiteral("%1 KiB").arg(pageSize / 1024);

        QTest::newRow(qPrintable(tag + "cut to 64 KiB"))
            << file << truncate(64 * 1024) << anyPageMissing.arg(QStringLiteral("64 KiB"))
            << 64 * 1024 / pageSize;
        if (original.size() > 1024 * 1024)
            QTest::newRow(qPrintable(tag + "cut to 1 MiB"))
                << file << truncate(1024 * 1024) << anyPageMissing.arg(QStringLiteral("1 MiB"))
                << 1024 * 1024 / pageSize;
        QTest::newRow(qPrintable(tag + "cut in the middle of page 40"))
            << file << truncate(40 * pageSize + 1000)
            << QStringLiteral("Seite (40) ist unvollständig \\(Datei endet nach ") << 40;
        QTest::newRow(qPrintable(tag + "cut to zero bytes"))
            << file << truncate(0) << QStringLiteral("Die Datei ist leer") << 0;
        QTest::newRow(qPrintable(tag + "cut to one page"))
            << file << truncate(pageSize)
            << QStringLiteral("Seite (2) des Katalogs \\(MSysObjects\\) fehlt \\(Datei endet "
                              "nach %1\\)")
                   .arg(pageSizeText)
            << 2;
        QTest::newRow(qPrintable(tag + "cut within the header"))
            << file << truncate(1000) << QStringLiteral("endet schon in der ersten Seite") << 0;
        QTest::newRow(qPrintable(tag + "catalog definition zeroed"))
            << file << zeroPage(2)
            << QStringLiteral("Seite (2) des Katalogs \\(MSysObjects\\) ist keine "
                              "Tabellendefinition \\(Seitentyp 0\\)")
            << 2;

        const quint32 catalogData = pageMapOf(original, 2).firstMappedPage;
        QTest::newRow(qPrintable(tag + "catalog data page zeroed"))
            << file << zeroPage(catalogData)
            << QStringLiteral("Seite (%1) des Katalogs \\(MSysObjects\\) ist keine Datenseite "
                              "\\(Seitentyp 0\\)")
                   .arg(catalogData)
            << int(catalogData);

        const quint32 table = firstUserTable(original);
        const quint32 tableData = pageMapOf(original, table).firstMappedPage;
        QTest::newRow(qPrintable(tag + "user table's data page marked as index page"))
            << file
            << Damage([=](QByteArray& bytes) { bytes[qsizetype(tableData) * pageSize] = 0x04; })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ ist keine Datenseite \\(Seitentyp "
                              "4\\)")
                   .arg(tableData)
            << int(tableData);
        QTest::newRow(qPrintable(tag + "user table's data page owned by the catalog"))
            << file << Damage([=](QByteArray& bytes) {
                   putU32(bytes, qsizetype(tableData) * pageSize + 4, 2);
               })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ gehört zu einer anderen Tabelle "
                              "\\(sie nennt die Tabellendefinition auf Seite 2 statt %2\\)")
                   .arg(tableData)
                   .arg(table)
            << int(tableData);
        QTest::newRow(qPrintable(tag + "user table's definition zeroed"))
            << file << zeroPage(table)
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ ist keine Tabellendefinition")
                   .arg(table)
            << int(table);

        // Moves the map's window so that its first page lies 100 pages past the end.
        const PageMap map = pageMapOf(original, table);
        const quint32 beyond = static_cast<quint32>(original.size() / pageSize) + 100;
        QTest::newRow(qPrintable(tag + "user table's page map beyond the end"))
            << file << Damage([=](QByteArray& bytes) {
                   const quint32 start = u32At(bytes, map.at + 1);
                   putU32(bytes, map.at + 1, start + beyond - map.firstMappedPage);
               })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ fehlt \\(Datei endet nach ")
                   .arg(beyond)
            << int(beyond);
        QTest::newRow(qPrintable(tag + "user table's map page not a map page"))
            << file << Damage([=](QByteArray& bytes) {
                   const quint32 mapPage = moveToListMap(bytes, table);
                   bytes[qsizetype(mapPage) * pageSize] = 0x01;
               })
            << QStringLiteral("Seite (\\d+) der Tabelle „[^“]+“ ist keine Seitenbelegungsliste "
                              "\\(Seitentyp 1\\)")
            << int(original.size() / pageSize);
        QTest::newRow(qPrintable(tag + "user table's map page lists a page beyond the end"))
            << file << Damage([=](QByteArray& bytes) {
                   const quint32 mapPage = moveToListMap(bytes, table);
                   const qsizetype bits = qsizetype(mapPage) * pageSize + 4;
                   bytes[bits + (beyond / 8)] = static_cast<char>(1 << (beyond % 8));
               })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ fehlt \\(Datei endet nach ")
                   .arg(beyond)
            << int(beyond);
        const auto continuedTo = [=](std::function<quint32(quint32)> next) {
            return Damage([=](QByteArray& bytes) {
                const quint32 added = appendDefinitionPage(bytes, table);
                putU32(bytes, qsizetype(added) * pageSize + 4, next(added));
            });
        };
        QTest::newRow(qPrintable(tag + "user table's definition continued beyond the end"))
            << file << continuedTo([=](quint32) { return beyond; })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ fehlt").arg(beyond) << int(beyond);
        QTest::newRow(qPrintable(tag + "user table's definition continued on a data page"))
            << file << continuedTo([=](quint32) { return tableData; })
            << QStringLiteral("Seite (%1) der Tabelle „[^“]+“ ist keine Tabellendefinition "
                              "\\(Seitentyp 1\\)")
                   .arg(tableData)
            << int(tableData);
        // Far longer than any table's columns and indexes need: not held in memory whole.
        QTest::newRow(qPrintable(tag + "user table's definition continued over 200 pages"))
            << file << Damage([=](QByteArray& bytes) {
                   quint32 last = table;
                   for (int i = 0; i < 200; ++i) {
                       const quint32 added = appendDefinitionPage(bytes, table);
                       putU32(bytes, qsizetype(added) * pageSize + 4,
                              last == table ? 0 : last);
                       last = added;
                   }
               })
            << QStringLiteral("Die Tabellendefinition der Tabelle „[^“]+“ auf Seite (%1) ist zu "
                              "lang \\(mehr als 128 Seiten\\)")
                   .arg(table)
            << int(table);
        QTest::newRow(qPrintable(tag + "user table's definition continued in a circle"))
            << file << continuedTo([=](quint32) { return table; })
            << QStringLiteral("Die Tabellendefinition der Tabelle „[^“]+“ auf Seite (%1) "
                              "verweist im Kreis")
                   .arg(table)
            << int(table);
        // Rows of nwind's first table hold pictures: each pointer to a row reaches its long
        // values again. The table with the most rows on a page (nwind's order details) makes
        // the most pointers per page; those of dates-jet4 are too few to outrun the budget.
        if (file == QLatin1String("nwind-jet3.mdb")) {
            QTest::newRow(qPrintable(tag + "rows of a table with pictures moved to 2000 pages"))
                << file << Damage([=](QByteArray& bytes) { scatterMovedRows(bytes, table, 2000); })
                << QStringLiteral("Die Verweise auf lange Werte nennen zusammen mehr Bytes, als "
                                  "die Datei hat \\([0-9.]+ KiB; zuletzt Zeile \\d+ auf Seite "
                                  "(\\d+) der Tabelle „[^“]+“\\)")
                << 0;
            const quint32 busiest = busiestUserTable(original);
            QTest::newRow(qPrintable(tag + "393,216 rows moved to 6000 pages in turn"))
                << file << Damage([=](QByteArray& bytes) {
                       scatterMovedRows(bytes, busiest, 6000, 3 * 131072);
                   })
                << QStringLiteral("Die Verweise der Datei ließen die Prüfung mehr als das "
                                  "Doppelte ihrer [0-9.]+ KiB lesen \\(zu viele Verweise von "
                                  "verschobenen Zeilen auf dieselben Seiten, zuletzt auf Seite "
                                  "(\\d+) der Tabelle „[^“]+“\\)")
                << 0;
        }
        QTest::newRow(qPrintable(tag + "signature damaged"))
            << file << Damage([](QByteArray& bytes) { bytes[6] = 'X'; })
            << QStringLiteral("^Die Datei ist keine Access-Datenbank \\(Kennung fehlt\\)\\.$") << 0;
    }
}

void TestAccessFileCheck::damagedFilesFail()
{
    QFETCH(QString, name);
    QFETCH(Damage, damage);
    QFETCH(QString, pattern);
    QFETCH(int, minimumPage);

    QByteArray database = readBytes(fixture(qPrintable(name)));
    damage(database);
    if (QTest::currentTestFailed())
        return;
    MemorySource source(database);
    const MaybeFailure failure = checkAccessFile(source);
    QVERIFY(failure);
    QCOMPARE(failure->number, AccessFileError::Damaged);
    // Whatever the damage makes the references say, the check reads at most twice the file.
    QVERIFY2(source.bytesRead() <= 2 * qMax<qint64>(database.size(), 1),
             qPrintable(QStringLiteral("%1 bytes read of %2")
                            .arg(source.bytesRead())
                            .arg(database.size())));
    // Damage comes with the one thing the user can do about it.
    if (failure->description.startsWith(QStringLiteral("Die Datenbank ist beschädigt: ")))
        QVERIFY2(failure->description.endsWith(
                     QStringLiteral(". Bitte die Datenbank in Access mit „Datenbank komprimieren "
                                    "und reparieren“ prüfen.")),
                 qPrintable(failure->description));
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(failure->description);
    QVERIFY2(match.hasMatch(), qPrintable(failure->description));
    if (match.lastCapturedIndex() >= 1)
        QVERIFY2(match.captured(1).toInt() >= minimumPage, qPrintable(failure->description));
}

void TestAccessFileCheck::readErrorIsReported()
{
    if (!QFile::exists(fixture("nwind-jet3.mdb")))
        QSKIP("fixture missing: nwind-jet3.mdb");
    FailingSource source(readBytes(fixture("nwind-jet3.mdb")), 100 * 2048);
    const MaybeFailure failure = checkAccessFile(source);
    QVERIFY(failure);
    QCOMPARE(failure->number, WindowsError::IoDevice);
}

void TestAccessFileCheck::missingFileIsReported()
{
    QTemporaryDir dir;
    const MaybeFailure failure = checkAccessFile(dir.filePath(QStringLiteral("fehlt.mdb")));
    QVERIFY(failure);
    QVERIFY2(failure->number == WindowsError::FileNotFound ||
                 failure->number == WindowsError::PathNotFound,
             qPrintable(failure->message()));
}

// The finished backup copy is a file without a name until it is linked in; it can be checked
// only through its descriptor.
void TestAccessFileCheck::unnamedTemporaryFileThroughItsDescriptor()
{
#if defined(__linux__) && defined(O_TMPFILE)
    if (!QFile::exists(fixture("dates-jet4.mdb")))
        QSKIP("fixture missing: dates-jet4.mdb");
    QTemporaryDir dir;
    const int fd = ::open(QFile::encodeName(dir.path()).constData(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        QSKIP("this file system has no unnamed temporary files");
    const QByteArray database = readBytes(fixture("dates-jet4.mdb"));
    QCOMPARE(::write(fd, database.constData(), database.size()), database.size());

    MaybeFailure failure = checkAccessFileHandle(fd);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    QCOMPARE(::lseek(fd, 0, SEEK_CUR), database.size());

    QCOMPARE(::ftruncate(fd, 64 * 1024), 0);
    failure = checkAccessFileHandle(fd);
    QVERIFY(failure);
    QVERIFY2(failure->description.contains(QStringLiteral("Datei endet nach 64 KiB")),
             qPrintable(failure->description));
    ::close(fd);
#else
    QSKIP("unnamed temporary files are a Linux feature");
#endif
}

// Each crafted file, and larger ones of its shape, is refused, and what the check reads stays
// within twice the file, with or without the copy's judgement, so the time it takes grows with
// the file and no faster.
void TestAccessFileCheck::craftedFilesAreRefusedWithinTheirBudget_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<Growth>("growth");

    const auto rows = [](const char* name, Growth growth, const char* how) {
        QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(name), QLatin1String(how))))
            << QString::fromLatin1(name) << growth;
    };
    rows("long-values-shared-column.mdb", Growth::DataPages, "more data pages");
    rows("long-values-shared-column.mdb", Growth::DefinitionPages, "more definition pages");
    rows("long-values-shared-column-encoded.mdb", Growth::DefinitionPages, "more definition pages");
    rows("long-values-far-pages.mdb", Growth::DataPages, "more data pages");
    rows("moved-catalog-rows.mdb", Growth::CatalogPages, "more catalog pages");
}

void TestAccessFileCheck::craftedFilesAreRefusedWithinTheirBudget()
{
    QFETCH(QString, file);
    QFETCH(Growth, growth);
    if (!QFile::exists(craftedFile(file)))
        QSKIP(qPrintable("fixture missing: " + craftedFile(file)));
    const QByteArray original = readBytes(craftedFile(file));
    double firstRatio = 0;
    // The last size: 16 MiB for the catalog, the longest definition for the definition.
    const int largest = growth == Growth::CatalogPages
                            ? int((16 << 20) / original.size())
                            : growth == Growth::DefinitionPages ? 8 : 64;
    for (const int times : {1, 4, largest}) {
        // An encoded file grows laid open and is encoded again.
        const quint32 key = pageKeyOf(original);
        QByteArray database = key ? decoded(original, key) : original;
        grow(database, growth, times);
        if (QTest::currentTestFailed())
            return;
        if (key)
            database = encoded(database, key);
        const QString size = QStringLiteral("%1 bytes").arg(database.size());
        MemorySource source(database);
        MaybeFailure failure = checkAccessFile(source);
        QVERIFY2(failure, qPrintable(size));
        QCOMPARE(failure->number, AccessFileError::Damaged);
        QVERIFY2(source.bytesRead() <= 2 * database.size(),
                 qPrintable(QStringLiteral("%1 read of %2").arg(source.bytesRead()).arg(size)));
        qInfo("%s: %lld bytes read of %lld: %s", qPrintable(file), source.bytesRead(),
              qint64(database.size()), qPrintable(failure->description));

        AccessPageJudge judge;
        MemorySource copy(database);
        failure = checkWholeAccessFile(copy, judge);
        QVERIFY2(failure, qPrintable(size));
        QVERIFY2(copy.bytesRead() <= 2 * database.size(),
                 qPrintable(QStringLiteral("%1 read of %2").arg(copy.bytesRead()).arg(size)));

        const double ratio = double(source.bytesRead()) / double(database.size());
        if (times == 1)
            firstRatio = ratio;
        else
            QVERIFY2(ratio <= firstRatio * 1.5 + 0.05,
                     qPrintable(QStringLiteral("%1 of the file read at %2, %3 at its first size")
                                    .arg(ratio)
                                    .arg(size)
                                    .arg(firstRatio)));
    }
}

// Rows moved all over a table are read where they lie now, each page they were moved to once
// more, not once per row.
void TestAccessFileCheck::manyMovedRowsAreReadPageByPage()
{
    const QString path = fixture("nwind-jet3.mdb");
    if (!QFile::exists(path))
        QSKIP(qPrintable("fixture missing: " + path));
    QByteArray database = readBytes(path);
    scatterMovedRows(database, busiestUserTable(database), 2000, 65536);
    if (QTest::currentTestFailed())
        return;
    MemorySource source(database);
    const MaybeFailure failure = checkAccessFile(source);
    QVERIFY2(!failure, failure ? qPrintable(failure->message()) : "");
    // The walk reads the file once; the 2000 pages the rows were moved to (4 MB) once more.
    QVERIFY2(source.bytesRead() <= database.size() + 2001 * 2048,
             qPrintable(QStringLiteral("%1 bytes read of %2")
                            .arg(source.bytesRead())
                            .arg(database.size())));
}

QTEST_GUILESS_MAIN(TestAccessFileCheck)
#include "TestAccessFileCheck.moc"
