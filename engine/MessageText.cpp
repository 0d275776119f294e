#include "engine/MessageText.h"

#include "engine/Limits.h"
#include "platform/Ansi.h"

namespace {

// Every bare CR and every bare LF becomes CR LF, in one pass.
QString normalizeLineEnds(const QString& text)
{
    qsizetype bare = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
            else
                ++bare;
        } else if (c == u'\n') {
            ++bare;
        }
    }
    if (bare == 0)
        return text;
    QString out;
    out.reserve(text.size() + bare);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\r') {
            out += QStringLiteral("\r\n");
            if (i + 1 < text.size() && text.at(i + 1) == u'\n')
                ++i;
        } else if (c == u'\n') {
            out += QStringLiteral("\r\n");
        } else {
            out += c;
        }
    }
    return out;
}

// Walks the line with an index, so that a line of many megabytes is broken in linear time.
// A piece after a cut that begins with "." is written with a second ".", which counts
// towards its 998 characters: a server strips the first "." of every line.
void appendBrokenLine(QString& out, QStringView line)
{
    qsizetype pos = 0;
    for (;;) {
        const bool dot = pos > 0 && line.at(pos) == u'.';
        const qsizetype limit = dot ? kMaxLineLength - 1 : kMaxLineLength;
        if (dot)
            out += u'.';
        if (line.size() - pos <= limit) {
            out += line.mid(pos);
            return;
        }
        // Only the next 998 characters are searched, never the text already written.
        const qsizetype blank = line.mid(pos, limit).lastIndexOf(u' ');
        qsizetype cut = blank >= 0 ? blank + 1 : limit;
        // A character outside the basic plane is two UTF-16 units; cut before it, not
        // between them, or each half would be lost.
        if (blank < 0 && cut > 1 && line.at(pos + cut - 1).isHighSurrogate() && line.at(pos + cut).isLowSurrogate())
            --cut;
        out += line.mid(pos, cut);
        out += QStringLiteral("\r\n");
        pos += cut;
    }
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The same breaking over UTF-8 bytes: 998 bytes at most, never inside a character.
QByteArray breakUtf8Lines(const QByteArray& in)
{
    QByteArray out;
    out.reserve(in.size() + in.size() / 400 + 16);
    const QByteArrayView all(in);
    qsizetype lineStart = 0;
    for (;;) {
        qsizetype lineEnd = all.indexOf("\r\n", lineStart);
        const bool last = lineEnd < 0;
        if (last)
            lineEnd = in.size();
        qsizetype pos = lineStart;
        for (;;) {
            const bool dot = pos > lineStart && in.at(pos) == '.';
            const qsizetype limit = dot ? kMaxLineLength - 1 : kMaxLineLength;
            if (dot)
                out += '.';
            if (lineEnd - pos <= limit) {
                out += all.sliced(pos, lineEnd - pos);
                break;
            }
            const qsizetype blank = all.sliced(pos, limit).lastIndexOf(' ');
            qsizetype cut = blank >= 0 ? blank + 1 : limit;
            if (blank < 0)
                while (cut > 1 && isContinuationByte(in.at(pos + cut)))
                    --cut;
            out += all.sliced(pos, cut);
            out += "\r\n";
            pos += cut;
        }
        if (last)
            return out;
        out += "\r\n";
        lineStart = lineEnd + 2;
    }
}

}

namespace {

// The byte of a character in the code page, or -1 when it has none.
int codePageByte(char16_t c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return c;
    const QString one(1, QChar(c));
    return Ansi::canEncode(one) ? static_cast<unsigned char>(Ansi::fromUnicode(one).at(0)) : -1;
}

// The prepared text in one pass, when no line needs breaking: every line end CR LF and every
// line start "." doubled. False, with out left unfinished, when a line (with its doubled ".")
// is longer than 998 characters.
bool prepareShortLines(const QString& text, QString& out)
{
    const qsizetype n = text.size();
    out.resize(n + n / 16 + 16);
    const char16_t* src = reinterpret_cast<const char16_t*>(text.constData());
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    qsizetype at = 0;
    qsizetype i = 0;
    for (;;) {
        // One line: its end is the first CR or LF, or the end of the text.
        qsizetype end = i;
        while (end < n && src[end] != u'\r' && src[end] != u'\n')
            ++end;
        const qsizetype length = end - i;
        const bool dot = length > 0 && src[i] == u'.';
        if (length + (dot ? 1 : 0) > kMaxLineLength)
            return false;
        // Room for the line, a "." and CR LF.
        if (at + length + 3 > out.size()) {
            out.resize(std::max(out.size() * 2, at + length + 3 + n - end));
            dst = reinterpret_cast<char16_t*>(out.data());
        }
        if (dot)
            dst[at++] = u'.';
        std::copy(src + i, src + end, dst + at);
        at += length;
        if (end == n)
            break;
        dst[at++] = u'\r';
        dst[at++] = u'\n';
        i = end + (src[end] == u'\r' && end + 1 < n && src[end + 1] == u'\n' ? 2 : 1);
        if (i == n)
            break;
    }
    out.resize(at);
    return true;
}

}

QString PrepareMessageText(const QString& text)
{
    if (text.isEmpty())
        return text;
    if (QString fast; prepareShortLines(text, fast))
        return fast;
    const QString normalized = normalizeLineEnds(text);
    QString out;
    out.reserve(normalized.size() + normalized.size() / 900 + 16);
    const QStringView all(normalized);
    qsizetype lineStart = 0;
    for (;;) {
        qsizetype lineEnd = all.indexOf(u"\r\n", lineStart);
        const bool last = lineEnd < 0;
        if (last)
            lineEnd = all.size();
        const QStringView line = all.mid(lineStart, lineEnd - lineStart);
        if (line.startsWith(u'.'))
            appendBrokenLine(out, QString(QStringLiteral(".") + line.toString()));
        else
            appendBrokenLine(out, line);
        if (last)
            break;
        out += QStringLiteral("\r\n");
        lineStart = lineEnd + 2;
    }
    return out;
}

QString BreakLongLines(const QString& prepared)
{
    const QStringView all(prepared);
    bool tooLong = false;
    for (qsizetype lineStart = 0; lineStart <= all.size();) {
        qsizetype lineEnd = all.indexOf(u"\r\n", lineStart);
        if (lineEnd < 0)
            lineEnd = all.size();
        if (lineEnd - lineStart > kMaxLineLength) {
            tooLong = true;
            break;
        }
        lineStart = lineEnd + 2;
    }
    if (!tooLong)
        return prepared;
    QString out;
    out.reserve(prepared.size() + prepared.size() / 900 + 16);
    qsizetype lineStart = 0;
    for (;;) {
        qsizetype lineEnd = all.indexOf(u"\r\n", lineStart);
        const bool last = lineEnd < 0;
        if (last)
            lineEnd = all.size();
        // The first piece keeps the line's start as it is; later pieces get their "." doubled.
        appendBrokenLine(out, all.mid(lineStart, lineEnd - lineStart));
        if (last)
            return out;
        out += QStringLiteral("\r\n");
        lineStart = lineEnd + 2;
    }
}

EncodedMessageText EncodeMessageText(const QString& prepared)
{
    EncodedMessageText result;
    // Windows-1252 in one pass over the text, which also notes the bytes above 126 and those
    // only Windows-1252 has; a character outside the code page turns to UTF-8.
    QByteArray bytes(prepared.size(), Qt::Uninitialized);
    const char16_t* src = reinterpret_cast<const char16_t*>(prepared.constData());
    const qsizetype n = prepared.size();
    char* dst = bytes.data();
    bool eightBit = false;
    bool windowsOnly = false;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = src[i];
        if (c < 0x7f) {
            dst[i] = char(c);
            continue;
        }
        const int b = codePageByte(c);
        if (b < 0) {
            result.bytes = breakUtf8Lines(prepared.toUtf8());
            result.charset = QStringLiteral("utf-8");
            result.eightBit = true;
            return result;
        }
        dst[i] = char(b);
        eightBit = true;
        windowsOnly = windowsOnly || (b >= 0x80 && b <= 0x9F);
    }
    result.bytes = std::move(bytes);
    result.eightBit = eightBit;
    result.charset = windowsOnly ? QStringLiteral("windows-1252") : QStringLiteral("iso-8859-1");
    return result;
}
