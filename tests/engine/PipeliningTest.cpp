#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/SmtpPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <memory>

// A server that offers PIPELINING gets MAIL FROM, every RCPT TO and DATA as one group, and each
// reply is judged as it would be one command at a time.

namespace {

using Outcome = clsSendMail::RecipientOutcome;

template <class Set>
SmtpPeer::Options pipelining(Set set)
{
    SmtpPeer::Options options;
    options.pipelining = true;
    set(options);
    return options;
}

struct Mailer : LoopbackEngine {
    explicit Mailer(int port) : LoopbackEngine(port, {.messageTimeout = 2})
    {
        mail.setSubject(QStringLiteral("Notizie"));
        // An 8-bit text: the session greets with EHLO and learns what the server offers.
        mail.setMessage(QStringLiteral("Caffè per tutti.\r\n"));
    }
};

QStringList recipientsOf(const SmtpPeer& server, int number)
{
    QStringList addresses;
    for (const auto& address : QJsonDocument::fromJson(server.envelope(1, number)).object()["rcpt_tos"].toArray())
        addresses << address.toString();
    return addresses;
}

QList<Outcome::State> states(const clsSendMail& mail)
{
    QList<Outcome::State> result;
    for (const Outcome& outcome : mail.lastRecipientOutcomes())
        result << outcome.state;
    return result;
}

// A server that answers nothing of the group until DATA has come: one command at a time would
// wait for the reply to MAIL FROM and run into the time-out.
TEST(Pipelining, TheEnvelopeGoesAsOneGroup)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    auto inData = std::make_shared<bool>(false);
    peer.setResponder([inData](const QByteArray& line) -> ScriptedPeer::Steps {
        if (*inData) {
            *inData = line != ".\r\n";
            return *inData ? ScriptedPeer::Steps{} : ScriptedPeer::say("250 queued\r\n");
        }
        if (line.startsWith("EHLO"))
            return ScriptedPeer::say("250-mx.example.org\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
        if (line.startsWith("DATA")) {
            *inData = true;
            return ScriptedPeer::say("250 sender ok\r\n250 a ok\r\n550 x unknown\r\n250 b ok\r\n354 go on\r\n");
        }
        if (line.startsWith("QUIT"))
            return ScriptedPeer::sayAndClose("221 bye\r\n");
        return {};
    });
    Mailer m(peer.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org;x@example.org;b@example.org"));
    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_EQ(states(m.mail), (QList<Outcome::State>{Outcome::Accepted, Outcome::Refused, Outcome::Accepted}));
    EXPECT_EQ(shown(m.mail.lastRecipientOutcomes().at(1).reply), shown(QStringLiteral("550 x unknown")));
}

TEST(Pipelining, RefusalsAndPutOffRecipientsAreJudgedAsOneAtATime)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto& o) {
        o.recipientLimit = 2;
        o.recipientReplies = {{"c@example.org", "450 4.2.0 Greylisted"}};
        o.refuse = {"x@example.org"};
    }))) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org;x@example.org;c@example.org;b@example.org;d@example.org"));
    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_EQ(states(m.mail), (QList<Outcome::State>{Outcome::Accepted, Outcome::Refused, Outcome::Failed,
                                                     Outcome::Accepted, Outcome::Accepted}));
    EXPECT_EQ(shown(recipientsOf(server, 1)), shown(QStringList{"a@example.org", "b@example.org"}));
    EXPECT_EQ(shown(recipientsOf(server, 2)), shown(QStringList{"d@example.org"}));
    // MAIL FROM, RCPT TO and DATA went in one group ahead of any reply to them.
    const QByteArray client = server.clientBytes();
    EXPECT_TRUE(client.contains("RCPT TO: <d@example.org>\r\nDATA\r\n")) << shown(client);
}

// The reply to DATA after every recipient was refused says only that: the failure names the
// refusals, each on its own line.
TEST(Pipelining, EveryRecipientRefusedFailsWithTheirRefusalsOnly)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto& o) { o.refuse = {"a@example.org", "b@example.org"}; })))
        << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org;b@example.org"));
    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures),
              shown(QStringList{"a@example.org: 550 5.1.1 <a@example.org>: Recipient address rejected\r\n"
                                "b@example.org: 550 5.1.1 <b@example.org>: Recipient address rejected\r\n"}));
    EXPECT_EQ(states(m.mail), (QList<Outcome::State>{Outcome::Refused, Outcome::Refused}));
    EXPECT_FALSE(m.mail.failureIsPermanent());
}

TEST(Pipelining, ARefusedSenderEndsTheSendWithItsReply)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto& o) { o.refuse = {"user@example.org"}; })))
        << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures),
              shown(QStringList{"550 5.1.0 <user@example.org>: Sender address rejected\r\n\r\n"}));
    EXPECT_EQ(states(m.mail), (QList<Outcome::State>{Outcome::NotTried}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().code, QStringLiteral("550"));
    EXPECT_TRUE(server.message(1, 1).isEmpty());
}

}
