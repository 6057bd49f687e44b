/*
 * Drives the decoder of a small message format with tables of byte strings. A message is a word,
 * then fields written as a space, a decimal length, a colon and that many raw bytes, then a line
 * break. One pair of methods hands whole buffers to the one-shot decode and checks its verdict and
 * the bytes used. The other feeds a stream piece by piece to a stateful Decoder and compares the
 * messages with those of the undivided stream.
 */
#include "odbc32/HelperProtocol.h"

#include <QTest>

using HelperProtocol::Parse;

// Test data columns carry their values by meta-type, so Parse needs one. The macro specialises a
// Qt template and has to stand outside the unnamed namespace below.
Q_DECLARE_METATYPE(Parse)

namespace {

// Points into the array without copying, so the bytes must outlive the view and stay unchanged
// while it is in use.
std::string_view view(const QByteArray& bytes)
{
    return std::string_view(bytes.constData(), std::size_t(bytes.size()));
}

QStringList fieldsOf(const HelperProtocol::Message& message)
{
    QStringList fields;
    for (const std::string& field : message.fields)
        fields.append(QString::fromStdString(field));
    return fields;
}

} // namespace

class TestHelperProtocol : public QObject {
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void piecesGiveTheSameMessages_data();
    void piecesGiveTheSameMessages();
};

void TestHelperProtocol::decode_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<Parse>("parse");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<int>("used");

    const QStringList none;
    QTest::newRow("word alone") << QByteArray("ok\n") << Parse::Complete << "ok" << none << 3;
    // The 24 bytes are 6 for the word, 6 for " 3:-42", 8 for " 5:HY000", 3 for " 0:" and 1 for the
    // line break.
    QTest::newRow("fields, one empty") << QByteArray("failed 3:-42 5:HY000 0:\n") << Parse::Complete
                                       << "failed" << QStringList{"-42", "HY000", ""} << 24;
    // The length alone bounds a field, so a line break or a space inside it ends nothing.
    QTest::newRow("line break and space inside a field")
        << QByteArray("open 5:a\nb c\n") << Parse::Complete << "open" << QStringList{"a\nb c"} << 13;
    QTest::newRow("the next message stays") << QByteArray("ok\nclose\n") << Parse::Complete << "ok"
                                            << none << 3;
    // The 14 bytes besides the field are "open " (5), seven digits, the colon and the line break.
    QTest::newRow("field of the greatest length")
        << "open 1048576:" + QByteArray(1 << 20, 'x') + "\n" << Parse::Complete << "open"
        << QStringList{QString(1 << 20, QLatin1Char('x'))} << (1 << 20) + 14;
    QTest::newRow("word of 32 characters") << QByteArray(32, 'w') + "\n" << Parse::Complete
                                           << QString(32, QLatin1Char('w')) << none << 33;

    // Incomplete is for input that further bytes could still turn into a message.
    QTest::newRow("no end yet") << QByteArray("ok") << Parse::Incomplete << "" << none << 0;
    QTest::newRow("field not complete") << QByteArray("open 3:ab") << Parse::Incomplete << ""
                                        << none << 0;
    QTest::newRow("length not complete") << QByteArray("open 10") << Parse::Incomplete << ""
                                         << none << 0;

    const auto malformed = [&](const char* name, const QByteArray& input) {
        QTest::newRow(name) << input << Parse::Malformed << "" << none << 0;
    };
    malformed("leading zero", "open 05:abcde\n");
    malformed("two zeros", "open 00:\n");
    // Two MiB of zeros without a colon must give Malformed, not Incomplete, or a reader would go
    // on collecting digits without end.
    malformed("a stream of zeros", "open " + QByteArray(2 << 20, '0'));
    // One above 1048576 is refused on the length alone, before a single field byte has come.
    malformed("length beyond the limit", "open 1048577:");
    malformed("eight digits", "open 10000000:");
    malformed("length without digits", "open :\n");
    malformed("no colon", "open 3;abc\n");
    malformed("space before the word", " ok\n");
    malformed("space before the end", "ok \n");
    malformed("nothing after a field but a letter", "open 1:ab\n");
    malformed("empty line", "\n");
    malformed("word of 33 characters", QByteArray(33, 'w') + "\n");
    malformed("nine fields", "w" + QByteArray(" 0:").repeated(9) + "\n");
    malformed("not a word character", "o-k\n");
}

void TestHelperProtocol::decode()
{
    QFETCH(QByteArray, input);
    QFETCH(Parse, parse);
    QFETCH(QString, word);
    QFETCH(QStringList, fields);
    QFETCH(int, used);

    HelperProtocol::Message message;
    std::size_t taken = 0;
    QCOMPARE(HelperProtocol::decode(view(input), message, taken), parse);
    // With the other verdicts, the word, fields and count of the row are placeholders and go
    // unchecked.
    if (parse != Parse::Complete)
        return;
    QCOMPARE(QString::fromStdString(message.word), word);
    QCOMPARE(fieldsOf(message), fields);
    QCOMPARE(int(taken), used);
}

void TestHelperProtocol::piecesGiveTheSameMessages_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("messages");
    QTest::newRow("hello, request, replies")
        << QByteArray("KM_Backup_odbc32 1:1\nopen 31:DBQ=C:\\daten\\kunden.mdb;PWD=a:b\n"
                      "failed 4:-123 5:08001 13:Nicht\nbereit.\nok\n")
        << 4;
    QTest::newRow("empty fields") << QByteArray("w 0: 0:\nx 0:\n") << 2;
}

// However the pipe cuts the bytes, the same messages come out, and every byte is taken once.
void TestHelperProtocol::piecesGiveTheSameMessages()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, messages);
    const auto decodeAll = [](const QByteArray& bytes, qsizetype piece) {
        QList<QPair<QString, QStringList>> messages;
        HelperProtocol::Decoder decoder;
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            QByteArray rest = bytes.mid(at, piece);
            while (!rest.isEmpty()) {
                HelperProtocol::Message message;
                std::size_t used = 0;
                const Parse parse = decoder.feed(view(rest), message, used);
                // The empty list marks a failure: it can't match, since each row expects at least
                // two messages.
                if (parse == Parse::Malformed)
                    return QList<QPair<QString, QStringList>>();
                // The decoder keeps the partial message itself and the loop doesn't offer old
                // bytes again, so an incomplete feed must have taken the whole piece.
                if (parse == Parse::Incomplete && used != std::size_t(rest.size()))
                    return QList<QPair<QString, QStringList>>();
                if (parse == Parse::Complete)
                    messages.append({QString::fromStdString(message.word), fieldsOf(message)});
                // After a complete message the rest of the piece may hold the start of the next
                // one, which the same decoder gets on the next turn.
                rest.remove(0, qsizetype(used));
            }
        }
        return messages;
    };
    const QList<QPair<QString, QStringList>> whole = decodeAll(stream, stream.size());
    QCOMPARE(whole.size(), messages);
    for (qsizetype piece = 1; piece < stream.size(); ++piece)
        QCOMPARE(decodeAll(stream, piece), whole);
}

QTEST_GUILESS_MAIN(TestHelperProtocol)
#include "TestHelperProtocol.moc"
