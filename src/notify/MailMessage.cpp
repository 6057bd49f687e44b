#include "notify/MailMessage.h"

#include <QLocale>
#include <QRandomGenerator>

namespace {

const QByteArray kCrLf = QByteArrayLiteral("\r\n");
constexpr int kLineLimit = 76;

// The domain part of an address, reduced to what a Message-ID may carry.
QString messageIdDomain(const QString& address)
{
    const QString domain = address.mid(address.lastIndexOf(u'@') + 1);
    QString cleaned;
    for (const QChar c : domain) {
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
            c == u'.' || c == u'-')
            cleaned += c;
    }
    return address.contains(u'@') && !cleaned.isEmpty() ? cleaned
                                                         : QStringLiteral("km-backup.invalid");
}

bool plainHeaderText(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            return false;
    }
    return !text.contains(QLatin1String("=?"));
}

// Folds a list of addresses after the commas that part them.
QByteArray addressList(const QStringList& addresses, int used)
{
    QByteArray value;
    int column = used;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        QByteArray item = addresses[i].toUtf8();
        if (i + 1 < addresses.size())
            item += ',';
        if (i > 0) {
            if (column + 1 + item.size() > kLineLimit) {
                value += kCrLf;
                column = 0;
            }
            value += ' ';
            ++column;
        }
        value += item;
        column += int(item.size());
    }
    return value;
}

} // namespace

QString newMessageId(const QDateTime& created, const QString& senderAddress)
{
    const quint64 random = QRandomGenerator::system()->generate64();
    return QStringLiteral("<%1.%2@%3>")
        .arg(created.toString(QStringLiteral("yyyyMMddHHmmss")))
        .arg(random, 16, 16, QLatin1Char('0'))
        .arg(messageIdDomain(senderAddress));
}

QByteArray mailDate(const QDateTime& wallClockTime)
{
    const QDateTime local(wallClockTime.date(), wallClockTime.time(), Qt::LocalTime);
    const int offset = local.offsetFromUtc() / 60;
    const int magnitude = offset < 0 ? -offset : offset;
    // The C locale has the English names the header format asks for.
    return QLocale::c()
               .toString(wallClockTime, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1() +
           QStringLiteral(" %1%2%3")
               .arg(QLatin1Char(offset < 0 ? '-' : '+'))
               .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
               .arg(magnitude % 60, 2, 10, QLatin1Char('0'))
               .toLatin1();
}

QByteArray encodedHeaderValue(const QString& text, int used)
{
    if (plainHeaderText(text) && used + text.size() <= kLineLimit)
        return text.toLatin1();

    // Encoded words of whole characters, each with its line of at most 76 characters.
    const QByteArray prefix = QByteArrayLiteral("=?UTF-8?B?");
    const QByteArray suffix = QByteArrayLiteral("?=");
    QByteArray value;
    QByteArray chunk;
    int column = used;
    const auto room = [&] {
        const int free = kLineLimit - column - int(prefix.size() + suffix.size());
        return free / 4 * 3;
    };
    const auto flush = [&] {
        if (chunk.isEmpty())
            return;
        const QByteArray word = prefix + chunk.toBase64() + suffix;
        value += word;
        value += kCrLf + ' ';
        column = 1;
        chunk.clear();
    };
    const QList<uint> codePoints = text.toUcs4();
    for (const uint codePoint : codePoints) {
        const QByteArray bytes = QString::fromUcs4(reinterpret_cast<const char32_t*>(&codePoint), 1)
                                     .toUtf8();
        if (chunk.size() + bytes.size() > room())
            flush();
        chunk += bytes;
    }
    flush();
    value.chop(kCrLf.size() + 1);
    return value;
}

QByteArray quotedPrintable(const QString& text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray result;
    QStringList lines = text.split(u'\n');
    // Every line ends in CR LF, the last one too, which gives no further line.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    for (qsizetype l = 0; l < lines.size(); ++l) {
        QString lineText = lines[l];
        if (lineText.endsWith(u'\r'))
            lineText.chop(1);
        const QByteArray line = lineText.toUtf8();
        QByteArray out;
        int column = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            const bool last = i + 1 == line.size();
            // Blanks at a line's end would be lost on the way; a dot alone at the start of a
            // line would end the message on a server that does not expect it.
            const bool literal = (c >= 33 && c <= 126 && c != '=' && !(c == '.' && column == 0)) ||
                                 ((c == ' ' || c == '\t') && !last);
            QByteArray piece(1, char(c));
            if (!literal)
                piece = QByteArray("=") + hex[c >> 4] + hex[c & 15];
            // Room for the "=" of a soft break, unless this piece ends the line.
            const int limit = last ? kLineLimit : kLineLimit - 1;
            if (column + piece.size() > limit) {
                out += '=';
                out += kCrLf;
                column = 0;
            }
            out += piece;
            column += int(piece.size());
        }
        result += out + kCrLf;
    }
    return result;
}

QByteArray composeMail(const MailContent& content, const QString& senderAddress,
                       const QStringList& recipients)
{
    QByteArray mail;
    const auto header = [&mail](const char* name, const QByteArray& value) {
        mail += name;
        mail += ": ";
        mail += value;
        mail += kCrLf;
    };
    header("Date", mailDate(content.created));
    header("From", "KM_Backup <" + senderAddress.toUtf8() + '>');
    header("To", addressList(recipients, 4));
    header("Subject", encodedHeaderValue(content.subject, 9));
    header("Message-ID", content.messageId.toLatin1());
    header("MIME-Version", "1.0");
    header("Content-Type", "text/plain; charset=UTF-8");
    header("Content-Transfer-Encoding", "quoted-printable");
    // Marks the mail as sent by a program, so that out-of-office replies do not answer it.
    header("Auto-Submitted", "auto-generated");
    mail += kCrLf;
    mail += quotedPrintable(content.body);
    return mail;
}
