/*
 * Compares SHA-256 sums of what the engine produces with recorded ones, so a change of a single
 * byte fails. The first test sends twenty mails through one clsSendMail to a local SmtpPeer, takes
 * each message out of the bytes the server received and hashes it; the order of the mails is the
 * order of the sums and of the server's sessions. The second calls the text functions directly,
 * without engine or server. Anything that varies between runs must be fixed or masked before
 * hashing, which is the job of DateFixedClock and messageBytes.
 */
#include "engine/HtmlToText.h"
#include "engine/MessageText.h"
#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TestPlatform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTime>
#include <gtest/gtest.h>

// Personal mails as a run sends them: one engine, one HTML letter with its text
// part after another, each with the reader's name merged into the subject, the
// display name and the letter. Every mail's bytes after "DATA" are recorded as
// SHA-256 (the Message-ID's random characters masked), so that whatever the
// engine keeps from one mail to the next never shows in the bytes of another.
namespace {

// Only the seconds counter follows the real time of day; the date and time the test puts in
// current stay put. Without a fixed date the recorded sums could not hold from one run to the
// next, while a counter that stood still could not measure a wait.
class DateFixedClock : public FixedClock {
public:
    // Counted in milliseconds and divided by 1000.0 to keep the fraction: 00:01:30.500 gives 90.5.
    // The value falls back to 0 at midnight.
    double secondsSinceMidnight() const override { return QTime::currentTime().msecsSinceStartOfDay() / 1000.0; }
};

// Cuts the first message out of everything a client sent in one session, from the first header to
// the closing dot line inclusive. The result is empty when DATA or the closing line is not there,
// and a text naming the trouble when the message does not open with the expected Message-ID;
// neither can match a recorded sum.
QByteArray messageBytes(const QByteArray& client)
{
    // The search for the end starts at DATA, so nothing sent earlier in the session can be taken
    // for it. Dot-stuffing turns a text line of a single "." into "..", so the first hit is the
    // real end.
    const qsizetype start = client.indexOf("\r\nDATA\r\n");
    const qsizetype end = client.indexOf("\r\n.\r\n", start);
    if (start < 0 || end < 0)
        return {};
    // 8 is the length of CR LF DATA CR LF, and 5 that of the closing CR LF . CR LF, which stays in
    // the hashed bytes.
    QByteArray message = client.mid(start + 8, end + 5 - (start + 8));
    // The anchor holds only at the very start, so Message-ID must be the first header. The digits
    // and the host are masked along with the random characters, hence this test says nothing about
    // their values.
    static const QRegularExpression id(QStringLiteral("^Message-ID: <[0-9]{17}\\.[A-Za-z0-9]{20}@[^>\r\n]*>\r\n"));
    // Latin-1 turns each byte into exactly one character, so the captured length can be used below
    // as a byte offset into the message.
    const QRegularExpressionMatch match = id.match(QString::fromLatin1(message.left(200)));
    if (!match.hasMatch())
        return "unexpected Message-ID line: " + message.left(120);
    // Only the identifier line is replaced; all that follows it is hashed as it was sent.
    return "Message-ID: <masked>\r\n" + message.mid(match.capturedLength());
}

// The bench's letter: a greeting and 130 short paragraphs.
QString plainLetter()
{
    // The letter is pure ASCII with the name in one place, so non-ASCII text in these mails comes
    // from the reader's name. The paragraph numbers are padded to three digits, 001 to 130.
    QString html = QStringLiteral("<html><body><p>Caro {{Nome}},</p>\n");
    for (int i = 1; i <= 130; ++i)
        html += QStringLiteral("<p>Paragrafo %1 della lettera di prova, tutto ASCII.</p>\n").arg(i, 3, 10, QChar(u'0'));
    return html + QStringLiteral("</body></html>\n");
}

// A letter with what the text part treats specially, the name in several
// places.
QString richLetter()
{
    // Line ends are mixed on purpose (CR LF, bare LF, bare CR), and one line starts with a dot
    // right after a bare LF. The name also lands inside a comment, the title, a preformatted
    // block, a link's address and an image's alt text.
    QString html = QStringLiteral("<html><head><title>{{Nome}}</title><style>p{color:red}</style></"
                                  "head>\r\n"
                                  "<body><!-- per {{Nome}} -->\r\n"
                                  "<h1>Notizie&nbsp;per {{Nome}}</h1>\n"
                                  ".riga che comincia col punto {{Nome}}\r"
                                  "<p>Prezzi in &euro; e &#8364; e &#x1F600; e &ignoto; e a &b; c &amp "
                                  "d</p>\r\n"
                                  "<pre>  {{Nome}}\n    rientrato &lt;x&gt;\n</pre>"
                                  "<ul><li>uno {{Nome}}<li>due</ul><table><tr><td>a<td>b</tr></table>"
                                  "<p><a href=\"https://example.org/?n={{Nome}}\">il sito</a> <a "
                                  "href=\"mailto:a@example.org\">a@example.org</a>"
                                  " <a href=\"https://example.org/\">https://example.org/</a> <img "
                                  "alt=\"logo di {{Nome}}\" src=x.gif>"
                                  "<br>riga<br><br>dopo due a capo</p>\r\n");
    // 1200 characters without a blank pass the 998 allowed in a line, so a forced cut falls inside
    // the run and the name follows on a later line.
    html += QStringLiteral("<p>") + QString(1200, u'z') + QStringLiteral(" {{Nome}} ") + QString(300, u'w')
        + QStringLiteral("</p>\n");
    // The curly quotes lie outside Latin-1, so this letter needs more than iso-8859-1 even for a
    // reader with an ASCII name.
    html += QStringLiteral("<p>Citt\u00e0 \u201cnuova\u201d</p></body></html>");
    return html;
}

// The label only names the mail in failure messages; the name is what gets merged.
struct Reader {
    const char* label;
    QString name;
};

TEST(PersonalMailBytes, EachMailOfARunGoesOutAsRecorded)
{
    const Reader readers[] = {
        {"plain name", QStringLiteral("Lettore 00001")},
        {"another plain name", QStringLiteral("Lettore 00002")},
        {"entities to escape", QStringLiteral("D'Angelo & Figli <srl> \"sede\"")},
        {"Latin-1 letters", QStringLiteral("Zo\u00eb \u00d1and\u00fa \u00e0\u00e8\u00ec\u00f2\u00f9")},
        {"outside the code page", QStringLiteral("\u0141ukasz \U0001F600")},
        {"Windows-1252 only", QStringLiteral("\u20ac \u201cVip\u201d")},
        {"empty", QString()},
        {"long without blanks", QString(1100, u'n')},
        {"line ends and a dot", QStringLiteral("uno\n.due\rtre")},
    };
    // Points into readers, which has to outlive the list of mails.
    struct Mail {
        QString letter;
        const char* letterLabel;
        const Reader* reader;
    };
    QList<Mail> mails;
    for (const Reader& reader : readers)
        mails.append({plainLetter(), "plain letter", &reader});
    for (const Reader& reader : readers)
        mails.append({richLetter(), "rich letter", &reader});
    // Back to the first letter, and the same mail twice in a row.
    mails.append({plainLetter(), "plain letter", &readers[0]});
    // Mails 1, 19 and 20 are the same, so their recorded sums are equal too: anything left over
    // from the rich letters, or from the mail just before, would show here.
    mails.append({plainLetter(), "plain letter", &readers[0]});

    // One sum per mail, in the order of the list above: nine plain letters, nine rich ones, then
    // the two repeats. Adding or moving a reader shifts the sums of both letters.
    const char* expected[] = {
        "4eff8d6eebe10cbe6d5408c5f9c31c43210782cb6cbb8c3bd7aca32afa058399",
        "7dd4390ed90327b54ab4c65ea525821943f74014da35e96f869c4975a853e51d",
        "6041ccfa77a3adf5f1a2d681952622a65c8e934883f30a893f7c088cc7051c13",
        "d70039c8186d98143fedbcb30adb6fe4947c82e06acf1aab7ff0f33acac0dea6",
        "359894254140a89da59f60e57d5fece56c83524faa0cc45185fd26a8c02754e4",
        "54991bce4d1c6eb9e3857a8a76f417c21ed4bc42b5fd8a9a131230c1d59a5ccc",
        "d047a10917ae43417bba068a936b402eb2ae8b492033e5cf75afd48f0fdf3c93",
        "6e604d013cb13ef2fc1918e2777ff1065af77a8d894fd1d0fe296a4562dc2425",
        "16495bc130b6ec6e725e0a5fccc612e64dff7a1c95e615cef8524b9f0dc24d43",
        "0cc705a1c3be0816ce7e5999d571e787d249e6fcb53bbb281396b4b3c493968a",
        "295d53fa6decf33e2b817a15b956aed1d5253cc61a2e6687b5022aaeb8c7ca6f",
        "06d490ac6b39dc4bc58bf9db72861db1c1c5bcf64325b324d91c53aeb892d4bc",
        "192016f046dd12c85dd3ac965b4d0cd5046d5fc7bd120602f517b3f190b5c175",
        "66ef0858a0ffa310f05afa0ce88a8300ae1aa1177823643aaa7bb9d53341eab8",
        "1580499f56e2a6c122b09745a96dadf142ebd6380a19990e64a8c37f935b012c",
        "4d0522a8dd910e4d23d498bc46428f34cdcd9f77096df0fc616df7a74b73bb06",
        "24df9ce28233f4bd810bf82265b0d2928d6bb820764f2b5065fed28df4038a94",
        "b4d7b170ae879c075bbd6c29e3c40d7e43e9d57723a3c5e1e5467c378a87b546",
        "4eff8d6eebe10cbe6d5408c5f9c31c43210782cb6cbb8c3bd7aca32afa058399",
        "4eff8d6eebe10cbe6d5408c5f9c31c43210782cb6cbb8c3bd7aca32afa058399",
    };
    // Has to stop the test on a mismatch, because the loop indexes expected by mail number without
    // a further check.
    ASSERT_EQ(std::size(expected), std::size_t(mails.size()));

    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    IsolatedPlatform setup;
    auto clock = std::make_shared<DateFixedClock>();
    clock->current = QDateTime(QDate(2025, 1, 15), QTime(9, 7, 3, 250));
    clock->bias = -60;
    setup.platform.clock = clock;
    clsSendMail mail(setup.platform);
    mail.setPersistentSettings(true);
    QStringList failures;
    QObject::connect(&mail, &clsSendMail::SendFailed, [&failures](const QString& text) { failures << text; });
    // Counts the mails from 1 and serves as the server's session number too, so each Send must
    // open exactly one connection.
    int session = 0;
    for (const Mail& m : mails) {
        // What a run sets for each personal mail.
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail.setEmailAddressValidation(clsSendMail::AddressSyntaxValidation);
        mail.setSMTPHost(QStringLiteral("127.0.0.1"));
        mail.setSMTPPort(server.port());
        mail.setConnectTimeout(2);
        mail.setConnectRetry(1);
        mail.setMessageTimeout(5);
        mail.setFrom(QStringLiteral("news@example.org"));
        mail.setFromDisplayName(QStringLiteral("Notizie"));
        mail.setRecipient(QStringLiteral("lettore@example.org"));
        // None of the names above contains a semicolon, so here the display name is the name
        // unchanged.
        mail.setRecipientDisplayName(QString(m.reader->name).replace(u';', u','));
        mail.setReplyToAddress(QStringLiteral("news@example.org"));
        mail.setSubject(QStringLiteral("Notizie per ") + m.reader->name);
        // The name is escaped for the letter but goes into the subject raw: "Figli <srl>" becomes
        // "Figli &lt;srl&gt;" here only. The copy is needed since replace works in place.
        mail.setMessage(QString(m.letter).replace(QStringLiteral("{{Nome}}"), m.reader->name.toHtmlEscaped()));
        mail.setAsHTML(true);
        mail.setTextAlternative(true);
        mail.setEncodeType(clsSendMail::MimeEncoding);
        mail.setPriority(clsSendMail::NormalPriority);
        mail.Send();
        ++session;
        const std::string name = std::string(m.letterLabel) + ", " + m.reader->label;
        ASSERT_TRUE(failures.isEmpty()) << name << shown(failures);
        // The server must have taken in the closing dot line before its record is read; otherwise
        // messageBytes could find a message without an end.
        ASSERT_TRUE(server.waitForClientBytes("\r\n.\r\n", session)) << name;
        const QByteArray bytes = messageBytes(server.clientBytes(session));
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        if (sha != QLatin1String(expected[session - 1])) {
            // A sum cannot show what changed, so the differing bytes are kept in the temporary
            // directory for comparison. The failure does not end the loop, and the later mails are
            // still checked.
            const QString keep = QDir::temp().filePath(QStringLiteral("personal-%1.eml").arg(session));
            QFile out(keep);
            if (out.open(QIODevice::WriteOnly))
                out.write(bytes);
            ADD_FAILURE() << name << " (mail " << session << "): SHA-256 " << sha.toStdString() << "; written to "
                          << keep.toStdString();
        }
    }
}

} // namespace

namespace {

// The pieces of a mail's text, on inputs at their edges: each case's prepared
// text, its bytes and label, and its plain-text reading, as SHA-256 of all of
// them.
TEST(PersonalMailBytes, TextPiecesAtTheirEdgesComeOutAsRecorded)
{
    // Lengths sit around the 998 limit: a dot and 997 letters make 999 characters once the dot is
    // doubled, so the last letter moves to a line of its own. Others hold a surrogate pair across
    // the cut, mixed line ends, unclosed tags and character references out of range.
    const std::pair<QString, const char*> cases[] = {
        {QString(), "3eeba8f0c7cf5782aeffa5c6945fde6f3c0c0c0667a78ddf4abb757704fe8ac3"},
        {QStringLiteral("."), "914b9c0057c86813ef7df18d57e769f6b5d51423e593791b86b938a698ca2975"},
        {QString(998, u'a'), "f84c9db17fa7de4795f194798224cd2a3514b5c3578246d10713b80071203e92"},
        {QStringLiteral(".") + QString(997, u'a'), "e0453ae51caaba1b9fb929ab6498f3418e167324362f5774865eb23366415558"},
        {QStringLiteral(".") + QString(998, u'a') + QStringLiteral("\n") + QString(999, u'b'),
            "3dfe0500e249927574d7cf3d74776ba41d8dd86009c3b02bbd49a93eba65145b"},
        {QString(997, u'c') + QStringLiteral("\U0001F600") + QString(10, u'c'),
            "3e76e97681a408d0cd9f2c1fc81733aaae67cd50b06a03935340b7ea4d061b83"},
        {QStringLiteral("a\rb\nc\r\nd\n\r\r\n"), "8c6de4c47ca0d01b7b9d19863d969e25e4e230d166072b4024eebe7dccab664c"},
        {QStringLiteral("<P>Uno</P><BR><Br/>due<H1 "
                        "class=x>T</H1><bloc\u212Aquote>q</blockquote><LI>v"),
            "6c7fc9ba629d2775365001ef6865ee7e2d13dcd6bd37e36ef7752aae1b56b9e3"},
        {QStringLiteral("<Style>x</STYLE>y<script>z"),
            "df46641a5826d2a7146ef9840aab9c42ab3e3ce46b0261f47a5cb704665c8b09"},
        {QStringLiteral("a &amp;&#65;&#x42;&#0;&#1114112;&#xD800;&nbsp;&NBSP; "
                        "&toolongname1234; & &#x1F600;"),
            "25e8f00b69b6552865833be352c7e50f12c271b3c2868dbf4eb121f3c05e2e28"},
        {QStringLiteral("<pre>\r\n a\tb \n</pre> c   d \t e\u00a0\u00a0f"),
            "7ac406bc59e97247f531fdfca7ed87042a0579d19960a7b9f73aa3f29ebec8d1"},
        {QStringLiteral("x < y <3 <!-- c --> <!x> </ z> <"),
            "95ffc1feb84a5b8b5eb150f31726e3f3de35fb6e00c79f99a8665c246d69a466"},
        {QStringLiteral("<a href='http://x'>http://x</a><a href=mailto:y@z>y@z</a><a "
                        "href=\"ftp://f\">f</a>"
                        "<a href=\"https://h\"></a><a href=\"https://&amp;\"> t </a></a>"),
            "1b104ac9a8697378031f4f7b62e06a5e962bbc9040a7c74801a440c5b7bde019"},
        {QStringLiteral("\u20ac\u0081\u007f \u00ff"),
            "5c6836bd489640ccd970fb3aab91eb01863e1009a0eb6b9c3a96b03fb8c1fbd2"},
    };
    for (const auto& [text, sha256] : cases) {
        const QString prepared = PrepareMessageText(text);
        const EncodedMessageText encoded = EncodeMessageText(prepared);
        // The bars keep the parts apart, and 8 or 7 records the eightBit flag. HtmlToPlainText
        // gets the raw text, not the prepared one, so its result does not depend on the line
        // breaking.
        const QByteArray all = prepared.toUtf8() + '|' + encoded.bytes + '|' + encoded.charset.toUtf8()
            + (encoded.eightBit ? "|8" : "|7") + '|' + HtmlToPlainText(text).toUtf8();
        EXPECT_EQ(QCryptographicHash::hash(all, QCryptographicHash::Sha256).toHex().toStdString(), sha256)
            << shown(text.left(60));
    }
}

} // namespace
