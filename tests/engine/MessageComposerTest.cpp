/*
 * Composes messages from hand-filled input, sending nothing, and compares the result with the text
 * expected on the wire. The tests start from composerInput, whose fixed id, date and boundary make
 * whole blocks comparable, change some fields and pass the input to ComposeMessage; wireLines then
 * gives the output as lines. Where a file has to be embedded or listed, withAttachments first runs
 * the text preparation and the embedding, which must come before composing. The last tests look up
 * content types by file suffix without composing.
 */
#include "engine/HtmlEmbedding.h"
#include "engine/MessageComposer.h"
#include "engine/MessageText.h"
#include "engine/clsSendMail.h"
#include "tests/support/ComposedMessages.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestPlatform.h"
#include "tests/support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Base64 lines of 76 characters as Qt writes them, for comparison with what was sent.
QStringList base64Lines(const QByteArray& bytes)
{
    const QString all = QString::fromLatin1(bytes.toBase64());
    QStringList lines;
    // A line of 76 characters carries 57 bytes. The 306 bytes of the GIF in the related example
    // become 408 characters, so five full lines and one of 28. Empty input gives an empty list,
    // not one empty line.
    for (qsizetype at = 0; at < all.size(); at += 76)
        lines << all.mid(at, 76);
    return lines;
}

// The block ends before the content-type lines (or, in UU mode, at the empty line).
QStringList headerBlock(const QStringList& lines)
{
    QStringList block;
    for (const QString& line : lines) {
        // The line that stops the loop is not part of the block; if no such line comes, the whole
        // list is returned.
        if (line.startsWith(u"Content-Type:") || line.isEmpty())
            break;
        block << line;
    }
    return block;
}

// The complete block is compared, so the order of the fields and the blank after the comma in To
// count as much as the values.
TEST(MessageHeaders, WorkedExampleLineByLine)
{
    MessageInput in = composerInput("Testo");
    in.fromDisplayName = "Ufficio stampa";
    in.recipients = QStringList{"clienti@example.org", "archivio@example.org"};
    // One name for two addresses: the second recipient has none, so its address also serves as the
    // quoted name.
    in.recipientNames = QStringList{"Ufficio clienti"};
    // The accented letter fits ISO-8859-1, so the subject goes as one encoded word in that
    // charset: 17 characters of one byte each give 24 base64 characters, the last of them a "=".
    in.subject = QStringLiteral("Novit\u00e0 di gennaio");
    in.replyToAddress = "news@example.org";
    in.priority = 1;
    in.priorityText = "High";
    in.receipt = true;

    EXPECT_EQ(shown(headerBlock(wireLines(ComposeMessage(in)))),
        shown(QStringList{
            "Message-ID: <20250115080703250.Kq3Tz0bW8xYcLm2Pd5Hs@pc01.example.org>",
            "From: \"Ufficio stampa\" <news@example.org>",
            "To: \"Ufficio clienti\" <clienti@example.org>, ",
            "\t\"archivio@example.org\" <archivio@example.org>",
            "Subject: =?ISO-8859-1?B?Tm92aXTgIGRpIGdlbm5haW8=?=",
            "Reply-to: <news@example.org>",
            "Date: Wed, 15 Jan 2025 09:07:03 +0100",
            "MIME-Version: 1.0",
            "X-Priority: 1",
            "X-MSMail-Priority: High",
            "Disposition-Notification-To: \"Ufficio stampa\" <news@example.org>",
        }));
}

TEST(MessageHeaders, BlindCopiesOnlyUUModeAndLowPriority)
{
    // Blind copies never reach the header block: the composer is not even told of them.
    MessageInput in = composerInput();
    // A display name of blanks counts as none, and the address takes its place between the quotes.
    in.fromDisplayName = "   ";
    // An empty subject still yields its header line.
    in.subject = "";
    in.priority = 5;
    in.priorityText = "Low";
    in.mime = false;
    QStringList block = headerBlock(wireLines(ComposeMessage(in)));
    // The first line, which is the Message-ID in the worked example, takes no part in the
    // comparison.
    block.removeFirst();
    // UU mode: no MIME or priority lines, the block ends with the Date line.
    EXPECT_EQ(shown(block), shown(QStringList{"From: \"news@example.org\" <news@example.org>",
                                "To: undisclosed-recipients:;", "Subject: ", "Date: Wed, 15 Jan 2025 09:07:03 +0100"}));

    // The same priority with MIME on: both lines appear, so it is the mode and not the value 5
    // that keeps them out above.
    MessageInput mime = composerInput();
    mime.priority = 5;
    mime.priorityText = "Low";
    const QStringList lines = wireLines(ComposeMessage(mime));
    EXPECT_TRUE(lines.contains("X-Priority: 5"));
    EXPECT_TRUE(lines.contains("X-MSMail-Priority: Low"));
}

TEST(MessageHeaders, ValuesNeverStartAHeaderLineAndNamesStayOneQuotedString)
{
    MessageInput in = composerInput();
    // A CR and an LF each turn into a blank, so CR LF leaves two blanks and the lone LF in the
    // recipient name leaves one. The text after the break is kept, but inside the value of its own
    // field.
    in.fromDisplayName = "Studio \"Alfa\" \\ Beta\r\nBcc: victim@example.org";
    in.recipients = QStringList{"clienti@example.org"};
    in.recipientNames = QStringList{"Rossi\nX-Injected: 1"};
    in.ccRecipients = QStringList{"cc@example.org"};
    in.subject = "Hello\r\nBcc: victim@example.org";
    in.replyToAddress = "r@example.org\nX-Other: 2";
    const QStringList block = headerBlock(wireLines(ComposeMessage(in)));
    // What counts is how a line starts: "Bcc:" may still stand inside From and Subject, as the
    // exact comparisons below expect.
    for (const QString& line : block)
        EXPECT_FALSE(line.startsWith(u"Bcc") || line.startsWith(u"X-Injected") || line.startsWith(u"X-Other"))
            << shown(line);
    // Quotes and backslashes inside the name get a backslash in front; a bare quote would end the
    // quoted string early.
    EXPECT_TRUE(block.contains("From: \"Studio \\\"Alfa\\\" \\\\ Beta  Bcc: victim@example.org\" <news@example.org>"))
        << shown(block);
    EXPECT_TRUE(block.contains("To: \"Rossi X-Injected: 1\" <clienti@example.org>")) << shown(block);
    EXPECT_TRUE(block.contains("Cc: \"cc@example.org\" <cc@example.org>")) << shown(block);
    EXPECT_TRUE(block.contains("Subject: Hello  Bcc: victim@example.org")) << shown(block);
}

// The input of a send with these files attached, embedded into the HTML text as the engine
// embeds them before it composes.
MessageInput withAttachments(MessageInput in, const QString& text, const QStringList& paths)
{
    QStringList names;
    for (const QString& path : paths)
        names << QFileInfo(path).fileName();
    // Paths, names and flags share one index. The flags go in as false, so one that comes back
    // true was set by this pass. The caller must have set asHTML before, because the embedding is
    // told of it here.
    const EmbeddedMessage embedding = EmbedAttachedFiles(PrepareMessageText(text), in.asHTML, names, QVector<bool>(names.size(), false));
    // The composer needs the rewritten text, in which a reference such as logo.gif has become
    // cid:logo.gif.
    setMessageText(in, embedding.text);
    in.embedding = embedding.embedded;
    for (qsizetype i = 0; i < paths.size(); ++i)
        in.attachments.append({paths.at(i), names.at(i), embedding.flags.at(i)});
    return in;
}

// The HTML refers to the GIF but not to the PDF, so the GIF part carries a Content-ID and the PDF
// part has none, and the presence of an embedded file makes the message multipart/related.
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
    // Without the line indexOf gives -1, and mid(0) would keep the whole header and hide the cause
    // in a long difference.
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
    // Two more dashes mark the closing delimiter. The lone "." after it ends the data of the SMTP
    // transfer and does not belong to the message.
    expected << base64Lines(pdf) << "" << delimiter + "--" << "." << "";
    EXPECT_EQ(shown(lines), shown(expected));
    EXPECT_EQ(shown(partStatuses(message)),
        shown(QStringList{"Sending Embedded File, logo.gif...", "Sending Attachment, listino.pdf..."}));
}

TEST(MessageBody, SinglePartAndAStaleEmbeddedFlag)
{
    QTemporaryDir dir;
    // Curly quotes exist in Windows-1252 but not in ISO-8859-1, which changes the charset and
    // takes the encoding from 7bit to 8bit. With no attachment there is no boundary, and the type
    // of the text stands in the main header.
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
    // This value and the attachment's flag disagree. The status text follows the flag, while the
    // multipart type and the Content-ID follow this value.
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
    // A wrong count must stop the test here, because the checks below index into the list.
    ASSERT_EQ(lines.size(), 13) << shown(lines);
    EXPECT_EQ(shown(lines.mid(0, 4)), shown(QStringList{"", "Testo", "", "begin 600 a.bin"}));
    // A UU line starts with its byte count plus 32: 45 bytes give 77, an "M", and the remaining 14
    // give 46, a ".". SMTP doubles a "." at the start of a line so that it cannot be taken for the
    // end of the data.
    EXPECT_TRUE(lines[4].startsWith(u'M'));
    EXPECT_TRUE(lines[5].startsWith(u"..")) << shown(lines[5]);
    // An empty file still gets its section: the begin line, the "`" line of length zero and the
    // end line, with no data between.
    EXPECT_EQ(shown(lines.mid(6)), shown(QStringList{"`", "end", "begin 600 empty.txt", "`", "end", ".", ""}));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains("MIME") || line.contains("Content-"));
}

}

namespace {

TEST(ContentType, BySuffixWithTheDefault)
{
    // The platform is declared before the object that is built on it, so it is destroyed after it.
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    // A result of x/y shows that the fallback was returned and not a type found by suffix. An
    // upper-case suffix matches as well, and a name ending in "." has an empty suffix, which finds
    // nothing.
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
    // Left out, the second argument stands for application/octet-stream.
    EXPECT_EQ(shown(mail.GetContentType("README")), "application/octet-stream");
}

TEST(ContentType, AnAttachedMessageGoesAsPlainBytes)
{
    // Base64 may not carry a message/ type: a saved mail is sent as bytes, whole.
    EXPECT_EQ(shown(AttachmentContentType("inoltrata.eml")), "application/octet-stream");
    // A known suffix outside message/ keeps its own type, and a name without a suffix gets the
    // general one.
    EXPECT_EQ(shown(AttachmentContentType("logo.gif")), "image/gif");
    EXPECT_EQ(shown(AttachmentContentType("LEGGIMI")), "application/octet-stream");
}

}
