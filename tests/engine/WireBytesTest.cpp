/*
 * Each row of a table sets up one mail, which is sent to a local server; the message is then cut
 * out of the recorded session, its variable parts are masked, and its length and SHA-256 are
 * compared with the recorded ones. The attachment status lines are compared as well, in order. All
 * rows share one server, so the session counter must advance once per Send to pick the right
 * recording. Any change to a row's text, names or file contents, or to the way the engine writes a
 * mail, calls for a new size and hash.
 */
#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"
#include "tests/support/TestPlatform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTime>
#include <functional>
#include <gtest/gtest.h>

// The exact bytes a mail carries after "DATA", for every layout the engine writes, sent by Send
// through the real control to a real server. The date comes from a fixed clock (15 January
// 2025, 09:07:03.250 at +0100), so the Date line and the boundary are fixed too; only the
// Message-ID's random characters and the host name it ends with are masked.
namespace {

// The date and zone stay put; the seconds the waits count run with the real clock, so that a
// server that stops answering still ends its wait.
class DateFixedClock : public FixedClock {
public:
    double secondsSinceMidnight() const override { return QTime::currentTime().msecsSinceStartOfDay() / 1000.0; }
};

// One recorded mail. setUp receives the mail and a function that writes an attachment file and
// returns its path; size and sha256 describe the message after masking, and statuses lists the
// expected attachment messages in sending order.
struct Layout {
    const char* name;
    std::function<void(clsSendMail&, const std::function<QString(const QString&, const QByteArray&)>&)> setUp;
    qsizetype size;
    const char* sha256;
    QStringList statuses;
};

// The message as it went out: from the line after "DATA" up to and including the terminator.
QByteArray messageBytes(const QByteArray& client)
{
    const qsizetype start = client.indexOf("\r\nDATA\r\n");
    // Searching from DATA onwards finds the real end, since SMTP doubles a dot that starts a line
    // of the text and a lone dot can only be the terminator.
    const qsizetype end = client.indexOf("\r\n.\r\n", start);
    if (start < 0 || end < 0)
        return {};
    // 8 is the length of CR LF, DATA, CR LF, and 5 that of the terminator, which stays in the
    // result.
    QByteArray message = client.mid(start + 8, end + 5 - (start + 8));
    // The time in the ID is UTC: 09:07:03.250 at +0100 gives 080703250. The pattern is anchored,
    // so the Message-ID has to be the first line of the message.
    static const QRegularExpression id(QStringLiteral("^Message-ID: <20250115080703250\\.[A-Za-z0-8]{20}@[^>\r\n]*>\r\n"));
    // Latin-1 turns each byte into one character, so the matched length can be used below as a
    // byte offset.
    const QRegularExpressionMatch match = id.match(QString::fromLatin1(message.left(200)));
    // The returned text cannot match a recorded hash, so the row fails and the file kept for it
    // shows the offending line.
    if (!match.hasMatch())
        return "unexpected Message-ID line: " + message.left(120);
    // The replacement is 59 bytes long whatever the host name, which keeps the recorded sizes the
    // same on every machine.
    return "Message-ID: <20250115080703250.XXXXXXXXXXXXXXXXXXXX@host>\r\n" + message.mid(match.capturedLength());
}

const QString kLongWord = QString(2500, u'y');

TEST(WireBytes, EveryLayoutGoesOutByteForByteAsRecorded)
{
    const Layout layouts[] = {
        {"plain text, names, Cc",
            [](clsSendMail& m, auto&) {
                m.setRecipient("clienti@example.org;archivio@example.org");
                m.setRecipientDisplayName("Ufficio clienti");
                m.setCcRecipient("cc@example.org;dd@example.org");
                // The leading semicolon leaves the first Cc address without a name and gives the
                // second one a name that contains quotes.
                m.setCcDisplayName(";Secondo \"Cc\"");
                m.setFromDisplayName("Ufficio stampa");
                m.setSubject("Notizie di gennaio");
                // Holds a line that starts with a dot, which SMTP needs doubled, an empty line,
                // and a last line ended by LF alone.
                m.setMessage("Buongiorno,\r\n.una riga col punto\r\n\r\nSaluti\n");
            },
            496, "c9b2be999b7315a403f843fdf026817485c4a6fe501e5a0f9ab228cf3cb6bac0", {}},
        {"priority, receipt, reply-to, non-ASCII names and subject",
            [](clsSendMail& m, auto&) {
                m.setRecipient("clienti@example.org");
                m.setRecipientDisplayName(QStringLiteral("\u0141ukasz \u2192 Nowak"));
                m.setFromDisplayName(QStringLiteral("Citt\u00e0 \u201cnuova\u201d"));
                m.setSubject(QStringLiteral("Novit\u00e0 di gennaio: prezzi in \u20ac, e altro ancora per tutti voi \U0001F600"));
                m.setReplyToAddress("risposte@example.org");
                m.setPriority(clsSendMail::HighPriority);
                m.setReceipt(true);
                m.setMessage(QStringLiteral("Prezzi in \u20ac."));
            },
            644, "de213439e7e114f519b7d5f239b415fd3f9566f0510a263e1d272c51b94a5f56", {}},
        {"low priority, blind copies only, empty subject",
            [](clsSendMail& m, auto&) {
                m.setBccRecipient("a@example.org;b@example.org");
                m.setFromDisplayName("   ");
                m.setPriority(clsSendMail::LowPriority);
                m.setMessage("x");
            },
            333, "6f73609d688533a9ea1592f109db969ae799286ed45199926642573255d20279", {}},
        {"HTML with content base, windows-1252",
            [](clsSendMail& m, auto&) {
                m.setRecipient("clienti@example.org");
                m.setAsHTML(true);
                m.setContentBase("http://example.org/news/");
                // Curly quotes exist in windows-1252 but not in Latin-1, so this text tells the
                // two apart.
                m.setMessage(QStringLiteral("<p>\u201cCiao\u201d</p>"));
            },
            368, "f4fcc11240031cb2eb66d4e11be9154894423b34e47a0ab0eed20301d93f86bf", {}},
        {"long lines: text, subject and names",
            [](clsSendMail& m, auto&) {
                m.setRecipient("clienti@example.org");
                m.setRecipientDisplayName(QString(600, u'n') + " \"" + QString(600, u'm') + "\"");
                m.setFromDisplayName(QString(1000, u'f'));
                m.setSubject(QString(1200, u's'));
                m.setReceipt(true);
                // The first line is 2500 characters without a space to break at; the second is 989
                // + 1 + 210 = 1200 with its only space at position 990. Both exceed the 998
                // characters a mail line may hold.
                m.setMessage(kLongWord + "\r\n" + QString(989, u'a') + " " + QString(210, u'b'));
            },
            12015, "07381ed1e0bc57a37f12b8e0d3946ad3dcbeaa925f288a42cbb9bad755713e49", {}},
        {"UTF-8 text",
            [](clsSendMail& m, auto&) {
                m.setRecipient("clienti@example.org");
                QString html = QStringLiteral("<style>");
                for (int i = 0; i < 100; ++i)
                    html += QStringLiteral(".banner%1{color:red}\u2192").arg(i);
                m.setAsHTML(true);
                m.setMessage(html + QStringLiteral("</style><p>Saluti \U0001F600</p>"));
            },
            2638, "3287560bb8455bfcf584447ab195c9890ac48202d2953663786a171345331536", {}},
        {"multipart/mixed with attachments",
            [](clsSendMail& m, auto& attach) {
                m.setRecipient("clienti@example.org");
                m.setSubject("Listino");
                m.setMessage("In allegato il listino.");
                // An empty file, one of 1004 bytes and one of 11400 * 2 + 14 = 22814. The last two
                // leave a remainder of 2 when divided by 3, so their base64 ends in padding.
                m.setAttachment(attach("empty.txt", {}) + ";" + attach("listino.pdf", "%PDF" + sample(1000, 2)) + ";"
                                + attach("dati.bin", sample(11400 * 2 + 14, 3)));
            },
            33729, "e6f028b04293365822edda803b685d44983545c67b77a1ffaf797c42d28e8095", {"Sending Attachment, empty.txt...", "Sending Attachment, listino.pdf...", "Sending Attachment, dati.bin..."}},
        {"multipart/related with an embedded image",
            [](clsSendMail& m, auto& attach) {
                m.setRecipient("clienti@example.org");
                m.setAsHTML(true);
                m.setContentBase("http://example.org/");
                // The HTML refers to logo.gif, which therefore goes out as an embedded file;
                // listino.pdf is not mentioned and stays an attachment.
                m.setAttachment(attach("logo.gif", "GIF89a" + sample(300, 1)) + ";" + attach("listino.pdf", "%PDF" + sample(500, 2)));
                m.setMessage("<html><img src=\"images/logo.gif\"><p>logo.gif</p></html>");
            },
            2127, "7992faee7205dd9c01c3254d412c25f3b91bce99492d754b063df8dc67f97687", {"Sending Embedded File, logo.gif...", "Sending Attachment, listino.pdf..."}},
        {"non-ASCII attachment names, embedded",
            [](clsSendMail& m, auto& attach) {
                const QString logo = QStringLiteral("\u0142\u00f3d\u017a.gif");
                const QString list = QStringLiteral("citt\u00e0.pdf");
                m.setRecipient("clienti@example.org");
                m.setAsHTML(true);
                m.setAttachment(attach(logo, "GIF89a") + ";" + attach(list, "%PDF"));
                // Both names appear as image sources, so even the PDF is sent as embedded: the
                // reference decides, not the file type.
                m.setMessage("<p><img src=\"" + logo + "\"><img src=\"" + list + "\"></p>");
            },
            1129, "7ad586ef90cb1017b3d9ea6d688373a28fe48c0474d80885259c4bbd88c6cd0c", {QStringLiteral("Sending Embedded File, \u0142\u00f3d\u017a.gif..."),
                QStringLiteral("Sending Embedded File, citt\u00e0.pdf...")}},
        {"UU encoding with attachments",
            [](clsSendMail& m, auto& attach) {
                m.setRecipient("clienti@example.org");
                m.setCcRecipient("cc@example.org");
                m.setEncodeType(clsSendMail::UUEncoding);
                m.setPriority(clsSendMail::HighPriority);
                m.setReceipt(true);
                m.setMessage("Testo\r\n.punto");
                // A full UU line carries 45 bytes: 59 makes one full line and one of 14, and 45 *
                // 120 + 14 = 5414 makes 120 full lines and one of 14. The file between them is
                // empty.
                m.setAttachment(attach("a.bin", sample(59, 3)) + ";" + attach("vuoto.bin", {}) + ";"
                                + attach(QStringLiteral("citt\u00e0.bin"), sample(45 * 120 + 14, 4)));
            },
            8019, "fd8dc5f565d74d0c1f25855361e5c7a7e4ea13a6c33c0a5b99526084690dfaaa", {"Sending Attachment, a.bin...", "Sending Attachment, vuoto.bin...",
                QStringLiteral("Sending Attachment, citt\u00e0.bin...")}},
    };

    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    int session = 0;
    for (const Layout& layout : layouts) {
        // Lives until the end of the pass, so the attachments still exist when Send reads them.
        QTemporaryDir dir;
        const auto attach = [&dir](const QString& name, const QByteArray& bytes) { return writeFile(dir, name, bytes); };
        IsolatedPlatform setup;
        auto clock = std::make_shared<DateFixedClock>();
        clock->current = QDateTime(QDate(2025, 1, 15), QTime(9, 7, 3, 250));
        // Minutes to add to local time to reach UTC, hence negative for +0100.
        clock->bias = -60;
        setup.platform.clock = clock;
        clsSendMail mail(setup.platform);
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail.setEmailAddressValidation(clsSendMail::NoAddressValidation);
        mail.setSMTPHost(QStringLiteral("127.0.0.1"));
        mail.setSMTPPort(server.port());
        mail.setConnectTimeout(2);
        mail.setConnectRetry(1);
        mail.setMessageTimeout(5);
        mail.setFrom(QStringLiteral("news@example.org"));
        QStringList statuses;
        QStringList failures;
        QObject::connect(&mail, &clsSendMail::Status, [&statuses](const QString& text) {
            // Other status messages are left out, so the table lists only those about files.
            if (text.startsWith(u"Sending Attachment") || text.startsWith(u"Sending Embedded"))
                statuses << text;
        });
        QObject::connect(&mail, &clsSendMail::SendFailed, [&failures](const QString& text) { failures << text; });
        // Runs after the common settings, so a row can override them.
        layout.setUp(mail, attach);
        mail.Send();
        ++session;
        ASSERT_TRUE(failures.isEmpty()) << layout.name << shown(failures);
        // The server may still be reading when Send returns; the recording is used only once the
        // terminator has arrived.
        ASSERT_TRUE(server.waitForClientBytes("\r\n.\r\n", session)) << layout.name;

        const QByteArray bytes = messageBytes(server.clientBytes(session));
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        if (sha != QLatin1String(layout.sha256) || bytes.size() != layout.size) {
            // The masked message is kept in the temporary folder under its session number, so it
            // can be compared by eye. A later failure of the same row overwrites it, and the loop
            // goes on to the remaining rows.
            const QString keep = QDir::temp().filePath(QStringLiteral("wire-%1.eml").arg(session));
            QFile out(keep);
            if (out.open(QIODevice::WriteOnly))
                out.write(bytes);
            ADD_FAILURE() << layout.name << ": " << bytes.size() << " bytes, SHA-256 " << sha.toStdString()
                          << "; written to " << keep.toStdString();
        }
        EXPECT_EQ(shown(statuses), shown(layout.statuses)) << layout.name;
    }
}

}
