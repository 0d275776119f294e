// The embedding rewrite over any HTML and attachment names: a flag per name, set only when a
// reference was rewritten and then naming the "cid:" text; no line of a prepared text grows past
// 998 characters or gains a bare CR or LF; and a second pass changes nothing, because a "cid:"
// reference counts as one of its own.
#include "engine/HeaderText.h"
#include "engine/HtmlEmbedding.h"
#include "engine/Limits.h"
#include "engine/MessageText.h"
#include "fuzz/FuzzCheck.h"

#include <QList>

namespace {

void checkLines(const QString& text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'\r') {
            FUZZ_CHECK(i + 1 < text.size() && text.at(i + 1) == u'\n');
            FUZZ_CHECK(i - start <= kMaxLineLength);
            ++i;
            start = i + 1;
        } else {
            FUZZ_CHECK(text.at(i) != u'\n');
        }
    }
    FUZZ_CHECK(text.size() - start <= kMaxLineLength);
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks HTML or not and the flags set before; the rest is the message and
    // then the names, split at 0xFF.
    const bool asHTML = !(data[0] & 1);
    const QList<QByteArray> fields = fuzz::bytes(data + 1, size - 1).split('\xff');
    const QString message = PrepareMessageText(QString::fromUtf8(fields.value(0)));
    QStringList names;
    QVector<bool> before;
    for (qsizetype i = 1; i < std::min<qsizetype>(fields.size(), 5); ++i) {
        names << QString::fromUtf8(fields.at(i));
        before << bool(data[0] & (2 << i));
    }

    const EmbeddedMessage result = EmbedAttachedFiles(message, asHTML, names, before);
    if (!asHTML || names.isEmpty()) {
        FUZZ_CHECK(result.text == message && !result.embedded);
        return 0;
    }
    FUZZ_CHECK(result.flags.size() == names.size());
    bool newlySet = false;
    for (qsizetype i = 0; i < names.size(); ++i) {
        // Flags already set stay set.
        FUZZ_CHECK(!before.at(i) || result.flags.at(i));
        if (result.flags.at(i) && !before.at(i))
            newlySet = true;
    }
    FUZZ_CHECK(!newlySet || result.embedded);
    if (!result.embedded) {
        FUZZ_CHECK(result.text == message);
        return 0;
    }
    checkLines(result.text);
    // At least one name is referred to by its "cid:" text, as its Content-ID will be.
    bool named = false;
    for (qsizetype i = 0; i < names.size(); ++i)
        named = named || result.text.contains(QStringLiteral("cid:") + ContentIdText(names.at(i)), Qt::CaseInsensitive);
    FUZZ_CHECK(named);

    const EmbeddedMessage again = EmbedAttachedFiles(result.text, asHTML, names, result.flags);
    FUZZ_CHECK(again.text == result.text);
    FUZZ_CHECK(again.flags == result.flags);
    return 0;
}
