// The judging of any server bytes: each reply framed from them has the code of its last line,
// and counts as the message taken after the final "." only when that last line, the one that
// ends the reply, starts with "250". The other accepted-code sets never take a refusal.
#include "engine/ReplyFraming.h"
#include "fuzz/FuzzCheck.h"

namespace {

QStringView lastLine(const QString& reply)
{
    qsizetype end = reply.size();
    FUZZ_CHECK(end > 0 && reply.at(end - 1) == u'\n');
    --end;
    if (end > 0 && reply.at(end - 1) == u'\r')
        --end;
    const qsizetype start = end > 0 ? reply.lastIndexOf(u'\n', end - 1) + 1 : 0;
    return QStringView(reply).mid(start, end - start);
}

bool startsWithCode(QStringView line, QStringView code)
{
    return line.size() >= 3 && line.left(3).compare(code, Qt::CaseInsensitive) == 0;
}

void judge(const QString& reply)
{
    const QString code = ReplyCode(reply);
    const QStringView last = lastLine(reply);
    // The line that ends a reply is never a continuation line.
    FUZZ_CHECK(!(last.size() >= 4 && last.at(3) == u'-' && last.at(0).isDigit() && last.at(1).isDigit()
                 && last.at(2).isDigit()));
    FUZZ_CHECK(code == last.left(3).toString().toUpper());
    if (HasCode(kMessageAccepted, code))
        FUZZ_CHECK(startsWithCode(last, u"250"));
    if (HasCode(kDataGoAhead, code))
        FUZZ_CHECK(startsWithCode(last, u"354"));
    if (HasCode(kLoginAccepted, code))
        FUZZ_CHECK(startsWithCode(last, u"235"));
    if (HasCode(kCommandDone, code))
        FUZZ_CHECK(!RefusesRecipient(code) && last.at(0) == u'2');
    if (RefusesRecipient(code))
        FUZZ_CHECK(last.at(0) == u'4' || last.at(0) == u'5');
    // Shown to the user, the reply holds no control character but the CR LF ending a line.
    const QString shown = ShownServerText(reply, QStringLiteral("segreta"));
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t c = shown.at(i).unicode();
        if (c == u'\r') {
            FUZZ_CHECK(i + 1 < shown.size() && shown.at(i + 1) == u'\n');
            ++i;
            continue;
        }
        FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0x9F));
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString received = QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QString buffer = received;
    qsizetype lineStart = 0, searched = 0;
    for (;;) {
        const qsizetype length = CompleteReplyLength(buffer, lineStart, searched);
        FUZZ_CHECK(length >= 0 && length <= buffer.size());
        if (length == 0)
            break;
        judge(buffer.left(length));
        buffer.remove(0, length);
    }
    // Text that never completes a reply is judged by nobody: it holds no line that ends one.
    return 0;
}
