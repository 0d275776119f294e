/*
 * Runs whole sends over the loopback interface and compares lastRecipientOutcomes() with the
 * replies the server was told to give. The server must be listening first, because Mailer takes
 * its port. Send() has settled the outcomes by the time it returns, so they are read straight
 * after it. summary() turns them into text rows in the engine's order: recipients, Cc, Bcc. Where
 * a ScriptedPeer plays the server, its responder keeps a flag that tells commands from the lines
 * of the mail.
 */
#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/SmtpPeer.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

// What the engine says became of each recipient of a send, against a real server that accepts,
// refuses or puts off recipients, and against scripted ones for what a real server will not do.

namespace {

using Outcome = clsSendMail::RecipientOutcome;

// Server options set by the function given.
template <class Set>
SmtpPeer::Options peerOptions(Set set)
{
    // Starting from the defaults lets a row state just what it changes, and returning the result
    // lets that fit inside the row's initialiser.
    SmtpPeer::Options options;
    set(options);
    return options;
}


// "address state code" for each recipient, in order, for readable comparisons.
std::string summary(const QList<Outcome>& outcomes)
{
    // Indexed by the state's numeric value, so the order must be that of the enumerators, and a
    // new one needs its name here.
    static const char* const states[] = {"NotTried", "Accepted", "Refused", "Failed", "Uncertain"};
    QStringList rows;
    for (const Outcome& outcome : outcomes)
        rows << outcome.address + u' ' + QString::fromLatin1(states[outcome.state]) + u' ' + outcome.code;
    return shown(rows);
}

struct Mailer : LoopbackEngine {
    // With address validation off, the non-ASCII address of the table reaches Send(), where the
    // server's offers decide about it.
    explicit Mailer(int port) : LoopbackEngine(port, {.messageTimeout = 2, .addressValidation = false})
    {
        mail.setSubject(QStringLiteral("Notizie"));
        mail.setMessage(QStringLiteral("Hello.\r\n"));
        QObject::connect(&mail, &clsSendMail::TransactionEnding, &events,
                         [this](const QStringList& recipients) { endings << recipients; });
    }
    QList<QStringList> endings;
};

struct OutcomeRow {
    const char* name;
    SmtpPeer::Options options;
    QString to;
    QString cc;
    QString bcc;
    QStringList expected;
    // The reply text of the first recipient.
    QString firstReply;
};

void PrintTo(const OutcomeRow& row, std::ostream* os) { *os << row.name; }

class RecipientOutcomes : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(RecipientOutcomes, FollowTheRepliesThatDecidedThem)
{
    const OutcomeRow& row = GetParam();
    SmtpPeer server;
    ASSERT_TRUE(server.start(row.options)) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setRecipient(row.to);
    m.mail.setCcRecipient(row.cc);
    m.mail.setBccRecipient(row.bcc);
    m.mail.Send();

    EXPECT_EQ(summary(m.mail.lastRecipientOutcomes()), shown(row.expected)) << shown(m.events.failures);
    // first() below needs a list that is not empty, so the test stops here if there is nothing in
    // it.
    ASSERT_FALSE(m.mail.lastRecipientOutcomes().isEmpty());
    EXPECT_EQ(shown(m.mail.lastRecipientOutcomes().first().reply), shown(row.firstReply));
}

// Each recipient keeps the code of the reply that settled its fate. One that was taken shows the
// reply to the finished message, not the one to its RCPT. With a limit of 2 and three recipients,
// a and b go in the first transaction and c in a second, and all three end as accepted.
INSTANTIATE_TEST_SUITE_P(
    Send, RecipientOutcomes,
    ::testing::Values(
        // Recipient, then Cc, then Bcc; a 5xx refuses one, a 4xx fails one, the rest are taken.
        OutcomeRow{"RefusedAndFailedAtRcpt",
                   peerOptions([](auto& o) {
                       o.recipientReplies = {{"b@example.org", "550 5.1.1 Unknown user"},
                                             {"c@example.org", "450 4.2.0 Greylisted, try later"}};
                   }),
                   "a@example.org", "b@example.org", "c@example.org;d@example.org",
                   {"a@example.org Accepted 250", "b@example.org Refused 550", "c@example.org Failed 450",
                    "d@example.org Accepted 250"},
                   "250 Message accepted for delivery"},
        // Put off by "452 too many recipients", taken in a further transaction.
        OutcomeRow{"PutOffThenAccepted", peerOptions([](auto& o) { o.recipientLimit = 2; }), "", "", "a@example.org;b@example.org;c@example.org",
                   {"a@example.org Accepted 250", "b@example.org Accepted 250", "c@example.org Accepted 250"},
                   "250 Message accepted for delivery"},
        OutcomeRow{"RefusedAfterTheDot", peerOptions([](auto& o) {
                       // x is refused at RCPT and keeps that 550. a and b were taken there, so the
                       // 554 to the finished message decides for them.
                       o.refuse = {"x@example.org"};
                       o.finalReply = "554 5.7.1 Looks like spam";
                   }), "",
                   "", "a@example.org;x@example.org;b@example.org",
                   {"a@example.org Refused 554", "x@example.org Refused 550", "b@example.org Refused 554"},
                   "554 5.7.1 Looks like spam"},
        OutcomeRow{"FailedAtData", peerOptions([](auto& o) { o.dataReply = "451 4.3.0 Try again later"; }), "", "", "a@example.org;b@example.org",
                   {"a@example.org Failed 451", "b@example.org Failed 451"}, "451 4.3.0 Try again later"},
        // The server refuses the sender: nobody was tried, each with that reply.
        OutcomeRow{"SenderRefused", peerOptions([](auto& o) { o.refuse = {"user@example.org"}; }), "", "", "a@example.org;b@example.org",
                   {"a@example.org NotTried 550", "b@example.org NotTried 550"},
                   "550 5.1.0 <user@example.org>: Sender address rejected"},
        // An address only a server offering SMTPUTF8 can take is refused here, with no code.
        OutcomeRow{"RefusedHereForSmtpUtf8", {}, "", "", "andrè@example.org;b@example.org",
                   {"andrè@example.org Refused ", "b@example.org Accepted 250"},
                   "the server does not accept non-ASCII local parts (no SMTPUTF8)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecipientOutcomes, NobodyIsTriedWhenNoServerAnswersAndEverySendStartsAfresh)
{
    // Listening lets the system pick a free port; closing leaves nobody behind it, so the
    // connection fails. The number is read before close(), after which serverPort() returns 0.
    QTcpServer unused;
    ASSERT_TRUE(unused.listen(QHostAddress::LocalHost));
    const int port = unused.serverPort();
    unused.close();
    Mailer m(port);
    m.mail.setBccRecipient(QStringLiteral("a@example.org;b@example.org"));
    m.mail.Send();
    ASSERT_EQ(m.events.failures.size(), 1);
    EXPECT_EQ(summary(m.mail.lastRecipientOutcomes()), shown(QStringList{"a@example.org NotTried ", "b@example.org NotTried "}));
    EXPECT_FALSE(m.mail.lastRecipientOutcomes().first().reply.isEmpty());
    EXPECT_FALSE(m.mail.lastRecipientOutcomes().first().reply.contains(u'\n'));

    // The second send has no sender and stops at that error. Its outcomes list c alone, so those
    // of a and b were dropped, and the error's text serves as the reply.
    m.mail.setBccRecipient(QStringLiteral("c@example.org"));
    m.mail.setFrom(QString());
    m.mail.Send();
    EXPECT_EQ(summary(m.mail.lastRecipientOutcomes()), shown(QStringList{"c@example.org NotTried "}));
    EXPECT_EQ(shown(m.mail.lastRecipientOutcomes().first().reply), shown(QStringLiteral("Missing or Invalid Sender E-mail Address")));
}

// The signal names, before each final ".", the recipients taken in that transaction only.
TEST(RecipientOutcomes, EachTransactionEndingNamesItsAcceptedRecipientsBeforeTheDotGoes)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(peerOptions([](auto& o) {
        // x is refused and takes up no place under the limit of 2: a and b fill the first
        // transaction, while c is put off and goes in the second.
        o.refuse = {"x@example.org"};
        o.recipientLimit = 2;
    }))) << server.error().toStdString();
    Mailer m(server.port());
    // The final dots the server had received when each signal came.
    QList<qsizetype> dotsSeen;
    // Runs inside the emit, while the engine is still in Send(). It counts 0 dots before the first
    // one goes and 1 before the second; a signal sent after its dot could count one more.
    QObject::connect(&m.mail, &clsSendMail::TransactionEnding, &m.events,
                     [&] { dotsSeen << server.clientBytes().count("\r\n.\r\n"); });
    m.mail.setBccRecipient(QStringLiteral("a@example.org;x@example.org;b@example.org;c@example.org"));
    m.mail.Send();
    // One success for the whole send, though it took two transactions and one address was refused.
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    ASSERT_EQ(m.endings.size(), 2);
    EXPECT_EQ(shown(m.endings.at(0)), shown(QStringList{"a@example.org", "b@example.org"}));
    EXPECT_EQ(shown(m.endings.at(1)), shown(QStringList{"c@example.org"}));
    EXPECT_EQ(dotsSeen, (QList<qsizetype>{0, 1}));
}

// What a real server will not do after the final ".": no reply at all, or none that is one.
TEST(RecipientOutcomes, NoTrueReplyToTheDotLeavesTheRecipientsUncertain)
{
    const struct {
        const char* name;
        // Played once the lone dot arrives. An empty list, as in "silence", answers nothing, so
        // the engine's own timeout has to end the wait.
        ScriptedPeer::Steps afterDot;
    } cases[] = {
        {"drop", ScriptedPeer::sayAndClose("")},
        {"reset", ScriptedPeer::sayAndReset("")},
        {"silence", {}},
        {"garbage", ScriptedPeer::say("HTTP/1.1 400 Bad Request\r\n")},
        {"temporary", ScriptedPeer::say("451 4.3.0 Queue full\r\n")},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer;
        ASSERT_TRUE(peer.listen());
        peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
        // The responder is stored in the peer and called again for each line, so the flag has to
        // last between calls.
        auto inData = std::make_shared<bool>(false);
        peer.setResponder([&, inData](const QByteArray& line) -> ScriptedPeer::Steps {
            // Lines of the mail get no answer until the lone dot, which clears the flag and plays
            // the row's steps. Without this, a body line would be answered as if it were a
            // command.
            if (*inData) {
                *inData = line != ".\r\n";
                return *inData ? ScriptedPeer::Steps{} : c.afterDot;
            }
            if (line.startsWith("DATA")) {
                *inData = true;
                return ScriptedPeer::say("354 go on\r\n");
            }
            if (line.startsWith("QUIT"))
                return ScriptedPeer::sayAndClose("221 bye\r\n");
            // Matched with the blank the engine writes after the colon. Settled before DATA, the
            // refusal stays "Refused 550" whatever follows the dot.
            if (line.startsWith("RCPT TO: <x@"))
                return ScriptedPeer::say("550 no such user\r\n");
            // Serves the greeting command, MAIL and the RCPT of a alike; being a single line, it
            // offers no extensions.
            return ScriptedPeer::say("250 ok\r\n");
        });
        Mailer m(peer.port());
        m.mail.setMessageTimeout(1);
        m.mail.setBccRecipient(QStringLiteral("a@example.org;x@example.org"));
        m.mail.Send();
        // "temporary" is the one true reply, so it fails a with 451. In the other rows the server
        // may or may not have kept the mail, hence Uncertain and no code.
        const QStringList expected = {QStringLiteral("a@example.org ")
                                          + (QString::fromLatin1(c.name) == u"temporary" ? "Failed 451" : "Uncertain "),
                                      "x@example.org Refused 550"};
        EXPECT_EQ(summary(m.mail.lastRecipientOutcomes()), shown(expected)) << c.name;
        EXPECT_EQ(m.events.failures.size(), 1) << c.name;
        EXPECT_FALSE(m.mail.lastRecipientOutcomes().first().reply.isEmpty()) << c.name;
    }
}

// A drop before the final "." leaves the mail undelivered: nobody was tried.
TEST(RecipientOutcomes, ADropDuringTheDataLeavesEveryoneNotTried)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    bool inData = false;
    peer.setResponder([&](const QByteArray& line) -> ScriptedPeer::Steps {
        // Hangs up at the first line after DATA, long before the dot.
        if (inData)
            return ScriptedPeer::sayAndClose("");
        if (line.startsWith("DATA")) {
            inData = true;
            return ScriptedPeer::say("354 go on\r\n");
        }
        return ScriptedPeer::say("250 ok\r\n");
    });
    // A file large enough to be still going out when the server hangs up.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("grande.bin"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(QByteArray(8 << 20, 'x')) > 0);
    // Flushes what is still buffered, so the engine finds the whole file on disk.
    file.close();
    Mailer m(peer.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.mail.setAttachment(path);
    m.mail.Send();
    EXPECT_EQ(summary(m.mail.lastRecipientOutcomes()), shown(QStringList{"a@example.org NotTried "}));
    EXPECT_FALSE(m.mail.lastRecipientOutcomes().first().reply.isEmpty());
    // Confirms the premise of the test: the final dot did not reach the server.
    EXPECT_FALSE(peer.received().contains("\r\n.\r\n"));
}

}
