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

// PipelineMails on a kept connection to a server that offers PIPELINING: each Send leaves its
// mail in flight after the final ".", the next one's envelope goes right behind it, and
// TransactionSettled tells what became of it.

namespace {

using Outcome = clsSendMail::RecipientOutcome;

struct Settled {
    QList<Outcome::State> states;
    QString code;
    QString failure;
    bool permanent = false;
};

struct Mailer : LoopbackEngine {
    explicit Mailer(int port, int messageTimeout = 2) : LoopbackEngine(port, {.messageTimeout = messageTimeout})
    {
        // An 8-bit text: the session greets with EHLO and learns that PIPELINING is offered.
        mail.setMessage(QStringLiteral("Caffè per tutti.\r\n"));
        mail.KeepConnection();
        mail.PipelineMails();
        QObject::connect(&mail, &clsSendMail::TransactionSettled, &events,
                         [this](const QList<Outcome>& outcomes, const QString& failure, bool permanent) {
                             Settled s{{}, {}, failure, permanent};
                             for (const Outcome& o : outcomes) {
                                 s.states << o.state;
                                 s.code = o.code;
                             }
                             settled << s;
                         });
    }
    void send(const QString& to, const QString& subject)
    {
        mail.setRecipient(to);
        mail.setSubject(subject);
        mail.Send();
    }
    QList<Settled> settled;
};

QString firstRecipient(const SmtpPeer& server, int session, int number)
{
    return QJsonDocument::fromJson(server.envelope(session, number)).object()["rcpt_tos"].toArray().first().toString();
}

template <class Set>
SmtpPeer::Options pipelining(Set set)
{
    SmtpPeer::Options options;
    options.pipelining = true;
    set(options);
    return options;
}

TEST(MailsInFlight, PersonalMailsArriveWholeAndInOrderEachSettledByTheNext)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto&) {}))) << server.error().toStdString();
    Mailer m(server.port());
    m.send(QStringLiteral("a@example.org"), QStringLiteral("Uno"));
    // In flight: neither success nor failure yet.
    EXPECT_EQ(m.events.successes, 0);
    EXPECT_TRUE(m.events.failures.isEmpty()) << shown(m.events.failures);
    EXPECT_TRUE(m.mail.HasMailInFlight());
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, Outcome::InFlight);
    EXPECT_TRUE(m.settled.isEmpty());

    m.send(QStringLiteral("b@example.org"), QStringLiteral("Due"));
    ASSERT_EQ(m.settled.size(), 1);
    EXPECT_EQ(m.settled[0].states, QList<Outcome::State>{Outcome::Accepted});
    EXPECT_EQ(m.settled[0].code, QStringLiteral("250"));
    EXPECT_TRUE(m.settled[0].failure.isEmpty());

    m.send(QStringLiteral("c@example.org"), QStringLiteral("Tre"));
    ASSERT_EQ(m.settled.size(), 2);
    m.mail.Disconnect();
    ASSERT_EQ(m.settled.size(), 3);
    EXPECT_EQ(m.settled[2].states, QList<Outcome::State>{Outcome::Accepted});
    EXPECT_FALSE(m.mail.HasMailInFlight());
    EXPECT_EQ(m.events.successes, 0);
    EXPECT_TRUE(m.events.failures.isEmpty()) << shown(m.events.failures);

    ASSERT_EQ(server.sessionCount(), 1);
    const QStringList subjects{QStringLiteral("Uno"), QStringLiteral("Due"), QStringLiteral("Tre")};
    const QStringList to{QStringLiteral("a@example.org"), QStringLiteral("b@example.org"),
                         QStringLiteral("c@example.org")};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(firstRecipient(server, 1, k + 1), to[k]);
        EXPECT_TRUE(server.message(1, k + 1).contains("Subject: " + subjects[k].toLatin1()));
        EXPECT_TRUE(server.message(1, k + 1).contains("Caff"));
    }
}

// A server that answers the final "." of the first two mails only once the next mail's whole
// envelope group has come: a client that waited for that reply first would run into its
// time-out. The last mail's "." is answered at once: Disconnect awaits it before QUIT.
TEST(MailsInFlight, TheNextEnvelopeGoesBeforeTheReplyToTheLastDot)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    auto inData = std::make_shared<bool>(false);
    auto dotOwed = std::make_shared<bool>(false);
    auto dots = std::make_shared<int>(0);
    peer.setResponder([inData, dotOwed, dots](const QByteArray& line) -> ScriptedPeer::Steps {
        if (*inData) {
            if (line != ".\r\n")
                return {};
            *inData = false;
            if (++*dots == 3)
                return ScriptedPeer::say("250 queued\r\n");
            *dotOwed = true;
            return {};
        }
        if (line.startsWith("EHLO"))
            return ScriptedPeer::say("250-mx.example.org\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
        const QByteArray dot = std::exchange(*dotOwed, false) ? "250 queued\r\n" : "";
        if (line.startsWith("DATA")) {
            *inData = true;
            return ScriptedPeer::say(dot + "250 sender ok\r\n250 rcpt ok\r\n354 go on\r\n");
        }
        if (line.startsWith("QUIT"))
            return ScriptedPeer::sayAndClose(dot + "221 bye\r\n");
        if (!dot.isEmpty())
            *dotOwed = true;
        return {};
    });
    Mailer m(peer.port());
    for (const char* to : {"a@example.org", "b@example.org", "c@example.org"})
        m.send(QString::fromLatin1(to), QStringLiteral("Notizie"));
    m.mail.Disconnect();
    ASSERT_EQ(m.settled.size(), 3);
    for (const Settled& s : m.settled)
        EXPECT_EQ(s.states, QList<Outcome::State>{Outcome::Accepted}) << shown(s.failure);
    EXPECT_TRUE(m.events.failures.isEmpty()) << shown(m.events.failures);
    EXPECT_EQ(peer.connectionCount(), 1);
}

// The server's word on a mail in flight comes while the next one goes on: a refusal, a
// temporary failure and a size refusal, each told with the failure SendFailed would have
// given, the size refusal as permanent.
TEST(MailsInFlight, ARefusedDotIsSettledWhileTheNextMailGoesOn)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto& o) {
        o.finalReplies = {{"a@example.org", "554 5.7.1 Message rejected"},
                          {"b@example.org", "451 4.3.0 Try again later"},
                          {"c@example.org", "552 5.3.4 Message size exceeds fixed limit"}};
    }))) << server.error().toStdString();
    Mailer m(server.port());
    for (const char* to : {"a@example.org", "b@example.org", "c@example.org", "d@example.org"})
        m.send(QString::fromLatin1(to), QStringLiteral("Notizie"));
    m.mail.Disconnect();
    ASSERT_EQ(m.settled.size(), 4);
    const struct {
        Outcome::State state;
        const char* code;
        const char* failure;
        bool permanent;
    } expected[] = {
        {Outcome::Refused, "554", "554 5.7.1 Message rejected\r\n\r\n", false},
        {Outcome::Failed, "451", "451 4.3.0 Try again later\r\n\r\n", false},
        {Outcome::Refused, "552", "552 5.3.4 Message size exceeds fixed limit\r\n\r\n", true},
        {Outcome::Accepted, "250", "", false},
    };
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(m.settled[k].states, QList<Outcome::State>{expected[k].state});
        EXPECT_EQ(m.settled[k].code, QString::fromLatin1(expected[k].code));
        EXPECT_EQ(shown(m.settled[k].failure), shown(QString::fromLatin1(expected[k].failure)));
        EXPECT_EQ(m.settled[k].permanent, expected[k].permanent);
    }
    EXPECT_TRUE(m.events.failures.isEmpty()) << shown(m.events.failures);
    EXPECT_EQ(server.sessionCount(), 1);
    EXPECT_EQ(firstRecipient(server, 1, 1), QStringLiteral("d@example.org"));
}

// The server keeps the first mail and drops the connection before its reply: that mail is
// uncertain, and the next, of which nothing was taken, goes once on a new connection.
TEST(MailsInFlight, ADropAfterTheDotLeavesItUncertainAndTheNextMailReopens)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto& o) { o.dropAfterData = 1; }))) << server.error().toStdString();
    Mailer m(server.port());
    m.send(QStringLiteral("a@example.org"), QStringLiteral("Uno"));
    m.send(QStringLiteral("b@example.org"), QStringLiteral("Due"));
    ASSERT_EQ(m.settled.size(), 1);
    EXPECT_EQ(m.settled[0].states, QList<Outcome::State>{Outcome::Uncertain});
    EXPECT_FALSE(m.settled[0].failure.isEmpty());
    EXPECT_FALSE(m.settled[0].permanent);
    EXPECT_TRUE(m.events.failures.isEmpty()) << shown(m.events.failures);
    m.mail.Disconnect();
    ASSERT_EQ(m.settled.size(), 2);
    EXPECT_EQ(m.settled[1].states, QList<Outcome::State>{Outcome::Accepted});
    ASSERT_EQ(server.sessionCount(), 2);
    EXPECT_EQ(firstRecipient(server, 1, 1), QStringLiteral("a@example.org"));
    EXPECT_EQ(firstRecipient(server, 2, 1), QStringLiteral("b@example.org"));
    EXPECT_TRUE(server.message(2, 2).isEmpty());
}

// A send that fails its checks before writing anything still has the server's word on the
// mail in flight, told before its own failure.
TEST(MailsInFlight, ASendThatFailsItsChecksSettlesTheMailInFlightFirst)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto&) {}))) << server.error().toStdString();
    Mailer m(server.port());
    QStringList order;
    QObject::connect(&m.mail, &clsSendMail::TransactionSettled, &m.events, [&order] { order << "settled"; });
    QObject::connect(&m.mail, &clsSendMail::SendFailed, &m.events, [&order] { order << "failed"; });
    m.send(QStringLiteral("a@example.org"), QStringLiteral("Uno"));
    m.send(QString(), QStringLiteral("Due"));
    EXPECT_EQ(order, (QStringList{"settled", "failed"}));
    ASSERT_EQ(m.settled.size(), 1);
    EXPECT_EQ(m.settled[0].states, QList<Outcome::State>{Outcome::Accepted});
    EXPECT_EQ(firstRecipient(server, 1, 1), QStringLiteral("a@example.org"));
}

// An interrupt while the reply to the last "." is awaited behind the next envelope, and for
// longer than an interrupt lets a reply owed come: that reply is still awaited and the mail it
// answers settled; the next mail ends interrupted, nothing of it taken.
TEST(MailsInFlight, AnInterruptStillAwaitsTheReplyToTheLastDot)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    auto inData = std::make_shared<bool>(false);
    peer.setResponder([inData](const QByteArray& line) -> ScriptedPeer::Steps {
        if (*inData) {
            if (line != ".\r\n")
                return {};
            *inData = false;
            return {ScriptedPeer::Step{"250 queued\r\n", 800}};
        }
        if (line.startsWith("EHLO"))
            return ScriptedPeer::say("250-mx.example.org\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
        if (line.startsWith("DATA")) {
            *inData = true;
            return ScriptedPeer::say("250 sender ok\r\n250 rcpt ok\r\n354 go on\r\n");
        }
        if (line.startsWith("QUIT"))
            return ScriptedPeer::sayAndClose("221 bye\r\n");
        return {};
    });
    Mailer m(peer.port(), 5);
    m.send(QStringLiteral("a@example.org"), QStringLiteral("Uno"));
    QObject::connect(&m.mail, &clsSendMail::Status, &m.events, [&m](const QString& text) {
        if (text == QStringLiteral("Awaiting the reply to the last message..."))
            m.mail.Interrupt();
    });
    m.send(QStringLiteral("b@example.org"), QStringLiteral("Due"));
    ASSERT_EQ(m.settled.size(), 1);
    EXPECT_EQ(m.settled[0].states, QList<Outcome::State>{Outcome::Accepted}) << shown(m.settled[0].failure);
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{"Send interrupted\r\n"}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, Outcome::NotTried);
    EXPECT_FALSE(m.mail.HasMailInFlight());
    // The second mail's data never went.
    EXPECT_EQ(peer.received().count("Subject: Due"), 0) << shown(peer.received());
    m.mail.Disconnect();
    EXPECT_EQ(m.settled.size(), 1);
}

// Without PipelineMails each Send awaits the reply to its "." as before.
TEST(MailsInFlight, WithoutItEachSendAwaitsItsOwnReply)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(pipelining([](auto&) {}))) << server.error().toStdString();
    LoopbackEngine m(server.port(), {.messageTimeout = 2});
    m.mail.setMessage(QStringLiteral("Caffè per tutti.\r\n"));
    m.mail.KeepConnection();
    for (const char* to : {"a@example.org", "b@example.org"}) {
        m.mail.setRecipient(QString::fromLatin1(to));
        m.mail.Send();
        EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, Outcome::Accepted);
    }
    m.mail.Disconnect();
    EXPECT_EQ(m.events.successes, 2);
}

}
