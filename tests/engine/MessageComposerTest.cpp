#include "engine/HtmlEmbedding.h"
#include "engine/MessageComposer.h"
#include "engine/MessageText.h"
#include "engine/SizeEstimate.h"
#include "engine/clsSendMail.h"
#include "tests/support/ComposedMessages.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

// Base64 lines of 76 characters as Qt writes them, for comparison with what was sent.
QStringList base64Lines(const QByteArray& bytes)
{
    const QString all = QString::fromLatin1(bytes.toBase64());
    QStringList lines;
    for (qsizetype at = 0; at < all.size(); at += 76)
        lines << all.mid(at, 76);
    return lines;
}

TEST(MessageText, LineEndsDotsAndBreaking)
{
    const QString x998(998, u'x');
    struct Case {
        QString text, expected;
    } cases[] = {
        {".hidden\r\nok", "..hidden\r\nok"},
        // Bare LF and bare CR become CR LF, so every line is seen and dot-stuffed.
        {"uno\n.due\rtre\r\n.quattro", "uno\r\n..due\r\ntre\r\n..quattro"},
        {"\n\n", "\r\n\r\n"},
        {".", ".."},
        {QString(2500, u'y'), QString(998, u'y') + "\r\n" + QString(998, u'y') + "\r\n" + QString(504, u'y')},
        {QString(989, u'a') + " " + QString(210, u'b'), QString(989, u'a') + " \r\n" + QString(210, u'b')},
        // A piece cut off that begins with "." gets its second "." too, within 998 characters.
        {x998 + ".banner{color:red}", x998 + "\r\n..banner{color:red}"},
        {x998 + "." + QString(1200, u'z'), x998 + "\r\n.." + QString(996, u'z') + "\r\n" + QString(204, u'z')},
        // The doubled dot of a line's start counts towards its first piece.
        {"." + QString(998, u'q'), ".." + QString(996, u'q') + "\r\n" + "qq"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shown(PrepareMessageText(c.text)), shown(c.expected)) << shown(c.text.left(40));
        for (const QString& line : PrepareMessageText(c.text).split("\r\n"))
            EXPECT_LE(line.size(), 998);
    }
}

TEST(MessageText, BytesAndCharsetLabel)
{
    struct Case {
        QString text;
        QByteArray bytes;
        QString charset;
        bool eightBit;
    } cases[] = {
        {"plain", "plain", "iso-8859-1", false},
        {QStringLiteral("citt\u00e0"), "citt\xe0", "iso-8859-1", true},
        {QStringLiteral("5 \u20ac l\u2019anno"), "5 \x80 l\x92" "anno", "windows-1252", true},
        {QStringLiteral("a \u2192 b"), "a \xe2\x86\x92 b", "utf-8", true},
    };
    for (const Case& c : cases) {
        const EncodedMessageText encoded = EncodeMessageText(c.text);
        EXPECT_EQ(shown(encoded.bytes.toHex()), shown(c.bytes.toHex()));
        EXPECT_EQ(shown(encoded.charset), shown(c.charset));
        EXPECT_EQ(encoded.eightBit, c.eightBit);
    }

    // UTF-8 lines are broken again so that none passes 998 bytes, never inside a character.
    const QString text = PrepareMessageText(QString(600, QChar(0x4e2d)) + QStringLiteral("\U0001F600") + ".x"
                                            + QString(800, QChar(0x00e8)));
    const EncodedMessageText encoded = EncodeMessageText(text);
    QByteArray rejoined;
    for (const QByteArray& line : encoded.bytes.split('\n')) {
        EXPECT_LE(line.size(), 999);
        EXPECT_FALSE(QString::fromUtf8(line).contains(QChar::ReplacementCharacter));
        rejoined += QByteArray(line).replace("\r", "");
    }
    EXPECT_EQ(QString::fromUtf8(rejoined), QString(text).remove("\r\n"));

    // A forced cut that would fall inside a surrogate pair is made before it.
    const QString straddling = QString(997, u'a') + QStringLiteral("\U0001F600") + QString(10, u'b');
    const QString prepared = PrepareMessageText(straddling);
    EXPECT_EQ(shown(prepared), shown(QString(997, u'a') + "\r\n" + QStringLiteral("\U0001F600") + QString(10, u'b')));
    EXPECT_EQ(shown(QString::fromUtf8(EncodeMessageText(prepared).bytes).remove("\r\n")), shown(straddling));
}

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

TEST(SizeEstimate, EveryTermOfTheTable)
{
    const auto base = [] {
        SizeEstimateInput in;
        in.from = "a@b.c";
        return in;
    };
    // 93 + 5, + 5 for the sender again, + 64 for MIME.
    ASSERT_EQ(EstimateSize(base()), 167);
    struct Row {
        const char* term;
        std::function<void(SizeEstimateInput&)> change;
        qint64 delta;
    } rows[] = {
        {"login", [](auto& in) { in.useAuthentication = true; in.username = "user"; in.password = "secret"; }, 5 + 25 + 5 + 8},
        {"login without user or password", [](auto& in) { in.useAuthentication = true; }, 30},
        {"recipients", [](auto& in) { in.recipients = QStringList{"x@y.z", "ab@c.d"}; }, 25 + 33},
        {"cc", [](auto& in) { in.ccRecipients = QStringList{"x@y.z", "ab@c.d"}; }, 25 + 33},
        {"names", [](auto& in) { in.recipientNames = QStringList{"Nome", ""}; in.ccNames = QStringList{"ab"}; }, 15 + 11 + 13},
        {"bcc", [](auto& in) { in.bccRecipients = QStringList{"x@y.z", "ab@c.d"}; }, 20 + 27},
        {"sender name", [](auto& in) { in.fromDisplayName = "Ufficio"; }, 10},
        {"reply-to", [](auto& in) { in.replyToAddress = "r@b.c"; }, 19},
        {"subject and message", [](auto& in) { in.subject = "abc"; in.message = "hello"; }, 8},
        {"UU mode", [](auto& in) { in.mime = false; }, -64},
        {"content base", [](auto& in) { in.asHTML = true; in.contentBase = "http://x/"; }, 27},
        {"content base in UU mode", [](auto& in) { in.asHTML = true; in.contentBase = "http://x/"; in.mime = false; }, -64},
        {"receipt", [](auto& in) { in.receipt = true; in.fromDisplayName = "Uff"; }, 6 + 3 + 36 + 5},
        {"attachments, MIME", [](auto& in) { in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            1333 + 34 + 42 + 20 + 364 + 290},
        {"attachments, UU", [](auto& in) { in.mime = false; in.attachmentCount = 2; in.totalFileSize = 1000; in.totalNameLength = 10; },
            -64 + 1333 + 66 + 10 + 40},
    };
    for (const Row& row : rows) {
        SizeEstimateInput in = base();
        row.change(in);
        EXPECT_EQ(EstimateSize(in) - 167, row.delta) << row.term;
    }
    SizeEstimateInput huge = base();
    huge.attachmentCount = 1;
    huge.totalFileSize = qint64(5) << 30;
    EXPECT_EQ(EstimateSize(huge), std::numeric_limits<qint32>::max());
}

// The input of a send with these files attached, embedded into the HTML text as the engine
// embeds them before it composes.
MessageInput withAttachments(MessageInput in, const QString& text, const QStringList& paths)
{
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    const EmbeddedMessage embedding = EmbedAttachedFiles(PrepareMessageText(text), in.asHTML, names, QVector<bool>(names.size(), false));
    setMessageText(in, embedding.text);
    in.embedding = embedding.embedded;
    for (qsizetype i = 0; i < paths.size(); ++i)
        in.attachments.append({paths.at(i), names.at(i), embedding.flags.at(i)});
    return in;
}

TEST(MessageBody, WorkedExampleMultipartRelated)
{
    QTemporaryDir dir;
    const QByteArray gif = "GIF89a" + sample(300, 1);
    const QByteArray pdf = "%PDF-1.4" + sample(1000, 2);
    MessageInput in = composerInput();
    in.asHTML = true;
    const ComposedMessage message = ComposeMessage(withAttachments(in, "<html><img src=\"logo.gif\"></html>",
        {writeFile(dir, "logo.gif", gif), writeFile(dir, "listino.pdf", pdf)}));

    QStringList lines = wireLines(message);
    const qsizetype start = lines.indexOf("MIME-Version: 1.0");
    ASSERT_GE(start, 0);
    lines = lines.mid(start + 1);
    const QString delimiter = "--" + kComposerBoundary;
    QStringList expected{"Content-Type: multipart/related;", "\tboundary=\"" + kComposerBoundary + "\"", "",
        "This is a multi-part message in MIME format.", "", delimiter, "Content-Type: text/html;",
        "\tcharset=\"iso-8859-1\"", "Content-Transfer-Encoding: 7bit", "", "<html><img src=\"cid:logo.gif\"></html>", "",
        delimiter, "Content-Type: image/gif;", "\tname=\"logo.gif\"", "Content-Transfer-Encoding: base64",
        "Content-Disposition: attachment;", "\tfilename=\"logo.gif\"", "Content-ID: <logo.gif>", ""};
    expected << base64Lines(gif) << "" << delimiter << "Content-Type: application/pdf;" << "\tname=\"listino.pdf\""
             << "Content-Transfer-Encoding: base64" << "Content-Disposition: attachment;" << "\tfilename=\"listino.pdf\""
             << "";
    expected << base64Lines(pdf) << "" << delimiter + "--" << "." << "";
    EXPECT_EQ(shown(lines), shown(expected));
    EXPECT_EQ(shown(partStatuses(message)),
        shown(QStringList{"Sending Embedded File, logo.gif...", "Sending Attachment, listino.pdf..."}));
}

TEST(MessageBody, SinglePartAndAStaleEmbeddedFlag)
{
    QTemporaryDir dir;
    MessageInput in = composerInput(QStringLiteral("\u201cCiao\u201d"));
    in.asHTML = true;
    in.contentBase = "http://example.org/";
    QStringList lines = wireLines(ComposeMessage(in));
    lines = lines.mid(lines.indexOf("MIME-Version: 1.0") + 1);
    EXPECT_EQ(shown(lines), shown(QStringList{"Content-Type: text/html;", "\tcharset=\"windows-1252\"",
                                "Content-Transfer-Encoding: 8bit", "Content-Base: \"http://example.org/\"", "",
                                QStringLiteral("\u201cCiao\u201d"), ".", ""}));

    // A flag left set by an earlier send names the file embedded, but without a Content-ID.
    MessageInput stale = composerInput("<img src=\"cid:logo.gif\">");
    stale.asHTML = true;
    stale.attachments.append({writeFile(dir, "logo.gif", "GIF"), "logo.gif", true});
    stale.embedding = false;
    const ComposedMessage message = ComposeMessage(stale);
    EXPECT_EQ(shown(partStatuses(message)), shown(QStringList{"Sending Embedded File, logo.gif..."}));
    EXPECT_TRUE(wireLines(message).contains("Content-Type: multipart/mixed;"));
    EXPECT_FALSE(wireBytes(message).contains("Content-ID"));
}

TEST(MessageBody, PlainLayoutWithUUSections)
{
    QTemporaryDir dir;
    MessageInput in = composerInput("Testo");
    in.mime = false;
    // 59 bytes: a full line and a line of 14 bytes, whose length character is ".".
    in = withAttachments(in, "Testo", {writeFile(dir, "a.bin", sample(59, 3)), writeFile(dir, "empty.txt", "")});
    QStringList lines = wireLines(ComposeMessage(in));
    lines = lines.mid(lines.indexOf(QString("Date: Wed, 15 Jan 2025 09:07:03 +0100")) + 1);
    ASSERT_EQ(lines.size(), 13) << shown(lines);
    EXPECT_EQ(shown(lines.mid(0, 4)), shown(QStringList{"", "Testo", "", "begin 600 a.bin"}));
    EXPECT_TRUE(lines[4].startsWith(u'M'));
    EXPECT_TRUE(lines[5].startsWith(u"..")) << shown(lines[5]);
    EXPECT_EQ(shown(lines.mid(6)), shown(QStringList{"`", "end", "begin 600 empty.txt", "`", "end", ".", ""}));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains("MIME") || line.contains("Content-"));
}

}

namespace {

TEST(ContentType, BySuffixWithTheDefault)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    struct Case {
        QString file, fallback, expected;
    } cases[] = {
        {"logo.gif", "x/y", "image/gif"},
        {"C:/Dati/LISTINO.PDF", "x/y", "application/pdf"},
        {"report.txt", "x/y", "text/plain"},
        {"README", "x/y", "x/y"},
        {"archive.nosuchextension", "x/y", "x/y"},
        // The last "." lies in a folder name: the "extension" holds the rest of the path.
        {"/home/a.b/file", "x/y", "x/y"},
        {"name.", "x/y", "x/y"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(mail.GetContentType(c.file, c.fallback)), shown(c.expected)) << shown(c.file);
    EXPECT_EQ(shown(mail.GetContentType("README")), "application/octet-stream");
}

TEST(ContentType, AnAttachedMessageGoesAsPlainBytes)
{
    // Base64 may not carry a message/ type: a saved mail is sent as bytes, whole.
    EXPECT_EQ(shown(AttachmentContentType("inoltrata.eml")), "application/octet-stream");
    EXPECT_EQ(shown(AttachmentContentType("logo.gif")), "image/gif");
    EXPECT_EQ(shown(AttachmentContentType("LEGGIMI")), "application/octet-stream");
}

}
