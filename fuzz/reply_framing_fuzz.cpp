// Framing of any server bytes into replies: each reply ends at the first line end of a line
// that is no continuation line ("250-"), no position ever points past the text, and the
// replies are the same whether the bytes arrive at once or in pieces of any size.
#include "engine/ReplyFraming.h"
#include "fuzz/FuzzCheck.h"

#include <QList>

#include <algorithm>

namespace {

bool isContinuation(QStringView line)
{
    auto digit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    return line.size() >= 4 && digit(line[0]) && digit(line[1]) && digit(line[2]) && line[3] == u'-';
}

// Checks one reply found at the front of the text against the rule for where replies end.
void checkReply(const QString& received, qsizetype length)
{
    FUZZ_CHECK(length > 0 && length <= received.size());
    FUZZ_CHECK(received.at(length - 1) == u'\n');
    const QStringView reply = QStringView(received).first(length);
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = reply.indexOf(u'\n', start);
        FUZZ_CHECK(end >= 0);
        const bool last = end + 1 == length;
        FUZZ_CHECK(isContinuation(reply.mid(start, end - start)) != last);
        if (last)
            break;
        start = end + 1;
    }
}

struct Framed {
    QList<qsizetype> lengths;
    QString rest;
};

// Adds the pieces one after the other, taking every complete reply as it is found, as the
// session's data handler does.
Framed frame(const QString& text, const QList<qsizetype>& pieceSizes)
{
    Framed framed;
    QString buffer;
    qsizetype lineStart = 0, searched = 0;
    qsizetype at = 0;
    qsizetype piece = 0;
    while (at < text.size()) {
        const qsizetype n = std::min(pieceSizes.at(piece++ % pieceSizes.size()), text.size() - at);
        buffer += text.mid(at, n);
        at += n;
        for (;;) {
            const qsizetype length = CompleteReplyLength(buffer, lineStart, searched);
            FUZZ_CHECK(lineStart >= 0 && lineStart <= buffer.size());
            FUZZ_CHECK(searched >= 0 && searched <= buffer.size());
            if (length == 0)
                break;
            FUZZ_CHECK(lineStart == 0 && searched == 0);
            checkReply(buffer, length);
            framed.lengths.append(length);
            buffer.remove(0, length);
        }
    }
    framed.rest = buffer;
    return framed;
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the sizes of the pieces; the rest are the server's bytes.
    const int pattern = data[0];
    const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    const Framed whole = frame(text, {std::max<qsizetype>(text.size(), 1)});
    // What is left holds no line end of a line that would close a reply.
    qsizetype restLines = 0;
    for (qsizetype end = whole.rest.indexOf(u'\n'); end >= 0; end = whole.rest.indexOf(u'\n', end + 1)) {
        FUZZ_CHECK(isContinuation(QStringView(whole.rest).mid(restLines, end - restLines)));
        restLines = end + 1;
    }

    const QList<qsizetype> patterns[] = {{1}, {1 + pattern % 7, 1 + pattern / 7 % 13}, {2, 3, 1 + pattern}};
    for (const QList<qsizetype>& sizes : patterns) {
        const Framed pieces = frame(text, sizes);
        FUZZ_CHECK(pieces.lengths == whole.lengths);
        FUZZ_CHECK(pieces.rest == whole.rest);
    }
    return 0;
}
