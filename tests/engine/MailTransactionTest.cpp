#include "engine/MessageComposer.h"
#include "engine/clsSendMail.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TempFiles.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>

// The mail transaction against a real server: what MAIL FROM declares, recipients put off to a
// further transaction, the replies that count as acceptance, international addresses, and the
// failures that would meet every later mail the same way.

namespace {

struct Mailer : LoopbackEngine {
    explicit Mailer(int port) : LoopbackEngine(port, {.messageTimeout = 2, .from = QStringLiteral("redazione@esempio.it")})
    {
        mail.setSubject(QStringLiteral("Notizie"));
        mail.setMessage(QStringLiteral("Buongiorno.\r\n"));
    }
};

QJsonObject envelopeOf(const SmtpPeer& server, int session, int number)
{
    return QJsonDocument::fromJson(server.envelope(session, number)).object();
}

QStringList strings(const QJsonValue& value)
{
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list << item.toString();
    return list;
}

SmtpPeer::Options withSizeLimit(qint64 limit)
{
    SmtpPeer::Options options;
    options.sizeLimit = limit;
    return options;
}

}

// The size declared is what the engine's own streaming puts on the wire, for every length
// where the last line changes shape.
TEST(MailTransaction, EncodedFileSizeIsTheBytesTheStreamingSends)
{
    for (const FileEncoding encoding : {FileEncoding::Base64, FileEncoding::UU}) {
        for (const qsizetype size : {0, 1, 2, 3, 14, 44, 45, 56, 57, 58, 59, 2250 + 14, 11400, 11401, 30000}) {
            QByteArray file(size, 'x');
            qsizetype wire = 0;
            for (qsizetype at = 0; at < size; at += PieceBytes(encoding)) {
                QByteArray piece = file.mid(at, PieceBytes(encoding));
                wire += EncodeFilePiece(encoding, piece).size();
            }
            EXPECT_EQ(EncodedFileSize(encoding, size), wire)
                << (encoding == FileEncoding::Base64 ? "base64 " : "UU ") << size;
        }
    }
}

// An 8-bit text opens with EHLO so that MAIL FROM can say so; the size declared is the
// message's size as the server received it, a dot-stuffed line counted with its extra dot.
TEST(MailTransaction, MailFromDeclaresTheSizeAndAnEightBitBody)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("lettore@esempio.it"));
    m.mail.setMessage(QStringLiteral("Caffè per tutti.\r\n.\r\n"));

    m.mail.Send();
    ASSERT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_TRUE(server.clientBytes().startsWith("EHLO esempio.it\r\n"));
    EXPECT_EQ(shown(strings(envelopeOf(server, 1, 1)["mail_options"])),
        shown(QStringList{QStringLiteral("SIZE=%1").arg(server.message(1, 1).size() + 1), "BODY=8BITMIME"}));
}

// A mail with a file declares its size, so a server that would refuse it does so before the
// file goes: here the engine itself, knowing the server's limit, sends nothing.
TEST(MailTransaction, AMessageOverTheServersLimitFailsBeforeAnythingIsSent)
{
    QTemporaryDir dir;
    SmtpPeer server;
    ASSERT_TRUE(server.start(withSizeLimit(5000))) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("lettore@esempio.it"));
    m.mail.setAttachment(writeFile(dir, QStringLiteral("listino.bin"), QByteArray(6000, 'p')));

    m.mail.Send();
    ASSERT_EQ(m.events.failures.size(), 1);
    EXPECT_TRUE(m.events.failures[0].startsWith(QStringLiteral("The message is ")));
    EXPECT_TRUE(m.events.failures[0].contains(QStringLiteral(" bytes, more than the 5000 bytes the server takes")))
        << shown(m.events.failures);
    EXPECT_TRUE(m.mail.failureIsPermanent());
    EXPECT_TRUE(server.waitForClientBytes("QUIT\r\n"));
    EXPECT_TRUE(server.clientBytes().startsWith("EHLO esempio.it\r\n"));
    EXPECT_FALSE(server.clientBytes().contains("MAIL FROM"));
}

// Replies that end the send, and whether every later mail would meet them too.
struct EndingRow {
    const char* name;
    SmtpPeer::Options options;
    QString explanation;
    bool permanent;
};

void PrintTo(const EndingRow& row, std::ostream* os) { *os << row.name; }

class MailTransactionEndings : public ::testing::TestWithParam<EndingRow> {};

TEST_P(MailTransactionEndings, FailTheMailAtOnceWithTheReplyText)
{
    const EndingRow row = GetParam();
    SmtpPeer server;
    ASSERT_TRUE(server.start(row.options)) << server.error().toStdString();
    Mailer m(server.port());
    // Long enough for the time-outs to show: every one of these ends at once.
    m.mail.setMessageTimeout(5);
    m.mail.setBccRecipient(QStringLiteral("a@esempio.it;b@esempio.it"));

    QElapsedTimer clock;
    clock.start();
    m.mail.Send();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(m.events.successes, 0);
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{row.explanation}));
    EXPECT_EQ(m.mail.failureIsPermanent(), row.permanent);
}

SmtpPeer::Options finalReply(const QString& reply)
{
    SmtpPeer::Options options;
    options.finalReply = reply;
    return options;
}

SmtpPeer::Options dataReply(const QString& reply)
{
    SmtpPeer::Options options;
    options.dataReply = reply;
    return options;
}

SmtpPeer::Options recipientReply(const QString& reply)
{
    SmtpPeer::Options options;
    options.recipientReplies = {{QStringLiteral("a@esempio.it"), reply}};
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Send, MailTransactionEndings,
    ::testing::Values(
        // Only "250" after the final "." is acceptance.
        EndingRow{"ClosingAfterTheData", finalReply("221 bye"), "221 bye\r\n\r\n", false},
        EndingRow{"ForwardedAfterTheData", finalReply("251 ok"), "251 ok\r\n\r\n", false},
        EndingRow{"RefusedOnItsLastLine", finalReply("250-received\r\n550 5.7.1 rejected"),
                  "250-received\r\n550 5.7.1 rejected\r\n\r\n", false},
        EndingRow{"TemporaryAfterTheData", finalReply("451 4.3.0 try later"), "451 4.3.0 try later\r\n\r\n", false},
        // Too big for this server: so is every later copy.
        EndingRow{"TooBigAfterTheData", finalReply("552 5.3.4 message file too big"),
                  "552 5.3.4 message file too big\r\n\r\n", true},
        EndingRow{"TooBigByItsEnhancedCode", finalReply("554 5.3.4 message too big for system"),
                  "554 5.3.4 message too big for system\r\n\r\n", true},
        // "250" is not the go-ahead for the data.
        EndingRow{"DataAnsweredWith250", dataReply("250 ok"), "250 ok\r\n\r\n", false},
        EndingRow{"DataNeedsALogin", dataReply("530 5.7.0 Authentication required"),
                  "530 5.7.0 Authentication required\r\n\r\n", true},
        // No later recipient is named once the server wants a login.
        EndingRow{"RecipientNeedsALogin", recipientReply("530 5.7.0 Authentication required"),
                  "530 5.7.0 Authentication required\r\n\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain 7-bit mail keeps HELO and declares nothing; a server that finds it too big after the
// data refuses every later copy too.
TEST(MailTransaction, ASizeRefusalAfterTheDataIsPermanent)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(withSizeLimit(200))) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("lettore@esempio.it"));
    m.mail.setMessage(QString(300, u'x') + QStringLiteral("\r\n"));

    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{QStringLiteral("552 Error: Too much mail data\r\n\r\n")}));
    EXPECT_TRUE(m.mail.failureIsPermanent());
    EXPECT_TRUE(server.clientBytes().startsWith("HELO esempio.it\r\nMAIL FROM: <redazione@esempio.it>\r\n"));
}

// A server taking two recipients per transaction: five go in three transactions on one
// connection, each recipient named once and sent the mail once, and the send succeeds once.
TEST(MailTransaction, RecipientsPutOffWith452GoInFurtherTransactions)
{
    SmtpPeer server;
    SmtpPeer::Options options;
    options.recipientLimit = 2;
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Mailer m(server.port());
    const QStringList all{"r1@esempio.it", "r2@esempio.it", "r3@esempio.it", "r4@esempio.it", "r5@esempio.it"};
    m.mail.setBccRecipient(all.join(u';'));

    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_TRUE(m.events.failures.isEmpty());
    EXPECT_EQ(server.sessionCount(), 1);
    QStringList received;
    for (int k = 1; k <= 3; ++k)
        received += strings(envelopeOf(server, 1, k)["rcpt_tos"]);
    EXPECT_EQ(shown(received), shown(all));
    EXPECT_TRUE(server.envelope(1, 4).isEmpty());
    // The first refusal puts off the rest without naming them: 3, 3 and 1 commands.
    EXPECT_EQ(server.clientBytes().count("RCPT TO: "), 7);
    EXPECT_EQ(server.message(1, 1), server.message(1, 3));
    EXPECT_TRUE(m.events.statuses.filter(QStringLiteral("Recipient refused")).isEmpty());
    EXPECT_EQ(m.events.statuses.count(QStringLiteral("Transmission Complete...")), 1);
    ASSERT_FALSE(m.events.progress.isEmpty());
    EXPECT_EQ(m.events.progress.last(), 100);
    EXPECT_TRUE(std::is_sorted(m.events.progress.begin(), m.events.progress.end())) << QDebug::toString(m.events.progress).toStdString();
}

// An accented domain goes in its ASCII form in the envelope; the header shows it as typed, in
// encoded words, and a mail reader finds the same address there.
TEST(MailTransaction, InternationalDomainsGoInTheirAsciiForm)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setRecipient(QStringLiteral("lettore@perché.it"));
    m.mail.setCcRecipient(QStringLiteral("ufficio@città.it"));

    m.mail.Send();
    ASSERT_EQ(m.events.successes, 1) << shown(m.events.failures);
    // Nothing needs an extension: the envelope is ASCII.
    EXPECT_TRUE(server.clientBytes().startsWith("HELO "));
    EXPECT_EQ(shown(strings(envelopeOf(server, 1, 1)["rcpt_tos"])),
        shown(QStringList{"lettore@xn--perch-fsa.it", "ufficio@xn--citt-3na.it"}));
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c",
                  "import email, email.header, email.utils, sys\n"
                  "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
                  "for field in ('To', 'Cc'):\n"
                  "    name, address = email.utils.parseaddr(m[field])\n"
                  "    print(str(email.header.make_header(email.header.decode_header(name))), address)\n",
                  server.recordFolder() + "/message-1-1.eml"});
    python.waitForFinished(10000);
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()),
        QStringLiteral("lettore@perché.it lettore@xn--perch-fsa.it\n"
                       "ufficio@città.it ufficio@xn--citt-3na.it\n"));
}

// A local part outside ASCII goes as UTF-8 to a server that offers SMTPUTF8.
TEST(MailTransaction, ANonAsciiLocalPartGoesAsUtf8WithSmtpUtf8)
{
    SmtpPeer server;
    SmtpPeer::Options options;
    options.smtpUtf8 = true;
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("andrè@città.it;b@esempio.it"));

    m.mail.Send();
    ASSERT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_TRUE(server.clientBytes().startsWith("EHLO esempio.it\r\n"));
    EXPECT_TRUE(server.clientBytes().contains("RCPT TO: <andr\xc3\xa8@xn--citt-3na.it>\r\n"));
    EXPECT_TRUE(strings(envelopeOf(server, 1, 1)["mail_options"]).contains(QStringLiteral("SMTPUTF8")));
    EXPECT_EQ(shown(strings(envelopeOf(server, 1, 1)["rcpt_tos"])),
        shown(QStringList{QStringLiteral("andrè@xn--citt-3na.it"), QStringLiteral("b@esempio.it")}));
}

// Without SMTPUTF8 such a recipient is refused here and the others get the mail; such a sender
// fails every mail the same way.
TEST(MailTransaction, ANonAsciiLocalPartWithoutSmtpUtf8IsRefusedHere)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("andrè@esempio.it;b@esempio.it"));
    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_TRUE(m.events.statuses.contains(QStringLiteral(
        "Recipient refused: andrè@esempio.it the server does not accept non-ASCII local parts (no SMTPUTF8)")))
        << shown(m.events.statuses);
    EXPECT_EQ(server.clientBytes().count("RCPT TO: "), 1);
    EXPECT_EQ(shown(strings(envelopeOf(server, 1, 1)["rcpt_tos"])), shown(QStringList{"b@esempio.it"}));

    m.mail.setFrom(QStringLiteral("redazione.è@esempio.it"));
    m.mail.setBccRecipient(QStringLiteral("b@esempio.it"));
    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures),
        shown(QStringList{QStringLiteral("The sender address redazione.è@esempio.it holds non-ASCII characters before "
                                         "the \"@\", which the server does not accept (no SMTPUTF8)\r\n")}));
    EXPECT_TRUE(m.mail.failureIsPermanent());
    EXPECT_EQ(server.sessionCount(), 2);
    EXPECT_FALSE(server.clientBytes(2).contains("MAIL FROM"));
}

// The MX question carries an accented domain in its ASCII form.
TEST(MailTransaction, TheMxQueryAsksForTheAsciiForm)
{
    Dnsmasq dns;
    if (!dns.start({QStringLiteral("--mx-host=xn--citt-3na.it,127.0.0.1,10")}))
        GTEST_SKIP() << dns.error().toStdString();
    ResolverSetup setup(("nameserver " + dns.address() + "\n").toLatin1());
    IsolatedPlatform isolated;
    clsSendMail mail(isolated.platform);
    EXPECT_EQ(mail.MXQuery(QStringLiteral("città.it")), QStringLiteral("127.0.0.1"));
}

// The sender's header keeps the accented domain as typed, in encoded words, with its ASCII form
// between the angle brackets: the header stays 7-bit.
TEST(MailTransaction, TheSendersHeaderShowsTheDomainAsTyped)
{
    MessageInput in;
    in.from = QStringLiteral("redazione@città.it");
    in.replyToAddress = in.from;
    in.messageId = QStringLiteral("1@esempio.it");
    const QByteArray header = ComposeMessage(in).header;
    EXPECT_TRUE(header.contains("From: =?ISO-8859-1?")) << header.constData();
    EXPECT_TRUE(header.contains(" <redazione@xn--citt-3na.it>\r\n"));
    EXPECT_TRUE(header.contains("Reply-to: <redazione@xn--citt-3na.it>\r\n"));
    EXPECT_TRUE(std::all_of(header.begin(), header.end(), [](char c) { return static_cast<unsigned char>(c) < 128; }));
}
