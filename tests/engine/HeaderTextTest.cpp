#include "engine/HeaderText.h"
#include "engine/clsSendMail.h"
#include "tests/support/ComposedMessages.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

namespace {

TEST(MessageHeaders, EncodeHeaderText)
{
    const QString accented50 = QString(49, u'a') + QStringLiteral("\u00e8");
    struct Case {
        QString text;
        bool quote;
        QString expected;
    } cases[] = {
        {"Notizie", false, "Notizie"},
        {"Ufficio stampa", true, "\"Ufficio stampa\""},
        {"", false, ""},
        {"say \"hi\"", true, "\"say \\\"hi\\\"\""},
        {QStringLiteral("Novit\u00e0 di gennaio"), true, "=?ISO-8859-1?B?Tm92aXTgIGRpIGdlbm5haW8=?="},
        // 0x80 to 0x9F are no ISO-8859-1: the euro sign and typographic quotes.
        {QStringLiteral("Prezzo 5 \u20ac"), false, "=?windows-1252?B?UHJlenpvIDUggA==?="},
        {QStringLiteral("\u201cCiao\u201d"), false, "=?windows-1252?B?k0NpYW+U?="},
        // Windows-1252 cannot hold these: UTF-8 words.
        {QStringLiteral("Offerta \u2192 \U0001F600"), false, "=?UTF-8?B?T2ZmZXJ0YSDihpIg8J+YgA==?="},
        {"a\r\nb", false, "a  b"},
        // Other control characters go encoded, never raw; a tab is a blank of the header line.
        {QStringLiteral("a\x1b[2Jb\x07"), false, "=?ISO-8859-1?B?YRtbMkpiBw==?="},
        {QString::fromLatin1("Ufficio\0stampa\x7f", 15), true, "=?ISO-8859-1?B?VWZmaWNpbwBzdGFtcGF/?="},
        {"a\tb", false, "a\tb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(EncodeHeaderText(c.text, c.quote)), shown(c.expected)) << shown(c.text);

    // 50 characters: one word of 42 characters (73 long), one of 8 on a continuation line.
    const QStringList words = EncodeHeaderText(accented50, false).split("\r\n\t");
    ASSERT_EQ(words.size(), 2);
    EXPECT_EQ(words[0].size(), 73);
    EXPECT_EQ(QByteArray::fromBase64(words[0].mid(15, words[0].size() - 17).toLatin1()), QByteArray(42, 'a'));
    EXPECT_EQ(QByteArray::fromBase64(words[1].mid(15, words[1].size() - 17).toLatin1()),
        QByteArray(7, 'a') + "\xe8");
}

TEST(MessageHeaders, PlainTextTooLongForItsLineBecomesWords)
{
    // The room is what the header line leaves for the value: a value that fits stays as it is.
    const QString fits(989, u's');
    EXPECT_EQ(shown(EncodeHeaderText(fits, false, 989)), shown(fits));
    EXPECT_EQ(shown(EncodeHeaderText(QString(987, u'n'), true, 989)), shown("\"" + QString(987, u'n') + "\""));
    for (const auto& [text, quote] : {std::pair{QString(990, u's'), false}, std::pair{QString(988, u'n'), true}}) {
        const QStringList words = EncodeHeaderText(text, quote, 989).split("\r\n\t");
        EXPECT_EQ(words.size(), (text.size() + 41) / 42);
        EXPECT_TRUE(words.first().startsWith("=?ISO-8859-1?B?")) << shown(words.first());
    }
}

TEST(MessageHeaders, Utf8WordsNeverSplitACharacterAndStayShort)
{
    // 10,000 accented characters plus emoji, the worst a subject can be.
    QString text;
    for (int i = 0; i < 2000; ++i)
        text += QStringLiteral("\u00e8\u4e2d\U0001F600x");
    const QStringList words = EncodeHeaderText(text, false).split("\r\n\t");
    QByteArray joined;
    for (const QString& word : words) {
        ASSERT_TRUE(word.startsWith("=?UTF-8?B?") && word.endsWith("?=")) << shown(word);
        EXPECT_LE(word.size(), 75);
        const QByteArray bytes = QByteArray::fromBase64(word.mid(10, word.size() - 12).toLatin1());
        // Each word decodes on its own to whole characters.
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes);
        EXPECT_FALSE(QString::fromUtf8(bytes).contains(QChar::ReplacementCharacter));
        joined += bytes;
    }
    EXPECT_EQ(QString::fromUtf8(joined), text);
}

TEST(MessageHeaders, DateBoundaryAndMessageIdParts)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    const QDateTime moment(QDate(2025, 1, 15), QTime(9, 7, 3, 250));
    EXPECT_EQ(shown(FormatMessageDate(moment, mail.dayNames(), mail.monthNames(), "+0100")),
        "Wed, 15 Jan 2025 09:07:03 +0100");
    EXPECT_EQ(shown(FormatMessageDate(QDateTime(QDate(2024, 12, 1), QTime(23, 5, 9)), mail.dayNames(),
                  mail.monthNames(), "-0530")),
        "Sun, 1 Dec 2024 23:05:09 -0530");
    EXPECT_EQ(shown(MessageBoundary(QDateTime(QDate(2025, 1, 15), QTime(12, 0)))),
        "----_=_NextPart_000_0000B268.02FAF080");
    EXPECT_EQ(shown(MessageBoundary(moment)), shown(kComposerBoundary));
    EXPECT_EQ(shown(MessageBoundary(QDateTime(QDate(1899, 12, 30), QTime(0, 0)))),
        "----_=_NextPart_000_00000000.00000000");
    EXPECT_EQ(shown(MessageIdStamp(QDateTime(QDate(812, 3, 4), QTime(5, 6, 7, 8)))), "8120304050607008.");

    struct Case {
        QString lookedUp, remote, from, expected;
    } hosts[] = {
        {"pc01.example.org", "smtp.example.org", "a@b.org", "pc01.example.org"},
        {"", "smtp.example.org", "a@b.org", "smtp.example.org"},
        {"", "", "news@example.org", "example.org"},
        {"", "", "", "localhost"},
        {"", " ", "nobody", "localhost"},
    };
    for (const Case& c : hosts)
        EXPECT_EQ(shown(MessageIdHost(c.lookedUp, c.remote, c.from)), shown(c.expected));
}

}
