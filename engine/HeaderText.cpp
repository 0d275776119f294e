#include "engine/HeaderText.h"

#include "engine/Codecs.h"
#include "platform/Ansi.h"

#include <QStringList>

namespace {

constexpr qsizetype kWordCharacters = 42;
// 45 bytes give 60 base64 characters, so a "=?UTF-8?B?...?=" word stays within 75 characters.
constexpr qsizetype kUtf8WordBytes = 45;
const QString kWordSeparator = QStringLiteral("\r\n\t");

bool holdsWindowsOnlyByte(const QByteArray& bytes)
{
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0x9F)
            return true;
    }
    return false;
}

QString base64Word(const QString& label, QByteArray bytes)
{
    QString encoded = QString::fromLatin1(EncodeBase64Bytes(bytes));
    encoded.chop(2);
    return QStringLiteral("=?") + label + QStringLiteral("?B?") + encoded + QStringLiteral("?=");
}

QString windowsWords(const QString& text)
{
    QStringList words;
    for (qsizetype at = 0; at < text.size(); at += kWordCharacters) {
        const QByteArray bytes = Ansi::fromUnicode(text.mid(at, kWordCharacters));
        const QString label = holdsWindowsOnlyByte(bytes) ? QStringLiteral("windows-1252") : QStringLiteral("ISO-8859-1");
        words << base64Word(label, bytes);
    }
    return words.join(kWordSeparator);
}

// Cuts only between code points: a surrogate pair is one character.
QString utf8Words(const QString& text)
{
    QStringList words;
    QByteArray piece;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype units = (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        const QByteArray character = text.mid(i, units).toUtf8();
        if (piece.size() + character.size() > kUtf8WordBytes) {
            words << base64Word(QStringLiteral("UTF-8"), piece);
            piece.clear();
        }
        piece += character;
        i += units;
    }
    if (!piece.isEmpty())
        words << base64Word(QStringLiteral("UTF-8"), piece);
    return words.join(kWordSeparator);
}

// Printable ASCII: blank to tilde, no control character.
bool isPlainAscii(const QString& text)
{
    for (const QChar c : text)
        if (c.unicode() < 32 || c.unicode() > 126)
            return false;
    return true;
}

// Letters, digits and "-._~" stay; every other byte becomes "%" and two hexadecimal digits.
QString percentEncoded(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

QString hex8(qint64 value)
{
    QString digits = QString::number(value, 16).toUpper();
    if (digits.size() > 8)
        digits = digits.right(8);
    return digits.rightJustified(8, u'0');
}

}

QString HeaderSafe(const QString& text)
{
    if (!text.contains(u'\r') && !text.contains(u'\n'))
        return text;
    QString safe = text;
    for (QChar& c : safe)
        if (c == u'\r' || c == u'\n')
            c = u' ';
    return safe;
}

QString QuotedHeaderString(const QString& text)
{
    const QString safe = HeaderSafe(text);
    QString quoted;
    quoted.reserve(safe.size() + 2);
    quoted += u'"';
    for (const QChar c : safe) {
        if (c == u'"' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    return quoted;
}

QString ContentIdText(const QString& fileName)
{
    // Letters, digits and the other characters a message identifier may hold stay; "%" (which
    // starts an encoded byte), blanks, control characters, specials such as "<" or "@" and every
    // byte above 127 are encoded.
    static const QByteArray kept = QByteArrayLiteral("!#$&'*+/=?^`{|}");
    return QString::fromLatin1(fileName.toUtf8().toPercentEncoding(kept));
}

QString FileNameParameter(const QString& attribute, const QString& fileName)
{
    if (isPlainAscii(fileName))
        return attribute + u'=' + QuotedHeaderString(fileName);
    return attribute + QStringLiteral("*=utf-8''") + percentEncoded(fileName);
}

QString EncodeHeaderText(const QString& text, bool quote, qsizetype room)
{
    const QString safe = HeaderSafe(text);
    if (!Ansi::canEncode(safe))
        return utf8Words(safe);
    const QByteArray bytes = Ansi::fromUnicode(safe);
    // Bytes above 126 and control characters (a tab aside, which a header line may hold) go
    // encoded: a header line carries neither as it is.
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b > 126 || (b < 32 && b != '\t'))
            return windowsWords(safe);
    }
    QString plain = quote ? QuotedHeaderString(safe) : safe;
    // Too long for one line: words can be folded onto continuation lines, plain text cannot.
    if (plain.size() > room)
        return windowsWords(safe);
    return plain;
}

QString FormatMessageDate(const QDateTime& local, const std::array<QString, 8>& dayNames,
                          const std::array<QString, 13>& monthNames, const QString& zoneOffset)
{
    const QDate date = local.date();
    const QTime time = local.time();
    // Qt counts Monday as 1 and Sunday as 7; the table starts with Sunday at 1.
    const int day = date.dayOfWeek() % 7 + 1;
    const int month = date.month();
    return dayNames.at(static_cast<std::size_t>(day)) + QStringLiteral(", ") + QString::number(date.day())
        + u' ' + (month >= 1 && month <= 12 ? monthNames.at(static_cast<std::size_t>(month)) : QString())
        + u' ' + QString::number(date.year()).rightJustified(4, u'0') + u' ' + time.toString(QStringLiteral("HH:mm:ss"))
        + u' ' + zoneOffset;
}

QString MessageBoundary(const QDateTime& local)
{
    const qint64 dayNumber = QDate(1899, 12, 30).daysTo(local.date());
    const QTime time = local.time();
    const qint64 seconds = time.hour() * 3600 + time.minute() * 60 + time.second();
    // Rounded to the nearest whole number; a whole second never falls on a half.
    const qint64 fraction = (seconds * 200000000LL + 86400) / (2 * 86400);
    return QStringLiteral("----_=_NextPart_000_") + hex8(dayNumber) + u'.' + hex8(fraction);
}

QString MessageIdStamp(const QDateTime& utc)
{
    return QString::number(utc.date().year()) + utc.toString(QStringLiteral("MMddHHmmsszzz")) + u'.';
}

QString MessageIdHost(const QString& lookedUp, const QString& remoteHost, const QString& from)
{
    const auto clean = [](const QString& text) {
        QString host = HeaderSafe(text).trimmed();
        host.remove(u' ');
        host.remove(u'>');
        host.remove(u'<');
        return host;
    };
    QString host = clean(lookedUp);
    if (host.isEmpty())
        host = clean(remoteHost);
    if (host.isEmpty()) {
        const qsizetype at = from.lastIndexOf(u'@');
        if (at >= 0)
            host = clean(from.mid(at + 1));
    }
    return host.isEmpty() ? QStringLiteral("localhost") : host;
}
