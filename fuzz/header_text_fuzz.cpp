// The header forms of any display name, subject or file name: no line over 998 characters,
// no CR or LF outside the folding between encoded words, and reading them back as a mail
// reader does gives the text (with CR and LF as blanks).
#include "engine/HeaderText.h"
#include "engine/Limits.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Ansi.h"

#include <QStringDecoder>
#include <QStringList>

namespace {

QString safeText(QString text)
{
    text.replace(u'\r', u' ');
    text.replace(u'\n', u' ');
    return text;
}

void checkLines(const QString& header)
{
    for (const QString& line : header.split(QStringLiteral("\r\n"))) {
        FUZZ_CHECK(line.size() <= kMaxLineLength);
        FUZZ_CHECK(!line.contains(u'\r') && !line.contains(u'\n'));
    }
}

QString unquote(const QString& quoted)
{
    FUZZ_CHECK(quoted.size() >= 2 && quoted.startsWith(u'"') && quoted.endsWith(u'"'));
    QString text;
    for (qsizetype i = 1; i + 1 < quoted.size(); ++i) {
        QChar c = quoted.at(i);
        FUZZ_CHECK(c != u'"');
        if (c == u'\\') {
            ++i;
            FUZZ_CHECK(i + 1 < quoted.size());
            c = quoted.at(i);
        }
        text += c;
    }
    return text;
}

// A byte-order mark at the start is a character of the text like any other.
QString fromUtf8(const QByteArray& bytes, bool& valid)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const QString text = utf8.decode(bytes);
    valid = !utf8.hasError();
    return text;
}

// One encoded word, "=?label?B?base64?=", read back to its text.
QString decodeWord(const QString& word)
{
    FUZZ_CHECK(word.size() <= 75);
    FUZZ_CHECK(word.startsWith(QStringLiteral("=?")) && word.endsWith(QStringLiteral("?=")));
    const QStringList pieces = word.mid(2, word.size() - 4).split(u'?');
    FUZZ_CHECK(pieces.size() == 3 && pieces.at(1) == QStringLiteral("B"));
    const QByteArray bytes =
        QByteArray::fromBase64(pieces.at(2).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    FUZZ_CHECK(!bytes.isEmpty());
    const QString& label = pieces.at(0);
    if (label == QStringLiteral("UTF-8")) {
        // Each word holds whole characters: it decodes on its own.
        bool valid = false;
        const QString text = fromUtf8(bytes, valid);
        FUZZ_CHECK(valid);
        return text;
    }
    FUZZ_CHECK(label == QStringLiteral("ISO-8859-1") || label == QStringLiteral("windows-1252"));
    if (label == QStringLiteral("ISO-8859-1"))
        for (const char c : bytes)
            FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 || static_cast<unsigned char>(c) > 0x9F);
    return Ansi::toUnicode(bytes);
}

void checkEncodeHeaderText(const QString& text, bool quote, qsizetype room)
{
    const QString header = EncodeHeaderText(text, quote, room);
    checkLines(header);
    const QString safe = safeText(text);
    const QString plain = quote ? QuotedHeaderString(text) : safe;
    if (header == plain && !safe.isEmpty()) {
        FUZZ_CHECK(header.size() <= room);
        FUZZ_CHECK((quote ? unquote(header) : header) == safe);
        return;
    }
    if (safe.isEmpty()) {
        FUZZ_CHECK(header.isEmpty() || header == plain);
        return;
    }
    QString decoded;
    for (const QString& word : header.split(QStringLiteral("\r\n\t")))
        decoded += decodeWord(word);
    // Text that Windows-1252 holds comes back exactly; other text comes back as its UTF-8,
    // where a lone surrogate can only be a replacement character.
    bool valid = false;
    FUZZ_CHECK(decoded == (Ansi::canEncode(safe) ? safe : fromUtf8(safe.toUtf8(), valid)));
}

void checkFileNameParameter(const QString& name)
{
    const QString parameter = FileNameParameter(QStringLiteral("filename"), name);
    FUZZ_CHECK(!parameter.contains(u'\r') && !parameter.contains(u'\n'));
    if (parameter.startsWith(QStringLiteral("filename=")))
        FUZZ_CHECK(unquote(parameter.mid(9)) == safeText(name));
    else {
        FUZZ_CHECK(parameter.startsWith(QStringLiteral("filename*=utf-8''")));
        const QString value = parameter.mid(17);
        for (const QChar c : value)
            FUZZ_CHECK(c.unicode() > 32 && c.unicode() < 127);
        bool valid = false;
        FUZZ_CHECK(fromUtf8(QByteArray::fromPercentEncoding(value.toLatin1()), valid) == fromUtf8(name.toUtf8(), valid));
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks the quoting and the room the header line leaves, the rest is text.
    const bool quote = data[0] & 1;
    const qsizetype room = (data[0] & 2) ? kMaxLineLength : qsizetype(data[1]) * 4;
    const bool asUtf16 = data[0] & 4;
    const QString text = asUtf16 ? fuzz::utf16(data + 2, size - 2) : QString::fromUtf8(fuzz::bytes(data + 2, size - 2));

    checkEncodeHeaderText(text, quote, room);
    const QString quoted = QuotedHeaderString(text);
    FUZZ_CHECK(unquote(quoted) == safeText(text));
    FUZZ_CHECK(HeaderSafe(text) == safeText(text));
    checkFileNameParameter(text);
    return 0;
}
