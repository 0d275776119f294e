#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

const QString kTimeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
const QString kServerClosed = QStringLiteral("The server closed the connection\r\n");

// An engine on the real platform with short time-outs, set for one plain mail to a server on
// a loopback port. Every event goes into one ordered log as well.
struct Sender : LoopbackEngine {
    explicit Sender(int port) : LoopbackEngine(port, {.messageTimeout = 2, .from = QStringLiteral("sender@example.org")})
    {
        mail.setSubject(QStringLiteral("Notizie"));
        mail.setMessage(QStringLiteral("Hello.\r\n"));
        QObject::connect(&mail, &clsSendMail::Status, &events, [this](const QString& text) { log << text; });
        QObject::connect(&mail, &clsSendMail::SendFailed, &events,
                         [this](const QString& text) { log << QStringLiteral("SendFailed: ") + text; });
        QObject::connect(&mail, &clsSendMail::SendSuccesful, &events, [this] { log << QStringLiteral("SendSuccesful"); });
    }
    QStringList log;
};

QStringList recipientsOf(const SmtpPeer& server, int session, int number)
{
    QStringList addresses;
    const QJsonArray tos = QJsonDocument::fromJson(server.envelope(session, number)).object()["rcpt_tos"].toArray();
    for (const auto& address : tos)
        addresses << address.toString();
    return addresses;
}

TEST(SendTransaction, StatusesComeInOrderAndTheMailReachesTheServer)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Sender s(server.port());
    s.mail.setBccRecipient(QStringLiteral("a@example.org;b@example.org"));

    s.mail.Send();
    EXPECT_EQ(shown(s.log),
        shown(QStringList{QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."),
            QStringLiteral("Initializing Communications..."), QStringLiteral("Sending Sender Information..."),
            QStringLiteral("Sending Recipient Information..."), QStringLiteral("Sending Message..."),
            QStringLiteral("Transmission Complete..."), QStringLiteral("Closing Connection..."),
            QStringLiteral("SendSuccesful")}));
    ASSERT_FALSE(s.events.progress.isEmpty());
    EXPECT_EQ(s.events.progress.last(), 100);
    EXPECT_TRUE(server.waitForClientBytes("\r\n.\r\nQUIT\r\n"));
    const QList<QByteArray> lines = server.clientLines();
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(shown(lines.mid(0, 5).join("|")),
        shown(QByteArray("HELO example.org|MAIL FROM: <sender@example.org>|RCPT TO: <a@example.org>|"
                         "RCPT TO: <b@example.org>|DATA")));
    EXPECT_EQ(shown(recipientsOf(server, 1, 1)), shown(QStringList{"a@example.org", "b@example.org"}));
    EXPECT_EQ(s.probe.control().State(), TcpControl::Closed);
}

TEST(SendTransaction, TwoSendsOnOneConnectShareTheSessionAndSayNoQuit)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Sender s(server.port());
    ASSERT_TRUE(s.mail.Connect());
    s.mail.setBccRecipient(QStringLiteral("a@example.org"));
    s.mail.Send();
    s.mail.setBccRecipient(QStringLiteral("b@example.org"));
    s.mail.Send();

    EXPECT_EQ(s.events.successes, 2);
    EXPECT_TRUE(s.events.failures.isEmpty());
    EXPECT_EQ(s.probe.control().State(), TcpControl::Connected);
    EXPECT_EQ(server.sessionCount(), 1);
    EXPECT_EQ(server.clientBytes().count("HELO "), 1);
    EXPECT_EQ(server.clientBytes().count("MAIL FROM: "), 2);
    EXPECT_FALSE(server.clientBytes().contains("QUIT"));
    EXPECT_EQ(shown(recipientsOf(server, 1, 2)), shown(QStringList{"b@example.org"}));

    s.mail.Disconnect();
    EXPECT_TRUE(server.waitForClientBytes("QUIT\r\n"));
}

TEST(SendTransaction, OneRefusedRecipientIsPassedOverAndTheOthersGetTheMail)
{
    SmtpPeer server;
    SmtpPeer::Options options;
    options.refuse = QStringList{QStringLiteral("b@example.org")};
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Sender s(server.port());
    s.mail.setRecipient(QStringLiteral("a@example.org"));
    s.mail.setCcRecipient(QStringLiteral("b@example.org"));
    s.mail.setBccRecipient(QStringLiteral("c@example.org"));

    s.mail.Send();
    EXPECT_EQ(s.events.successes, 1);
    EXPECT_TRUE(s.events.failures.isEmpty());
    EXPECT_TRUE(s.events.statuses.contains(
        QStringLiteral("Recipient refused: b@example.org 550 5.1.1 <b@example.org>: Recipient address rejected")))
        << shown(s.events.statuses);
    EXPECT_EQ(shown(recipientsOf(server, 1, 1)), shown(QStringList{"a@example.org", "c@example.org"}));
}

// Replies that end the send, each reported with its own text.
struct ReplyFaultRow {
    const char* name;
    SmtpPeer::Options options;
    QString recipients;
    QString explanation;
    // RCPT TO commands the server receives before the send ends.
    int recipientCommands;
};

void PrintTo(const ReplyFaultRow& row, std::ostream* os) { *os << row.name; }

class SendReplyFaults : public ::testing::TestWithParam<ReplyFaultRow> {};

TEST_P(SendReplyFaults, EndTheSendWithTheReplyTexts)
{
    const ReplyFaultRow row = GetParam();
    SmtpPeer server;
    ASSERT_TRUE(server.start(row.options)) << server.error().toStdString();
    Sender s(server.port());
    s.mail.setBccRecipient(row.recipients);

    s.mail.Send();
    EXPECT_EQ(s.events.successes, 0);
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{row.explanation}));
    EXPECT_TRUE(server.waitForClientBytes("QUIT\r\n"));
    EXPECT_EQ(server.clientBytes().count("RCPT TO: "), row.recipientCommands);
    EXPECT_EQ(s.probe.control().State(), TcpControl::Closed);
}

SmtpPeer::Options refusing(const QStringList& addresses)
{
    SmtpPeer::Options options;
    options.refuse = addresses;
    return options;
}

SmtpPeer::Options withRecipientReply(const QString& address, const QString& reply)
{
    SmtpPeer::Options options;
    options.recipientReplies = {{address, reply}};
    return options;
}

SmtpPeer::Options withDataReply(const QString& reply)
{
    SmtpPeer::Options options;
    options.dataReply = reply;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Send, SendReplyFaults,
    ::testing::Values(
        ReplyFaultRow{"AllRecipientsRefused", refusing({"a@example.org", "b@example.org"}),
                      "a@example.org;b@example.org",
                      "a@example.org: 550 5.1.1 <a@example.org>: Recipient address rejected\r\n"
                      "b@example.org: 550 5.1.1 <b@example.org>: Recipient address rejected\r\n",
                      2},
        // The same refusal twice still names both addresses.
        ReplyFaultRow{"IdenticalRefusals",
                      [] {
                          SmtpPeer::Options options;
                          options.recipientReplies = {{"a@example.org", "550 5.1.1 Unknown user"},
                                                      {"b@example.org", "550 5.1.1 Unknown user"}};
                          return options;
                      }(),
                      "a@example.org;b@example.org",
                      "a@example.org: 550 5.1.1 Unknown user\r\nb@example.org: 550 5.1.1 Unknown user\r\n", 2},
        // The server is closing: the other recipients are not named.
        ReplyFaultRow{"ClosingReplyToARecipient",
                      withRecipientReply("a@example.org", "421 4.3.2 Service shutting down"),
                      "a@example.org;b@example.org", "421 4.3.2 Service shutting down\r\n\r\n", 1},
        ReplyFaultRow{"DataRefused", withDataReply("503 5.5.1 Bad sequence of commands"), "a@example.org",
                      "503 5.5.1 Bad sequence of commands\r\n\r\n", 1},
        // A reply is judged by its last line: this one refuses the only recipient.
        ReplyFaultRow{"MultiLineReplyEndingInARefusal",
                      withRecipientReply("a@example.org", "250-a@example.org looked up\r\n550 5.1.1 Unknown user"),
                      "a@example.org", "a@example.org: 250-a@example.org looked up 550 5.1.1 Unknown user\r\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendTransaction, TooManyRecipientsSendsNothing)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    Sender s(peer.port());
    QStringList addresses;
    for (int i = 0; i < 101; ++i)
        addresses << QStringLiteral("user%1@example.org").arg(i);
    s.mail.setBccRecipient(addresses.join(u';'));

    s.mail.Send();
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{QStringLiteral("Too many recipients\r\n")}));
    EXPECT_TRUE(s.events.statuses.isEmpty());
    QTest::qWait(20);
    EXPECT_EQ(peer.connectionCount(), 0);
}

TEST(SendTransaction, ChecksAreReportedTogetherInOrderAfterTheSettersErrors)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    Sender s(peer.port());
    s.mail.setSMTPPort(0);
    s.mail.setFrom(QString());
    s.mail.setAsHTML(true);
    s.mail.setEncodeType(clsSendMail::UUEncoding);

    s.mail.Send();
    EXPECT_EQ(shown(s.events.failures),
        shown(QStringList{QStringLiteral("Invalid Remote Port\r\nMissing or Invalid Sender E-mail Address\r\n"
                                         "Sending HTML requires MIME encoding\r\n"
                                         "No Recipient E-mail Address Specified\r\n")}));
    EXPECT_TRUE(s.mail.pendingErrors().isEmpty());
    QTest::qWait(20);
    EXPECT_EQ(peer.connectionCount(), 0);
}

// Names pair with addresses by position: each name list takes its address list's length when
// a send starts, also one that then fails its checks; an empty address list leaves it alone.
TEST(SendTransaction, DisplayNamesAreResizedToTheirAddressLists)
{
    struct Row {
        QString addresses;
        QString names;
        QString resized;
    };
    const Row rows[] = {{"a@example.org;b@example.org;c@example.org", "Anna;Bruno", "Anna;Bruno;"},
                        {"a@example.org;b@example.org", "Anna;Bruno;Carla;Dario", "Anna;Bruno"},
                        {"", "Anna;Bruno", "Anna;Bruno"}};
    for (const Row& row : rows) {
        Sender s(1);
        s.mail.setFrom(QString());
        s.mail.setRecipient(row.addresses);
        s.mail.setRecipientDisplayName(row.names);
        s.mail.setCcRecipient(row.addresses);
        s.mail.setCcDisplayName(row.names);
        s.mail.Send();
        EXPECT_EQ(shown(s.mail.RecipientDisplayName()), shown(row.resized)) << shown(row.addresses);
        EXPECT_EQ(shown(s.mail.CcDisplayName()), shown(row.resized)) << shown(row.addresses);
        EXPECT_EQ(s.events.failures.size(), 1);
    }
}

struct ControlCharacterRow {
    const char* name;
    QString from;
    QString to;
    QString cc;
    QString bcc;
    QString explanation;
};

void PrintTo(const ControlCharacterRow& row, std::ostream* os) { *os << row.name; }

class SendControlCharacters : public ::testing::TestWithParam<ControlCharacterRow> {};

TEST_P(SendControlCharacters, NeverReachTheServerAlsoWithValidationOff)
{
    const ControlCharacterRow row = GetParam();
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    Sender s(peer.port());
    s.mail.setEmailAddressValidation(clsSendMail::NoAddressValidation);
    s.mail.setFrom(row.from);
    s.mail.setRecipient(row.to);
    s.mail.setCcRecipient(row.cc);
    s.mail.setBccRecipient(row.bcc);

    s.mail.Send();
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{row.explanation + "\r\n"}));
    QTest::qWait(20);
    EXPECT_EQ(peer.connectionCount(), 0);
}

const QString kFine = QStringLiteral("ok@example.org");

INSTANTIATE_TEST_SUITE_P(
    Send, SendControlCharacters,
    ::testing::Values(
        ControlCharacterRow{"Sender", "me@example.org\nRSET", kFine, "", "", "Missing or Invalid Sender E-mail Address"},
        ControlCharacterRow{"Recipient", kFine, "a@example.org\rDATA", "", "",
                            "Missing or Invalid Recipient E-mail Address"},
        ControlCharacterRow{"Cc", kFine, "", QStringLiteral("c@example.org") + QChar(0x01), "",
                            "Invalid Cc: Recipient E-mail Address"},
        ControlCharacterRow{"Bcc", kFine, "", "", QStringLiteral("b@exa") + QChar(0x85) + "mple.org",
                            "Invalid Bcc: Recipient E-mail Address"}),
    [](const auto& info) { return std::string(info.param.name); });

// A scripted SMTP server that accepts everything and breaks the connection off, with a reset or
// an orderly close, right after the command that starts with the row's text.
struct DropRow {
    const char* name;
    QByteArray command;
    bool reset;
};

void PrintTo(const DropRow& row, std::ostream* os) { *os << row.name; }

class SendConnectionDrops : public ::testing::TestWithParam<DropRow> {};

TEST_P(SendConnectionDrops, EndTheSendAtOnceSayingTheServerClosedIt)
{
    const DropRow row = GetParam();
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    bool inData = false;
    peer.setResponder([&](const QByteArray& line) -> ScriptedPeer::Steps {
        if (line.startsWith(row.command))
            return row.reset ? ScriptedPeer::sayAndReset("") : ScriptedPeer::sayAndClose("");
        if (inData) {
            inData = line != ".\r\n";
            return inData ? ScriptedPeer::Steps{} : ScriptedPeer::say("250 queued\r\n");
        }
        if (line.startsWith("DATA")) {
            inData = true;
            return ScriptedPeer::say("354 go on\r\n");
        }
        return ScriptedPeer::say("250 ok\r\n");
    });
    Sender s(peer.port());
    s.mail.setBccRecipient(QStringLiteral("a@example.org"));

    s.mail.Send();
    // Not the time-out: the close is seen as it comes.
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{kServerClosed}));
    EXPECT_EQ(s.events.successes, 0);
    EXPECT_EQ(s.probe.control().State(), TcpControl::Closed);
}

INSTANTIATE_TEST_SUITE_P(Send, SendConnectionDrops,
    ::testing::Values(DropRow{"ResetAfterHelo", "HELO", true}, DropRow{"ResetAfterRecipient", "RCPT", true},
        DropRow{"CloseAfterMessage", ".\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that refuses the message while it is still being sent: no step waits for a reply
// then, and still the send ends at once with the reply's text, before the message is finished.
TEST(SendTransaction, RefusalDuringTheMessageDataEndsTheSend)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    bool inData = false;
    bool refused = false;
    peer.setResponder([&](const QByteArray& line) -> ScriptedPeer::Steps {
        if (line.endsWith("QUIT\r\n"))
            return ScriptedPeer::sayAndClose("221 bye\r\n");
        if (refused)
            return {};
        if (inData) {
            refused = true;
            return ScriptedPeer::say("552 5.3.4 Message too big\r\n");
        }
        if (line.startsWith("DATA")) {
            inData = true;
            return ScriptedPeer::say("354 go on\r\n");
        }
        return ScriptedPeer::say("250 ok\r\n");
    });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("grande.bin"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.write(QByteArray(8 * 1024 * 1024, 'x')) > 0);
    }
    Sender s(peer.port());
    s.mail.setBccRecipient(QStringLiteral("a@example.org"));
    s.mail.setAttachment(path);

    s.mail.Send();
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{QStringLiteral("552 5.3.4 Message too big\r\n\r\n")}));
    EXPECT_EQ(s.events.successes, 0);
    EXPECT_EQ(s.probe.control().State(), TcpControl::Closed);
    EXPECT_TRUE(peer.received().contains("QUIT\r\n"));
    EXPECT_FALSE(peer.received().contains("\r\n.\r\n"));
}

TEST(SendTransaction, SessionClosedByTheServerWhileIdleIsOpenedAgainByTheNextSend)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    bool inData = false;
    peer.setResponder([&](const QByteArray& line) -> ScriptedPeer::Steps {
        // The first connection ends soon after HELO, while the engine has nothing to wait for.
        if (line.startsWith("HELO") && peer.connectionCount() == 1)
            return {ScriptedPeer::Step{"250 ok\r\n"}, ScriptedPeer::Step{"", 50, true}};
        if (inData) {
            inData = line != ".\r\n";
            return inData ? ScriptedPeer::Steps{} : ScriptedPeer::say("250 queued\r\n");
        }
        if (line.startsWith("DATA")) {
            inData = true;
            return ScriptedPeer::say("354 go on\r\n");
        }
        if (line.startsWith("QUIT"))
            return ScriptedPeer::sayAndClose("221 bye\r\n");
        return ScriptedPeer::say("250 ok\r\n");
    });
    Sender s(peer.port());
    ASSERT_TRUE(s.mail.Connect());
    QTest::qWait(200);
    s.mail.setBccRecipient(QStringLiteral("a@example.org"));

    s.mail.Send();
    EXPECT_TRUE(s.events.failures.isEmpty()) << shown(s.events.failures);
    EXPECT_EQ(s.events.successes, 1);
    EXPECT_EQ(peer.connectionCount(), 2);
}

// A kept connection the server ends (closes or resets) as the next send's MAIL FROM reaches it,
// before answering anything of that send: the send starts again on a new connection.
TEST(SendTransaction, KeptConnectionEndedBeforeAnyReplyIsOpenedAgain)
{
    for (const bool reset : {false, true}) {
        ScriptedPeer peer;
        ASSERT_TRUE(peer.listen());
        peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
        bool inData = false;
        int senders = 0;
        peer.setResponder([&](const QByteArray& line) -> ScriptedPeer::Steps {
            if (inData) {
                inData = line != ".\r\n";
                return inData ? ScriptedPeer::Steps{} : ScriptedPeer::say("250 queued\r\n");
            }
            if (line.startsWith("MAIL") && ++senders == 2)
                return reset ? ScriptedPeer::sayAndReset("") : ScriptedPeer::sayAndClose("");
            if (line.startsWith("DATA")) {
                inData = true;
                return ScriptedPeer::say("354 go on\r\n");
            }
            return ScriptedPeer::say("250 ok\r\n");
        });
        Sender s(peer.port());
        s.mail.KeepConnection();
        for (const char* address : {"a@example.org", "b@example.org"}) {
            s.mail.setBccRecipient(QString::fromLatin1(address));
            s.mail.Send();
        }
        EXPECT_EQ(s.events.successes, 2) << shown(s.events.failures);
        EXPECT_EQ(peer.connectionCount(), 2);
        EXPECT_TRUE(s.events.statuses.contains(QStringLiteral("The server had closed the connection; opening a new one...")));
        EXPECT_EQ(s.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::Accepted);
    }
}

// The same with a real server that ends each connection right after accepting a message.
TEST(SendTransaction, KeptConnectionsEndedAfterEachMessageAreOpenedAgain)
{
    SmtpPeer server;
    SmtpPeer::Options options;
    options.messagesPerSession = 1;
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Sender s(server.port());
    s.mail.KeepConnection();
    for (const char* address : {"a@example.org", "b@example.org", "c@example.org"}) {
        s.mail.setBccRecipient(QString::fromLatin1(address));
        s.mail.Send();
    }
    EXPECT_EQ(s.events.successes, 3) << shown(s.events.failures);
    EXPECT_EQ(server.sessionCount(), 3);
    for (int session = 1; session <= 3; ++session)
        EXPECT_FALSE(server.message(session, 1).isEmpty()) << session;
}

TEST(SendTransaction, Pop3ServerResettingAfterUserFailsTheConnect)
{
    ScriptedPeer pop3;
    ScriptedPeer smtpStandIn;
    ASSERT_TRUE(pop3.listen());
    ASSERT_TRUE(smtpStandIn.listen());
    pop3.setGreeting(ScriptedPeer::say("+OK POP3 ready\r\n"));
    pop3.setResponder([](const QByteArray&) { return ScriptedPeer::sayAndReset(""); });
    Sender s(smtpStandIn.port());
    s.mail.setUsePopAuthentication(true);
    s.mail.setPOP3Host(QStringLiteral("127.0.0.1"));
    s.mail.setUsername(QStringLiteral("alice"));
    s.probe.setPop3Port(pop3.port());

    EXPECT_FALSE(s.mail.Connect());
    EXPECT_EQ(shown(s.events.failures), shown(QStringList{kServerClosed}));
    EXPECT_TRUE(pop3.waitForLine("USER alice"));
    QTest::qWait(20);
    EXPECT_EQ(smtpStandIn.connectionCount(), 0);
}

}

namespace {

// A Progress handler that lets events run (a progress bar repainted on the spot) fires while
// the engine answers the server's first login challenge; the second challenge arrives during
// it and must still be answered.
TEST(SendTransaction, LoginGoesOnWhenAProgressHandlerLetsEventsRun)
{
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = QStringLiteral("pw");
    options.authMechanisms = QStringLiteral("LOGIN");
    SmtpPeer server;
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Sender s(server.port());
    s.mail.setUseAuthentication(true);
    s.mail.setUsername(QStringLiteral("alice"));
    s.mail.setPassword(QStringLiteral("pw"));
    s.mail.setBccRecipient(QStringLiteral("a@example.org"));
    QObject::connect(&s.mail, &clsSendMail::Progress, &s.events, [] {
        QElapsedTimer running;
        running.start();
        while (running.elapsed() < 30)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    });

    s.mail.Send();

    EXPECT_EQ(s.events.successes, 1) << shown(s.log);
    EXPECT_TRUE(s.log.contains(QStringLiteral("Host Login OK!"))) << shown(s.log);
}

}
