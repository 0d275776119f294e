#include "engine/HtmlEmbedding.h"
#include "tests/support/QtPrinters.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlEmbedding, RewritesOnlySrcAndBackgroundValuesThatNameTheFile)
{
    struct Case {
        QString text, name, expected;
        bool rewritten;
    } cases[] = {
        {"<img src=\"images/logo.gif\">", "logo.gif", "<img src=\"cid:logo.gif\">", true},
        {"<td background=logo.gif>", "logo.gif", "<td background=cid:logo.gif>", true},
        {"<IMG SRC = 'LOGO.GIF' alt=\"logo.gif\">", "logo.gif", "<IMG SRC = 'cid:logo.gif' alt=\"logo.gif\">", true},
        {"<img src=\"cid:logo.gif\">", "logo.gif", "<img src=\"cid:logo.gif\">", true},
        {"<p>see logo.gif</p>", "logo.gif", "<p>see logo.gif</p>", false},
        // A name that ends in the file's name is another file.
        {"<img src=\"subheader.png\"><img src=\"img/header.png\">", "header.png",
            "<img src=\"subheader.png\"><img src=\"cid:header.png\">", true},
        {"<img src=\"img/subheader.png\">", "header.png", "<img src=\"img/subheader.png\">", false},
        // A link to the web copy, a style, another attribute and a comment stay.
        {"<a href=\"https://esempio.it/logo.gif\">web</a>", "logo.gif",
            "<a href=\"https://esempio.it/logo.gif\">web</a>", false},
        {"<td style=\"background:url(logo.gif)\">", "logo.gif", "<td style=\"background:url(logo.gif)\">", false},
        {"<img data=logo.gif src=x>", "logo.gif", "<img data=logo.gif src=x>", false},
        {"<!-- <img src=\"logo.gif\"> --><img src=\"logo.gif\">", "logo.gif",
            "<!-- <img src=\"logo.gif\"> --><img src=\"cid:logo.gif\">", true},
        // A ">" inside a quoted value does not end the tag; stray "<" are text.
        {"a < b <img alt=\"x > y\" src=logo.gif>", "logo.gif", "a < b <img alt=\"x > y\" src=cid:logo.gif>", true},
        {"<<<<logo.gif>>>>", "logo.gif", "<<<<logo.gif>>>>", false},
        {"<img src=\"logo.gif", "logo.gif", "<img src=\"cid:logo.gif", true},
    };
    for (const Case& c : cases) {
        QString text = c.text;
        EXPECT_EQ(EmbedReferences(text, c.name), c.rewritten) << shown(c.text);
        EXPECT_EQ(shown(text), shown(c.expected));
    }

    // Twice gives the same text.
    QString twice = "<img src=\"images/logo.gif\"><a href=\"x\">logo.gif</a>";
    ASSERT_TRUE(EmbedReferences(twice, "logo.gif"));
    const QString once = twice;
    EXPECT_TRUE(EmbedReferences(twice, "logo.gif"));
    EXPECT_EQ(shown(twice), shown(once));
}

TEST(HtmlEmbedding, ATextFullOfTagsAndReferencesIsRewrittenInOnePass)
{
    // 100,000 references inside tags and as many outside, among stray "<" and "=": every one
    // inside is rewritten, none outside, and the work stays linear in the text.
    QString text;
    for (int i = 0; i < 100000; ++i)
        text += QStringLiteral("<img src=\"dir/logo.gif\"> see logo.gif = < x = > ");
    ASSERT_TRUE(EmbedReferences(text, "logo.gif"));
    EXPECT_EQ(text.count("src=\"cid:logo.gif\""), 100000);
    EXPECT_EQ(text.count("dir/"), 0);
    EXPECT_EQ(text.count("see logo.gif"), 100000);
    EXPECT_EQ(text.count("cid:logo.gif"), 100000);
}

TEST(HtmlEmbedding, SetsTheFlagsOfTheFilesReferredTo)
{
    const QStringList names{"logo.gif", "listino.pdf"};
    EmbeddedMessage result = EmbedAttachedFiles("<img src=\"img/logo.gif\"> listino.pdf", true, names, {false, false});
    EXPECT_TRUE(result.embedded);
    EXPECT_EQ(result.flags, (QVector<bool>{true, false}));
    EXPECT_EQ(result.text, "<img src=\"cid:logo.gif\"> listino.pdf");

    // A plain-text message is never rewritten.
    result = EmbedAttachedFiles("<img src=\"logo.gif\">", false, names, {false, false});
    EXPECT_FALSE(result.embedded);
    EXPECT_EQ(result.text, "<img src=\"logo.gif\">");

    // A flag already set stays set.
    result = EmbedAttachedFiles("<p>logo.gif</p>", true, names, {false, true});
    EXPECT_FALSE(result.embedded);
    EXPECT_EQ(result.flags, (QVector<bool>{false, true}));
}

TEST(HtmlEmbedding, ANameThatIsNotAsciiIsReferredToByItsEncodedForm)
{
    const QStringList names{QStringLiteral("caff\u00e8 \u2192.gif")};
    QString text = QStringLiteral("<img src=\"img/caff\u00e8 \u2192.gif\">");
    const QString rewritten = "<img src=\"cid:caff%C3%A8%20%E2%86%92.gif\">";
    // A second send of the same text finds the reference again.
    for (int run = 0; run < 2; ++run) {
        const EmbeddedMessage result = EmbedAttachedFiles(text, true, names, {false});
        EXPECT_TRUE(result.embedded);
        EXPECT_EQ(shown(result.text), shown(rewritten));
        text = result.text;
    }
}

}
