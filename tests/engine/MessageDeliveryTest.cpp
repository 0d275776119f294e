/*
 * Sends complete mails through the engine to an SMTP server on this machine and reads the recorded
 * message back with independent decoders. A test starts SmtpPeer first, because Delivery needs its
 * port, then sets the mail's fields, writes files with attach and calls deliver. After that
 * runPython hands the recorded file to one of the Python scripts, which report the parts or
 * sections as JSON. Attachments are compared by SHA-256 with the bytes that Delivery kept under
 * each file name, texts after their line ends have been normalized.
 */
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Reads a received message with Python's email package: every leaf part with its type,
// charset, file name, Content-ID, and the SHA-256 of an attachment's decoded bytes or the
// decoded text of a text part.
const char* const kReadMime = R"PY(
import email, hashlib, json, sys
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
out = {"type": msg.get_content_type(), "subject": str(msg["subject"]), "to": str(msg["to"]),
       "from": str(msg["from"]), "defects": [type(d).__name__ for d in msg.defects], "parts": []}
for part in msg.walk():
    if part.is_multipart():
        out["defects"] += [type(d).__name__ for d in part.defects]
        continue
    d = {"type": part.get_content_type(), "charset": part.get_content_charset(),
         "filename": part.get_filename(), "cid": part["Content-ID"],
         "defects": [type(x).__name__ for x in part.defects]}
    if part.get_filename() is not None:
        data = part.get_payload(decode=True)
        d["sha"] = hashlib.sha256(data).hexdigest()
        d["size"] = len(data)
    else:
        d["text"] = part.get_content()
    out["parts"].append(d)
print(json.dumps(out))
)PY";

// Finds each "begin 600" section of a received plain message and decodes it twice: with GNU
// uudecode and with binascii.a2b_uu line by line.
const char* const kReadUU = R"PY(
import binascii, hashlib, json, os, subprocess, sys, tempfile
lines = open(sys.argv[1], 'rb').read().split(b'\r\n')
out = []
i = 0
while i < len(lines):
    if lines[i].startswith(b'begin 600 '):
        j = i + 1
        while lines[j] != b'end':
            j += 1
        body = lines[i + 1:j]
        a2b = b''.join(binascii.a2b_uu(l) for l in body)
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, 'in.uu'), os.path.join(d, 'out')
            open(src, 'wb').write(b'\n'.join(lines[i:j + 1]) + b'\n')
            p = subprocess.run(['uudecode', '-o', dst, src], capture_output=True)
            tool = hashlib.sha256(open(dst, 'rb').read()).hexdigest() if p.returncode == 0 else 'failed: ' + p.stderr.decode()
        out.append({"name": lines[i][10:].decode('latin-1'), "a2b": hashlib.sha256(a2b).hexdigest(), "uudecode": tool})
        i = j
    i += 1
print(json.dumps(out))
)PY";

// Runs the script with the path as its first argument and parses what it prints as JSON. A failed
// run is recorded as a test failure and gives an empty document, so the caller carries on with
// empty objects and stops at its own count of parts.
QJsonDocument runPython(const char* script, const QString& path)
{
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {"-c", QString::fromLatin1(script), path});
    // waitForFinished is also false when the interpreter could not start or needs more than 60
    // seconds. ADD_FAILURE is used because the ASSERT macros return without a value and do not fit
    // a function that returns one.
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

// The digest is in lower-case hex, the form hexdigest gives in the scripts, so the two can be
// compared as plain strings.
QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The content differs from run to run, so a test has to compare with the bytes kept in
// Delivery::files and cannot hold a fixed digest.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Makes a text that was sent and one read back comparable: CR LF becomes LF and line ends at the
// close of the text are dropped. Both sides must pass through it, and a difference in trailing
// empty lines goes unnoticed.
QString normalized(QString text)
{
    // This has to come first: chopping the LF from a CR LF would leave a CR at the end and stop
    // the loop there.
    text.replace("\r\n", "\n");
    while (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

// One mail through a real server, sent by Send.
struct Delivery : LoopbackEngine {
    // The recipient is set here, so a test adds just what it is about. Two tests expect this
    // address and the one in .from again in the headers they read back.
    explicit Delivery(int port)
        : LoopbackEngine(port, {.connectTimeout = 1, .messageTimeout = 10, .addressValidation = false,
                                .from = QStringLiteral("news@example.org")})
    {
        mail.setRecipient(QStringLiteral("clienti@example.org"));
    }
    // Keeps the bytes under the bare name, the one the readers report, and returns the path for
    // setAttachment, which takes several paths joined by ";". Names must differ within a test,
    // since a second file of the same name would replace the first one's bytes in the map.
    QString attach(const QString& name, const QByteArray& bytes)
    {
        files.insert(name, bytes);
        return writeFile(dir, name, bytes);
    }
    // True for exactly one success and no failure. The events add up over the life of the object,
    // so this suits one mail per Delivery, and they are read as soon as Send returns.
    bool deliver()
    {
        mail.Send();
        return events.successes == 1 && events.failures.isEmpty();
    }

    // The folder and its files vanish with this object, so the mail has to go out while it lives.
    QTemporaryDir dir;
    QMap<QString, QByteArray> files;
};

TEST(MessageDelivery, MultipartMixedReadsBackWithEveryAttachmentIntact)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    // The euro sign and the curly quotes fit Windows-1252 but not ISO-8859-1, which decides the
    // charset expected below. The second line starts with a ".", which must come back single after
    // the transfer.
    const QString text = QStringLiteral("Prezzi in \u20ac, l\u2019offerta \u201cestate\u201d.\r\n.riga col punto\r\nfine");
    d.mail.setMessage(text);
    d.mail.setSubject(QStringLiteral("Novit\u00e0 \u20ac"));
    d.mail.setFromDisplayName(QStringLiteral("Studio \"Alfa\""));
    // The sizes cover no data at all, a long file and one with a short last line: 11400 bytes fill
    // 200 base64 lines of 57 bytes, so 22814 bytes make 400 full lines and one of 14 bytes.
    d.mail.setAttachment(d.attach("empty.txt", {}) + ";" + d.attach("dati.bin", randomBytes(100000)) + ";"
                         + d.attach("coda.bin", randomBytes(11400 * 2 + 14)));
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);
    EXPECT_EQ(shown(d.events.statuses.filter("Sending Attachment")),
        shown(QStringList{"Sending Attachment, empty.txt...", "Sending Attachment, dati.bin...",
            "Sending Attachment, coda.bin..."}));
    // The last figure measured while the mail went out, then the 100 of its end.
    ASSERT_GE(d.events.progress.size(), 2);
    EXPECT_EQ(d.events.progress.at(d.events.progress.size() - 2), d.mail.lastPercentage());
    EXPECT_EQ(d.events.progress.last(), 100);

    const QJsonObject mail = runPython(kReadMime, server.recordFolder() + "/message-1-1.eml").object();
    EXPECT_EQ(mail["type"].toString(), "multipart/mixed");
    EXPECT_EQ(mail["subject"].toString(), QStringLiteral("Novit\u00e0 \u20ac"));
    EXPECT_EQ(mail["from"].toString(), "\"Studio \\\"Alfa\\\"\" <news@example.org>");
    // An empty list means that Python's parser found nothing wrong with the structure, such as a
    // missing closing boundary.
    EXPECT_EQ(mail["defects"].toArray().size(), 0);
    const QJsonArray parts = mail["parts"].toArray();
    // The text comes first, then the three files; the count also guards the indexes used below.
    ASSERT_EQ(parts.size(), 4);
    EXPECT_EQ(parts[0]["type"].toString(), "text/plain");
    EXPECT_EQ(parts[0]["charset"].toString(), "windows-1252");
    EXPECT_EQ(shown(normalized(parts[0]["text"].toString())), shown(normalized(text)));
    // The file name read back is the key to the bytes sent, so a damaged name already fails at the
    // lookup, before the digests are compared.
    for (int i = 1; i < 4; ++i) {
        const QString name = parts[i]["filename"].toString();
        ASSERT_TRUE(d.files.contains(name)) << name.toStdString();
        EXPECT_EQ(parts[i]["sha"].toString(), sha256(d.files[name])) << name.toStdString();
        EXPECT_EQ(parts[i]["defects"].toArray().size(), 0) << name.toStdString();
    }
}

TEST(MessageDelivery, MultipartRelatedEmbedsTheReferencedFile)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    d.mail.setAsHTML(true);
    d.mail.setAttachment(d.attach("logo.gif", "GIF89a" + randomBytes(5000)) + ";"
                         + d.attach("listino.pdf", "%PDF" + randomBytes(3000)));
    // The reference has a folder in front, yet it is matched to the attachment by file name and
    // becomes cid:logo.gif without the folder.
    d.mail.setMessage("<html><body><img src=\"images/logo.gif\"><p>Listino</p></body></html>");
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);
    // The pattern picks the two kinds of file status out of all the others and keeps their order.
    EXPECT_EQ(shown(d.events.statuses.filter(QRegularExpression("^Sending (Embedded File|Attachment), "))),
        shown(QStringList{"Sending Embedded File, logo.gif...", "Sending Attachment, listino.pdf..."}));

    const QJsonObject mail = runPython(kReadMime, server.recordFolder() + "/message-1-1.eml").object();
    EXPECT_EQ(mail["type"].toString(), "multipart/related");
    const QJsonArray parts = mail["parts"].toArray();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[0]["type"].toString(), "text/html");
    EXPECT_TRUE(parts[0]["text"].toString().contains("src=\"cid:logo.gif\""));
    EXPECT_EQ(parts[1]["type"].toString(), "image/gif");
    EXPECT_EQ(parts[1]["cid"].toString(), "<logo.gif>");
    EXPECT_EQ(parts[1]["sha"].toString(), sha256(d.files["logo.gif"]));
    EXPECT_EQ(parts[2]["type"].toString(), "application/pdf");
    // Python's None arrives as a JSON null, so this holds when the part exists without a
    // Content-ID; a missing part would give an undefined value, for which isNull is false.
    EXPECT_TRUE(parts[2]["cid"].isNull());
    EXPECT_EQ(parts[2]["sha"].toString(), sha256(d.files["listino.pdf"]));
}

TEST(MessageDelivery, EmbeddingThatLengthensABrokenLineBreaksItAgain)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    d.mail.setAsHTML(true);
    d.mail.setAttachment(d.attach("logo.gif", "GIF89a"));
    // The setter breaks this after "<img " and then at 998; "cid:" makes the second line 1002
    // characters long, and the cut that shortens it again falls before a ".".
    const QString tail = QString(979, u'x') + ".css{}" + QString(2000, u'y');
    // The second line is 15 characters of the tag, 979 of "x" and the four of ".css", 998 in all.
    // With "cid:" the part before the "." is 15 + 4 + 979 = 998 characters, so the new cut falls
    // exactly there and ".css" starts a line, where its "." must be doubled for the transfer.
    d.mail.setMessage("<img src=\"logo.gif\">" + tail);
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);

    const QJsonObject mail = runPython(kReadMime, server.recordFolder() + "/message-1-1.eml").object();
    const QJsonArray parts = mail["parts"].toArray();
    ASSERT_EQ(parts.size(), 2);
    // The breaks fall at places the HTML did not have, so they are removed before comparing; a
    // lost or doubled "." would still show.
    EXPECT_EQ(shown(normalized(parts[0]["text"].toString()).remove(u'\n')),
              shown("<img src=\"cid:logo.gif\">" + tail));
}

TEST(MessageDelivery, AttachmentNamesKeepTheirNameAndTheirEmbedding)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    // One name Windows-1252 cannot hold, one it can: neither may reach a header as 8-bit bytes.
    // A line feed or a blank in a name may reach neither a header nor the HTML as it is.
    const QStringList names = {QStringLiteral("\u0142\u00f3d\u017a.gif"), QStringLiteral("citt\u00e0.pdf"),
                               QStringLiteral("\nlogo.png"), QStringLiteral("my logo.png")};
    QStringList paths;
    QString html = "<p>";
    for (const QString& name : names) {
        // The content includes the name, so no two files are alike. The types come from the
        // suffixes and not from these bytes.
        paths << d.attach(name, "GIF89a" + name.toUtf8());
        // A line feed cannot stand in the HTML (it becomes CR LF there): the reference is the
        // encoded form, as an HTML editor writes it.
        html += "<img src=\"" + QString(name).replace(u'\n', QStringLiteral("%0A")) + "\">";
    }
    d.mail.setAsHTML(true);
    d.mail.setAttachment(paths.join(u';'));
    d.mail.setMessage(html + "</p>");
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);

    QFile raw(server.recordFolder() + "/message-1-1.eml");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    const QByteArray bytes = raw.readAll();
    // The cast matters where char is signed: a byte above 127 would be negative there and the
    // comparison could never be true. The whole file is scanned, so the references in the HTML
    // have to be ASCII as well.
    EXPECT_FALSE(std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) > 127; }));
    // Equal counts mean that each LF has its CR, so the line feed in the attachment name did not
    // get through bare.
    EXPECT_EQ(bytes.count('\n'), bytes.count("\r\n"));
    EXPECT_TRUE(bytes.contains("Content-ID: <my%20logo.png>")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("Content-ID: <%0Alogo.png>")) << bytes.toStdString();
    EXPECT_TRUE(bytes.contains("filename*=utf-8''%0Alogo.png\r\n")) << bytes.toStdString();
    const QJsonObject mail = runPython(kReadMime, raw.fileName()).object();
    EXPECT_EQ(mail["type"].toString(), "multipart/related");
    EXPECT_EQ(mail["defects"].toArray().size(), 0);
    const QJsonArray parts = mail["parts"].toArray();
    // One part for the HTML and one for each name. The files follow in the order they were
    // attached, so part i belongs to name i - 1.
    ASSERT_EQ(parts.size(), names.size() + 1);
    const QString text = parts[0]["text"].toString();
    for (int i = 1; i < parts.size(); ++i) {
        const QString& name = names.at(i - 1);
        // Python's reader strips the line feed that starts the decoded name.
        EXPECT_EQ(shown(parts[i]["filename"].toString()), shown(name.trimmed()));
        EXPECT_EQ(parts[i]["defects"].toArray().size(), 0) << shown(name);
        // The reference names the part by its Content-ID, character for character.
        const QString cid = parts[i]["cid"].toString();
        // The angle brackets belong to the header and not to the id; they are cut off before the
        // id is looked up after "cid:" in the HTML.
        ASSERT_TRUE(cid.startsWith(u'<') && cid.endsWith(u'>')) << shown(cid);
        EXPECT_FALSE(cid.contains(u' ') || cid.contains(u'\n')) << shown(cid);
        EXPECT_TRUE(text.contains("src=\"cid:" + cid.mid(1, cid.size() - 2) + "\"")) << shown(text);
    }
}

// The values are plain ASCII and would need no encoding for their characters, only for their
// length.
TEST(MessageDelivery, PlainHeaderValuesTooLongForOneLineAreFolded)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    // With no blank in 1200 characters there is no place to fold the subject as it stands.
    const QString subject = QString(1200, u's');
    // The name has 1203 characters, with a blank and two quotes among them, and is used for the
    // sender, the recipient and the receipt address alike.
    const QString name = QString(600, u'n') + " \"" + QString(600, u'm') + "\"";
    d.mail.setSubject(subject);
    d.mail.setFromDisplayName(name);
    d.mail.setRecipientDisplayName(name);
    d.mail.setReceipt(true);
    d.mail.setMessage("x");
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);

    QFile raw(server.recordFolder() + "/message-1-1.eml");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    // A line may hold 998 characters before its CR LF. Splitting at the LF leaves the CR on the
    // line, hence 999.
    for (const QByteArray& line : raw.readAll().split('\n'))
        EXPECT_LE(line.size(), 999);
    EXPECT_EQ(shown(runPython(kReadMime, raw.fileName()).object()["subject"].toString()), shown(subject));
    // The address fields through the classic decoder: the newer one puts a blank between
    // adjacent encoded words of a name, which the standard says to drop.
    const QJsonObject fields = runPython(R"PY(
import email, json, sys
from email.header import decode_header, make_header
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read())
print(json.dumps({k: str(make_header(decode_header(msg[k]))) for k in ("From", "To", "Disposition-Notification-To")}))
)PY", raw.fileName()).object();
    // The quotes inside the name come back without backslashes and there are none around it:
    // encoded words carry the name itself, not a quoted string.
    EXPECT_EQ(shown(fields["From"].toString()), shown(name + " <news@example.org>"));
    EXPECT_EQ(shown(fields["Disposition-Notification-To"].toString()), shown(name + " <news@example.org>"));
    EXPECT_EQ(shown(fields["To"].toString()), shown(name + " <clienti@example.org>"));
}

TEST(MessageDelivery, TextWindowsCannotHoldGoesAsUtf8WithoutLosingADot)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    // One line of HTML with CSS: the breaking cuts off pieces that begin with ".".
    QString html = QStringLiteral("<style>");
    // Each round adds a rule that starts with "." and ends with an arrow, a character Windows-1252
    // lacks, and no line break, so the text is far longer than one line may be.
    for (int i = 0; i < 400; ++i)
        html += QStringLiteral(".banner%1{color:red}\u2192").arg(i);
    html += QStringLiteral("</style><p>Saluti \U0001F600</p>");
    d.mail.setAsHTML(true);
    d.mail.setMessage(html);
    QString subject;
    // The letters run through four accented characters of two UTF-8 bytes each. Together with the
    // four bytes of the last character that makes 20004 bytes, spread over many encoded words, and
    // each of these must hold whole characters for the subject to read back unchanged.
    for (int i = 0; i < 10000; ++i)
        subject += QChar(0x00e8 + i % 4);
    // One character outside Windows-1252 at the very end is enough to rule that charset out for
    // the whole subject.
    subject += QStringLiteral("\U0001F600");
    d.mail.setSubject(subject);
    d.mail.setRecipientDisplayName(QStringLiteral("\u0141ukasz \u2192 Nowak"));
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);

    QFile raw(server.recordFolder() + "/message-1-1.eml");
    ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
    for (const QByteArray& line : raw.readAll().split('\n'))
        EXPECT_LE(line.size(), 999);
    const QJsonObject mail = runPython(kReadMime, raw.fileName()).object();
    EXPECT_EQ(mail["subject"].toString(), subject);
    EXPECT_EQ(mail["to"].toString(), QStringLiteral("\u0141ukasz \u2192 Nowak <clienti@example.org>"));
    const QJsonArray parts = mail["parts"].toArray();
    // Without attachments the message is a single part, and the walk in the script yields the
    // message itself.
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0]["charset"].toString(), "utf-8");
    // The breaks added are the only change: every "." arrived.
    EXPECT_EQ(shown(normalized(parts[0]["text"].toString()).remove(u'\n')), shown(html));
}

TEST(MessageDelivery, PlainLayoutDecodesWithUudecodeAndBinascii)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Delivery d(server.port());
    d.mail.setEncodeType(clsSendMail::UUEncoding);
    // The second line of the text starts with a "." too, so the text and the UU lines both depend
    // on the doubling.
    d.mail.setMessage("Testo\r\n.punto");
    // Sizes whose last line holds 14 bytes begin that line with ".".
    d.mail.setAttachment(d.attach("vuoto.bin", {}) + ";" + d.attach("quattordici.bin", randomBytes(14)) + ";"
                         + d.attach("lungo.bin", randomBytes(45 * 120 + 14)) + ";" + d.attach("grande.bin", randomBytes(100000)));
    ASSERT_TRUE(d.deliver()) << shown(d.events.failures);

    // The script needs the uudecode program: if it cannot be started, Python exits with an error,
    // runPython reports it and the array is empty.
    const QJsonArray sections = runPython(kReadUU, server.recordFolder() + "/message-1-1.eml").array();
    ASSERT_EQ(sections.size(), 4);
    for (const QJsonValue& section : sections) {
        const QString name = section["name"].toString();
        ASSERT_TRUE(d.files.contains(name)) << name.toStdString();
        EXPECT_EQ(section["a2b"].toString(), sha256(d.files[name])) << name.toStdString();
        // When uudecode rejects a section, the script puts its error text in place of the digest,
        // so the reason appears in the failed comparison.
        EXPECT_EQ(section["uudecode"].toString(), sha256(d.files[name])) << name.toStdString();
    }
}

}
