/*
 * Checks how Connect opens a session: the optional POP3 login first, then the connection, the
 * greeting, HELO or EHLO and the login by PLAIN or LOGIN, with the ways these steps fail. Many
 * tests run an engine over loopback sockets against SmtpPeer or ScriptedPeer and compare the
 * statuses, the failures and the bytes the server received. Others use SimulatedSession, where a
 * scripted control and a simulated clock measure waits of several seconds without spending them.
 * In both kinds the peer is scripted before Connect is called, because Connect returns only when
 * the session is open or has failed.
 */
#include "engine/clsSendMail.h"
#include "engine/ReplyFraming.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"
#include "tests/support/SmtpPeer.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <utility>

namespace {

const QString kTimeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request\r\n");
const QString kConnecting = QStringLiteral("Connecting to SMTP Server (127.0.0.1)...");
const QString kInitializing = QStringLiteral("Initializing Communications...");
// The 40 added characters make 69 in all, which base64 turns into 92: more than the 76 at which
// MIME encoders break a line.
const QString kPassword = QStringLiteral("correct horse battery staple ") + QString(40, u'x');

QByteArray base64(const QString& text) { return text.toUtf8().toBase64(); }

// An engine on the real platform, set for a server on a loopback port with short time-outs.
struct Engine : LoopbackEngine {
    // A silent peer costs a test this one second per wait. A test whose peer answers slowly has to
    // raise the limit itself.
    explicit Engine(int port) : LoopbackEngine(port, {.connectTimeout = 1, .addressValidation = false}) {}
    void useLogin(const QString& username, const QString& password)
    {
        mail.setUseAuthentication(true);
        mail.setUsername(username);
        mail.setPassword(password);
    }
    // No text the engine showed or reported holds the password in any form.
    void expectPasswordHidden(const QString& password) const
    {
        // PLAIN encodes the user name and password together, so the base64 of the password alone
        // would not find it and it needs a check of its own. The user name is read from the
        // engine, so the login must be set by then. The password must not be empty, since every
        // text contains the empty string.
        const QString plainLogin = PlainLoginResponse(mail.Username(), password);
        for (const QString& text : events.statuses + events.failures) {
            EXPECT_FALSE(text.contains(password)) << text.toStdString();
            EXPECT_FALSE(text.contains(QString::fromLatin1(base64(password)))) << text.toStdString();
            EXPECT_FALSE(text.contains(plainLogin)) << text.toStdString();
        }
    }
};

TEST(SessionOpeningSmtp, AuthLoginIsAcceptedByARealServer)
{
    SmtpPeer server;
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = kPassword;
    // Only LOGIN is offered, because the engine picks PLAIN wherever the server lists it, as the
    // next test shows.
    options.authMechanisms = QStringLiteral("LOGIN");
    ASSERT_TRUE(server.start(options)) << server.error().toStdString();
    Engine e(server.port());
    e.useLogin(QStringLiteral("alice"), kPassword);

    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.statuses),
        shown((QStringList{kConnecting, kInitializing, QStringLiteral("Sending Login Authentication..."),
            QStringLiteral("Host Login OK!")})));
    // Each answer is one line, even the password's base64 of more than 76 characters.
    EXPECT_EQ(shown(server.clientBytes()),
        shown("EHLO example.org\r\nAUTH LOGIN\r\n" + base64(QStringLiteral("alice")) + "\r\n" + base64(kPassword)
            + "\r\n"));
    // The line break before the code ties the match to the start of a reply line.
    EXPECT_TRUE(server.serverBytes().contains("\r\n235 "));

    e.mail.Disconnect();
    EXPECT_EQ(shown(e.events.statuses.last()), shown(QStringLiteral("Closing Connection...")));
    EXPECT_TRUE(server.waitForClientBytes("\r\nQUIT\r\n"));
    EXPECT_TRUE(e.events.failures.isEmpty());
    // Called after Disconnect, so that the closing status is searched as well.
    e.expectPasswordHidden(kPassword);
}

// A server that offers PLAIN gets it, in one line, with the user name and password as UTF-8.
TEST(SessionOpeningSmtp, AuthPlainWithAUtf8PasswordIsAcceptedByARealServer)
{
    const QString password = QStringLiteral("pàssw€rd");
    const QString user = QStringLiteral("andrè");
    // In the second list LOGIN stands first and PLAIN is still chosen, so the server's order does
    // not decide.
    for (const QString& offered : {QStringLiteral("PLAIN"), QStringLiteral("LOGIN PLAIN")}) {
        SmtpPeer server;
        SmtpPeer::Options options;
        options.authUser = user;
        options.authPassword = password;
        options.authMechanisms = offered;
        ASSERT_TRUE(server.start(options)) << server.error().toStdString();
        Engine e(server.port());
        e.useLogin(user, password);

        EXPECT_TRUE(e.mail.Connect()) << shown(e.events.failures);
        EXPECT_EQ(shown(e.events.statuses),
            shown((QStringList{kConnecting, kInitializing, QStringLiteral("Sending Login Authentication..."),
                QStringLiteral("Host Login OK!")})));
        // The length is given because the literal holds NUL bytes, at which a plain C string would
        // end. It counts a NUL, 6 bytes for the user name, a NUL and 11 bytes for the password,
        // where the accented letters take two bytes each and the euro sign three: 1 + 6 + 1 + 11 =
        // 19.
        EXPECT_EQ(shown(server.clientBytes()),
            shown("EHLO example.org\r\nAUTH PLAIN " + QByteArray("\0andr\xc3\xa8\0p\xc3\xa0ssw\xe2\x82\xacrd", 19).toBase64()
                + "\r\n"));
        e.mail.Disconnect();
        e.expectPasswordHidden(password);
    }
}

// One AUTH per session: a refused login ends it, marked as a failure every later mail would meet.
TEST(SessionOpeningSmtp, RefusedLoginReportsTheReplyAndClosesTheSession)
{
    // The two methods are refused at different points: PLAIN after its single line, LOGIN only
    // after the user name and password have gone out separately.
    for (const QString& offered : {QStringLiteral("PLAIN"), QStringLiteral("LOGIN")}) {
        SmtpPeer server;
        SmtpPeer::Options options;
        options.authUser = QStringLiteral("alice");
        options.authPassword = QStringLiteral("the-right-one");
        options.authMechanisms = offered;
        ASSERT_TRUE(server.start(options)) << server.error().toStdString();
        Engine e(server.port());
        e.useLogin(QStringLiteral("alice"), kPassword);

        EXPECT_FALSE(e.mail.Connect());
        // The server's reply keeps its own line break and the report adds another, hence two at
        // the end. Texts the engine or the control words itself end with one.
        EXPECT_EQ(shown(e.events.failures),
            shown(QStringList{QStringLiteral("535 5.7.8 Authentication credentials invalid\r\n\r\n")}));
        EXPECT_TRUE(e.mail.failureIsPermanent());
        EXPECT_EQ(shown(e.events.statuses.last()), shown(QStringLiteral("Host Login Failed!")));
        // Nobody has called Disconnect here: Connect itself must close the session before it
        // returns false.
        EXPECT_EQ(e.probe.control().State(), TcpControl::Closed);
        EXPECT_TRUE(e.probe.state().abort);
        EXPECT_EQ(server.clientBytes().count("AUTH "), 1) << server.clientBytes().toStdString();
        e.expectPasswordHidden(kPassword);
    }
}

// Sending without the login asked for would only have every recipient refused.
TEST(SessionOpeningSmtp, NoLoginMethodWeSpeakEndsTheSessionNamingWhatIsOffered)
{
    // Started without options, this server announces no login at all, which the report words as
    // "none". The scripted one offers two methods the engine does not speak, and these are
    // repeated in the report as the server listed them.
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    ScriptedPeer scripted;
    ASSERT_TRUE(scripted.listen());
    scripted.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    scripted.setResponder([](const QByteArray& line) {
        return line.startsWith("EHLO") ? ScriptedPeer::say("250-mail\r\n250-AUTH XOAUTH2 OAUTHBEARER\r\n250 8BITMIME\r\n")
                                       : ScriptedPeer::say("221 bye\r\n");
    });
    const std::pair<int, QString> rows[] = {{server.port(), QStringLiteral("none")},
                                            {scripted.port(), QStringLiteral("XOAUTH2 OAUTHBEARER")}};
    for (const auto& [port, offered] : rows) {
        Engine e(port);
        e.useLogin(QStringLiteral("alice"), kPassword);
        EXPECT_FALSE(e.mail.Connect());
        EXPECT_EQ(shown(e.events.failures),
            shown(QStringList{QStringLiteral("The server offers no login method we support (offered: ") + offered
                + QStringLiteral(")\r\n")}));
        EXPECT_TRUE(e.mail.failureIsPermanent());
        // The status belongs to a login that is really tried, so it must not appear when no method
        // fits.
        EXPECT_FALSE(e.events.statuses.contains(QStringLiteral("Sending Login Authentication...")));
    }
    // QUIT follows EHLO directly: neither a login nor a mail is attempted in between.
    EXPECT_EQ(shown(server.clientBytes()), shown(QByteArray("EHLO example.org\r\nQUIT\r\n")));
    EXPECT_FALSE(scripted.received().contains("AUTH"));
}

TEST(SessionOpeningSmtp, HeloCarriesThePartOfTheSenderAfterItsFirstAt)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    const std::pair<QString, QByteArray> rows[] = {{QStringLiteral("user@example.org"), "HELO example.org\r\n"},
                                                   {QStringLiteral("plainsender"), "HELO plainsender\r\n"},
                                                   {QStringLiteral("a@b@c.org"), "HELO b@c.org\r\n"}};
    // One server takes all three connections. The number is raised before each use, so the first
    // session is 1.
    int session = 0;
    for (const auto& [from, line] : rows) {
        Engine e(server.port());
        e.mail.setFrom(from);
        EXPECT_TRUE(e.mail.Connect()) << from.toStdString();
        EXPECT_EQ(shown(e.events.statuses), shown((QStringList{kConnecting, kInitializing})));
        // Read while the engine is still connected, because its destructor would add QUIT to these
        // bytes.
        EXPECT_EQ(shown(server.clientBytes(++session)), shown(line));
    }
}

TEST(SessionOpeningSmtp, ConnectWhileConnectedSendsNothing)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Engine e(server.port());
    ASSERT_TRUE(e.mail.Connect());
    // A copy from before the second Connect, so that any status the second call adds shows up as a
    // difference.
    const QStringList statuses = e.events.statuses;
    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.statuses), shown(statuses));
    // Bytes sent by mistake need time to arrive. Without this pause the comparison could pass
    // before they do.
    QTest::qWait(50);
    EXPECT_EQ(shown(server.clientBytes()), shown(QByteArray("HELO example.org\r\n")));
    EXPECT_EQ(server.sessionCount(), 1);
}

TEST(SessionOpeningSmtp, RefusedConnectionIsReportedWithTheControlsDescription)
{
    // Listening for a moment has the system pick a free port. Once the listener is closed nobody
    // accepts there, so a connection to it is refused at once.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const int port = closed.serverPort();
    closed.close();
    Engine e(port);
    e.mail.setConnectRetry(3);

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(e.mail.Connect());
    // Three attempts of 1 second are allowed, so ending within 900 ms shows that a refusal is
    // final and is neither waited out nor tried again.
    EXPECT_LT(timer.elapsed(), 900);
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("Connection refused\r\n")}));
    EXPECT_TRUE(e.probe.state().abort);
}

TEST(SessionOpeningSmtp, EmptyHostWithoutMailExchangerFailsAtOnce)
{
    // Port 25 is never contacted, because the host is cleared before Connect.
    Engine e(25);
    e.mail.setSMTPHost(QString());
    EXPECT_FALSE(e.mail.Connect());
    // The failure has gone out through SendFailed and must not also stay behind as a pending
    // error.
    EXPECT_TRUE(e.mail.pendingErrors().isEmpty());
    // The tests' machine has no DNS server, so the MX query finds none.
    EXPECT_EQ(shown(e.events.statuses), shown(QStringList{QStringLiteral("Performing MX Query"),
                                            QStringLiteral("No DNS entries found, MX Query cannot contine.")}));
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("Invalid or Missing SMTP Host Name\r\n")}));
}

TEST(SessionOpeningSmtp, MissingServiceBecomesAConnectErrorStatus)
{
    ScriptedPlatform setup;
    // Taken away before the engine is built from this platform, so Connect finds nothing to wait
    // with.
    setup.platform.pump = nullptr;
    clsSendMail mail(setup.platform);
    EngineEvents events(mail);
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(mail.Connect());
    EXPECT_EQ(shown(events.statuses),
        shown(QStringList{QStringLiteral("Connect error: The engine has no clock or event pump to wait with")}));
    // This error is shown only as a status. A caller that listens to SendFailed alone would miss
    // it and has to look at what Connect returns.
    EXPECT_TRUE(events.failures.isEmpty());
    EXPECT_TRUE(mail.pendingErrors().isEmpty());
}

// One login and sender, with a line break in one of the values, and the report expected for it.
// Sent as it stands, the break would end the command early and the server would read the rest,
// such as RSET, as a command of its own.
struct LineBreakRow {
    const char* name;
    QString username;
    QString password;
    QString from;
    QString failure;
    // The POP3 check alone sends the user name and password, without AUTH LOGIN.
    bool pop3Only = false;
};

void PrintTo(const LineBreakRow& row, std::ostream* os) { *os << row.name; }

class SessionLineBreaks : public ::testing::TestWithParam<LineBreakRow> {};

TEST_P(SessionLineBreaks, AreRefusedBeforeAnythingIsSent)
{
    const LineBreakRow row = GetParam();
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    Engine e(peer.port());
    e.useLogin(row.username, row.password);
    e.mail.setFrom(row.from);
    // Switches off the SMTP login that useLogin has just switched on and keeps the user name and
    // password for POP3. Both ports then lead to the same peer, so its one connection count covers
    // either protocol.
    if (row.pop3Only) {
        e.mail.setUseAuthentication(false);
        e.mail.setUsePopAuthentication(true);
        e.mail.setPOP3Host(QStringLiteral("127.0.0.1"));
        e.probe.setPop3Port(peer.port());
    }

    EXPECT_FALSE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{row.failure + "\r\n"}));
    // A connection made by mistake gets time to be accepted and counted before the count is
    // compared with zero.
    QTest::qWait(20);
    EXPECT_EQ(peer.connectionCount(), 0);
    e.expectPasswordHidden(row.password);
}

// The rows use CR LF, a lone LF and a lone CR, since each of them has to count as a line break.
// The sender's break stands after the @, in the part that HELO or EHLO would carry.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionLineBreaks,
    ::testing::Values(
        LineBreakRow{"UserName", "alice\r\nRSET", "pw-12345", "user@example.org",
                     "The user name holds a line break and cannot be sent to the server"},
        LineBreakRow{"Password", "alice", "pw-12345\nQUIT", "user@example.org",
                     "The password holds a line break and cannot be sent to the server"},
        LineBreakRow{"SenderDomain", "alice", "pw-12345", "user@example.org\rRSET",
                     "The sender address holds a line break and cannot be sent to the server"},
        LineBreakRow{"Pop3UserName", "alice\r\nRSET", "pw-12345", "user@example.org",
                     "The user name holds a line break and cannot be sent to the server", true},
        LineBreakRow{"Pop3Password", "alice", "pw-12345\nQUIT", "user@example.org",
                     "The password holds a line break and cannot be sent to the server", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A scripted SMTP server: its greeting, and "250" to HELO/EHLO and "221" to QUIT unless the
// row says otherwise.
struct FaultRow {
    const char* name;
    // An empty list of steps sends nothing, which leaves the engine waiting until its time-out.
    ScriptedPeer::Steps greeting;
    ScriptedPeer::Steps heloReply;
    QStringList failures;
    // Asking for a login makes the engine open with EHLO in place of HELO.
    bool useAuthentication = false;
};

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class SessionPeerFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(SessionPeerFaults, EndTheSessionWithTheirExplanation)
{
    const FaultRow row = GetParam();
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(row.greeting);
    peer.setResponder([&row](const QByteArray& line) {
        // Answered, but the peer stays: the session closes it.
        if (line.startsWith("QUIT"))
            return ScriptedPeer::say("221 bye\r\n");
        // Any line but QUIT gets this reply. That is enough, because no row's session gets past
        // HELO or EHLO.
        return row.heloReply;
    });
    Engine e(peer.port());
    if (row.useAuthentication)
        e.useLogin(QStringLiteral("alice"), kPassword);
    QElapsedTimer sinceFailure;
    // The timer starts at the first report and not at Connect, so that the time-out leading to a
    // failure is not counted. The isValid check keeps a second report from starting it again and
    // hiding a slow close.
    QObject::connect(&e.mail, &clsSendMail::SendFailed, &e.events, [&] {
        if (!sinceFailure.isValid())
            sinceFailure.start();
    });

    EXPECT_FALSE(e.mail.Connect());
    // The answer to "QUIT" ends its wait, also when the failure came from a reply: far sooner
    // than the 2 seconds a silent server would cost.
    ASSERT_TRUE(sinceFailure.isValid());
    // Measures the closing alone: from the first report to the return of Connect.
    EXPECT_LT(sinceFailure.elapsed(), 1000);
    EXPECT_EQ(shown(e.events.failures), shown(row.failures));
    EXPECT_TRUE(e.probe.state().abort);
    EXPECT_EQ(e.probe.control().State(), TcpControl::Closed);
}

// A greeting that does not start with 220 is reported as received, even when it is not SMTP at
// all, as in the Garbage row. EndlessReply sends 1 MB without a line end, 16 times the limit of 64
// KB, so the reply never becomes complete and has to be cut off by its size.
INSTANTIATE_TEST_SUITE_P(
    Session, SessionPeerFaults,
    ::testing::Values(
        FaultRow{"Silence", {}, {}, {kTimeout}},
        // The refusal is reported once, not followed by a time-out that did not happen.
        FaultRow{"Non220Greeting", ScriptedPeer::say("554 5.3.2 No service here\r\n"), {},
                 {QStringLiteral("554 5.3.2 No service here\r\n\r\n")}},
        FaultRow{"Greeting421", ScriptedPeer::say("421 4.3.2 Service not available, closing channel\r\n"), {},
                 {QStringLiteral("421 4.3.2 Service not available, closing channel\r\n\r\n")}},
        FaultRow{"Garbage", ScriptedPeer::say("SSH-2.0-OpenSSH_9.2\r\n"), {},
                 {QStringLiteral("SSH-2.0-OpenSSH_9.2\r\n\r\n")}},
        FaultRow{"HeloRefused", ScriptedPeer::say("220 ready\r\n"), ScriptedPeer::say("550 5.7.1 Not welcome\r\n"),
                 {QStringLiteral("550 5.7.1 Not welcome\r\n\r\n")}},
        FaultRow{"EhloNotImplemented", ScriptedPeer::say("220 ready\r\n"),
                 ScriptedPeer::say("502 5.5.1 EHLO not implemented\r\n"),
                 {QStringLiteral("502 5.5.1 EHLO not implemented\r\n\r\n")}, true},
        // The refusal comes in the same arrival as the acceptance it follows.
        FaultRow{"HeloAcceptedThenRefused", ScriptedPeer::say("220 ready\r\n"),
                 ScriptedPeer::say("250 hello\r\n550 5.7.1 Go away\r\n"),
                 {QStringLiteral("550 5.7.1 Go away\r\n\r\n")}},
        // Reported once, as a close, not again as a missing greeting.
        FaultRow{"ClosedBeforeGreeting", ScriptedPeer::sayAndClose(""), {},
                 {QStringLiteral("The server closed the connection\r\n")}},
        // Not a time-out: the close is reported as soon as it comes.
        FaultRow{"DroppedAfterHelo", ScriptedPeer::say("220 ready\r\n"), ScriptedPeer::sayAndClose(""),
                 {QStringLiteral("The server closed the connection\r\n")}},
        FaultRow{"EndlessReply", ScriptedPeer::say("220 ready\r\n"), ScriptedPeer::say(QByteArray(1024 * 1024, 'x')),
                 {QStringLiteral("The server sent a reply of more than 64 KB; the connection was closed\r\n")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionOpeningSmtp, LoginOfferedInALaterPieceOfAReplyInPiecesIsUsed)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::inPieces("220 peer ready\r\n", 1, 1));
    int challenge = 0;
    peer.setResponder([&challenge](const QByteArray& line) {
        // The line that offers LOGIN is itself split: its beginning is a step of its own, and the
        // rest, with the line end, follows later. The engine may judge what is offered only after
        // "250 HELP", where the space instead of a hyphen marks the last line of the reply.
        if (line.startsWith("EHLO"))
            return ScriptedPeer::inPieces("250-peer\r\n250-SIZE 1000\r\n", 1, 1)
                + ScriptedPeer::Steps {{"250-AUTH LOGIN", 300}}
            + ScriptedPeer::inPieces(" XOAUTH2\r\n250 HELP\r\n", 1, 1);
        if (line.startsWith("QUIT"))
            return ScriptedPeer::sayAndClose("221 bye\r\n");
        // Lines that are neither EHLO nor QUIT come in a fixed order: AUTH LOGIN, the user name,
        // the password. The counter therefore answers the first two with 334, which asks for more,
        // and the third with 235, which accepts the login.
        switch (challenge++) {
        case 0:
            return ScriptedPeer::say("334 VXNlcm5hbWU6\r\n");
        case 1:
            return ScriptedPeer::say("334 UGFzc3dvcmQ6\r\n");
        default:
            return ScriptedPeer::say("235 2.7.0 Authentication successful\r\n");
        }
    });
    Engine e(peer.port());
    // Raises the 1 second that Engine sets, as the reply in pieces takes longer to arrive than one
    // sent whole.
    e.mail.setConnectTimeout(2);
    e.useLogin(QStringLiteral("alice"), kPassword);

    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.statuses.last()), shown(QStringLiteral("Host Login OK!")));
    EXPECT_EQ(shown(peer.received()),
        shown("EHLO example.org\r\nAUTH LOGIN\r\n" + base64(QStringLiteral("alice")) + "\r\n" + base64(kPassword)
            + "\r\n"));
    EXPECT_TRUE(e.events.failures.isEmpty());
}

// An engine set to log in to POP3 before it turns to SMTP. The peer pop3 plays the POP3 server,
// while smtpStandIn is there to show by its connection count whether the engine went on to SMTP.
class SessionPop3Check : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pop3.listen());
        ASSERT_TRUE(smtpStandIn.listen());
        e = std::make_unique<Engine>(smtpStandIn.port());
        // The login is set piece by piece because useLogin would also switch on SMTP
        // authentication. Here the user name and password serve POP3 alone, and the SMTP session
        // gets by with HELO.
        e->mail.setUsePopAuthentication(true);
        e->mail.setPOP3Host(QStringLiteral("127.0.0.1"));
        e->mail.setUsername(QStringLiteral("alice"));
        e->mail.setPassword(QStringLiteral("pop-secret"));
        e->probe.setPop3Port(pop3.port());
    }
    // For the tests that go on to the SMTP connection; the others only count the stand-in's.
    void useRealSmtpServer()
    {
        // A failed ASSERT leaves only this helper and not the test that called it, which is why
        // callers wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(smtp.start()) << smtp.error().toStdString();
        e->mail.setSMTPPort(smtp.port());
    }
    ScriptedPeer pop3;
    ScriptedPeer smtpStandIn;
    SmtpPeer smtp;
    // Declared last and so destroyed first: an engine that is still connected says QUIT while the
    // servers above exist.
    std::unique_ptr<Engine> e;
};

TEST_F(SessionPop3Check, LogsInAndOutBeforeTheSmtpConnection)
{
    ASSERT_NO_FATAL_FAILURE(useRealSmtpServer());
    ScriptedPeer::scriptPop3(pop3, false);
    EXPECT_TRUE(e->mail.Connect());
    // The order of the statuses is the point here: the POP3 login is finished before the SMTP
    // connection begins.
    EXPECT_EQ(shown(e->events.statuses),
        shown((QStringList{QStringLiteral("Connecting to POP3 Server (127.0.0.1)..."),
            QStringLiteral("POP3 Authentication Successful..."), kConnecting, kInitializing})));
    EXPECT_EQ(shown(pop3.received()), shown(QByteArray("USER alice\r\nPASS pop-secret\r\nQUIT\r\n")));
    EXPECT_EQ(smtp.sessionCount(), 1);
}

TEST_F(SessionPop3Check, ErrorReplyEndsTheSendWithIt)
{
    // With true the script refuses the login with an -ERR reply, with false it accepts it.
    ScriptedPeer::scriptPop3(pop3, true);
    EXPECT_FALSE(e->mail.Connect());
    EXPECT_EQ(shown(e->events.failures), shown(QStringList{QStringLiteral("-ERR [AUTH] Invalid login\r\n\r\n")}));
    // The session is closed with a goodbye, even though the failure ended the wait for it at once.
    EXPECT_TRUE(pop3.waitForLine("QUIT"));
    // A refused POP3 login ends the whole attempt, so no SMTP connection may follow.
    EXPECT_EQ(smtpStandIn.connectionCount(), 0);
    e->expectPasswordHidden(QStringLiteral("pop-secret"));
}

TEST_F(SessionPop3Check, SilentServerIsPassedOverWithoutTheSuccessStatus)
{
    ASSERT_NO_FATAL_FAILURE(useRealSmtpServer());
    // The POP3 peer has no script and says nothing after accepting the connection. Unlike an -ERR
    // reply, this silence does not stop the engine: Connect goes on to SMTP and succeeds, and only
    // the missing success status tells the two cases apart.
    EXPECT_TRUE(e->mail.Connect());
    EXPECT_EQ(shown(e->events.statuses),
        shown((QStringList{QStringLiteral("Connecting to POP3 Server (127.0.0.1)..."), kConnecting, kInitializing})));
    EXPECT_EQ(smtp.sessionCount(), 1);
    EXPECT_TRUE(e->events.failures.isEmpty());
}

TEST_F(SessionPop3Check, RefusedConnectionEndsTheSendWithTheControlsDescription)
{
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    // Read before the close, since a QTcpServer that is not listening gives 0 as its port.
    e->probe.setPop3Port(closed.serverPort());
    closed.close();
    e->mail.setConnectRetry(3);

    EXPECT_FALSE(e->mail.Connect());
    EXPECT_EQ(shown(e->events.failures), shown(QStringList{QStringLiteral("Connection refused\r\n")}));
    EXPECT_TRUE(e->probe.state().abort);
    // Leaves time for a stray SMTP connection to be counted.
    QTest::qWait(20);
    EXPECT_EQ(smtpStandIn.connectionCount(), 0);
}

TEST_F(SessionPop3Check, EmptyHostIsReportedAtOnce)
{
    e->mail.setPOP3Host(QString());
    EXPECT_FALSE(e->mail.Connect());
    // The status appears before the host name is checked, hence the empty parentheses.
    EXPECT_EQ(shown(e->events.statuses), shown(QStringList{QStringLiteral("Connecting to POP3 Server ()...")}));
    EXPECT_EQ(shown(e->events.failures), shown(QStringList{QStringLiteral("Invalid or Missing POP3 Host Name\r\n")}));
    QTest::qWait(20);
    EXPECT_EQ(pop3.connectionCount(), 0);
    EXPECT_EQ(smtpStandIn.connectionCount(), 0);
}

}

namespace {

// An engine on a scripted control whose time is simulated: the control answers each command
// as the test scripts it, on the next pass of events.
struct SimulatedSession {
    SimulatedSession()
    {
        // The clock and the pump must be in the platform before the engine is built from it.
        setup.platform.clock = clock;
        setup.platform.pump = pump;
        pump->onPass = [this] {
            // An action runs in the first pass at or after its time. Its entry is emptied before
            // the call, so it runs once, even if it causes another pass itself. An action must not
            // call at(), because appending to the list during this loop could move the entries it
            // refers to.
            for (auto& [seconds, action] : timed)
                if (action && clock->seconds >= seconds)
                    std::exchange(action, nullptr)();
        };
        mail = std::make_unique<clsSendMail>(setup.platform);
        probe = std::make_unique<SessionProbe>(*mail);
        control = setup.control();
        mail->setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail->setSMTPHost(QStringLiteral("mail.example.org"));
        mail->setFrom(QStringLiteral("user@example.org"));
        // Each status is kept with the simulated time at which it came, which lets a test measure
        // the time between two of them.
        QObject::connect(mail.get(), &clsSendMail::Status, mail.get(),
                         [this](const QString& text) { statuses.append({text, clock->seconds}); });
        QObject::connect(mail.get(), &clsSendMail::SendFailed, mail.get(),
                         [this](const QString& text) { failures.append(text); });
    }
    // An engine still connected says QUIT as it goes, which the script answers and the event
    // lists record: it goes first, while all it uses is still there.
    ~SimulatedSession() { mail.reset(); }
    // The zero timer runs the action from the event loop, after the current call has returned.
    // With the control as its context, the action is dropped if the control is destroyed first.
    void later(const std::function<void()>& action) { QTimer::singleShot(0, control, action); }
    // Runs the action in the first pass of a wait that ends at or after the given time.
    void at(double seconds, std::function<void()> action) { timed.append({seconds, std::move(action)}); }
    // A server that connects, greets, answers HELO or EHLO with the reply given and QUIT with 221.
    void serve(const QString& heloReply)
    {
        // The connection and the greeting come in one queued step, so the engine finds both in the
        // same pass.
        control->onConnect = [this] {
            later([this] {
                control->connectNow();
                control->deliver(QStringLiteral("220 ready\r\n"));
            });
        };
        // The reply is captured by value, as serve has returned long before it is used. A login
        // command gets no answer from this hook, which a test can use to keep the engine waiting.
        control->onSend = [this, heloReply](const QString& text) {
            if (text.startsWith(u"EHLO") || text.startsWith(u"HELO"))
                later([this, heloReply] { control->deliver(heloReply); });
            else if (text == u"QUIT\r\n")
                later([this] { control->deliver(QStringLiteral("221 bye\r\n")); });
        };
    }
    QStringList statusTexts() const
    {
        QStringList texts;
        for (const auto& entry : statuses)
            texts << entry.first;
        return texts;
    }
    // Gives the time of the first status with this text, or -1 if it never appeared. A test that
    // subtracts two results should rule out -1 first, or the difference may look like a real
    // duration.
    double secondsAt(const QString& status) const
    {
        for (const auto& [text, seconds] : statuses)
            if (text == status)
                return seconds;
        return -1;
    }

    ScriptedPlatform setup;
    // Must stand before the pump, whose initialiser uses it.
    std::shared_ptr<SimulatedClock> clock = std::make_shared<SimulatedClock>();
    std::shared_ptr<SimulatedPump> pump = std::make_shared<SimulatedPump>(clock);
    // Pairs of a clock reading in seconds and the action due then. Entries that have run stay in
    // the list with an empty action.
    QList<std::pair<double, std::function<void()>>> timed;
    std::unique_ptr<clsSendMail> mail;
    std::unique_ptr<SessionProbe> probe;
    ScriptedTcpControl* control = nullptr;
    QList<std::pair<QString, double>> statuses;
    QStringList failures;
};

TEST(SessionOpeningTimes, LoginAcceptanceIsAwaitedForConnectTimeoutThenTheSessionCloses)
{
    SimulatedSession s;
    s.mail->setConnectTimeout(7);
    s.mail->setUseAuthentication(true);
    s.mail->setUsername(QStringLiteral("alice"));
    s.mail->setPassword(QStringLiteral("pw-12345"));
    s.control->onConnect = [&] {
        s.later([&] {
            s.control->connectNow();
            s.control->deliver(QStringLiteral("220 ready\r\n"));
        });
    };
    // Counts the lines that are not EHLO, AUTH LOGIN or QUIT. The first is the user name and is
    // answered with 334. The second is the password and gets no answer, which leaves the engine
    // waiting for the acceptance.
    int answers = 0;
    s.control->onSend = [&](const QString& text) {
        if (text.startsWith(u"EHLO"))
            s.later([&] { s.control->deliver(QStringLiteral("250-mail\r\n250 AUTH LOGIN\r\n")); });
        else if (text == u"AUTH LOGIN\r\n")
            s.later([&] { s.control->deliver(QStringLiteral("334 VXNlcm5hbWU6\r\n")); });
        else if (text == u"QUIT\r\n")
            s.later([&] { s.control->deliver(QStringLiteral("221 bye\r\n")); });
        else if (++answers == 1)
            s.later([&] { s.control->deliver(QStringLiteral("334 UGFzc3dvcmQ6\r\n")); });
    };

    EXPECT_FALSE(s.mail->Connect());
    const double asked = s.secondsAt(QStringLiteral("Sending Login Authentication..."));
    const double failed = s.secondsAt(QStringLiteral("Host Login Failed!"));
    // Excludes the -1 of a status that was never shown, which would spoil the difference below.
    ASSERT_GE(asked, 0);
    // The answers to AUTH LOGIN and to the user name come within a pass or so each and fit in the
    // tolerance of 0.05. The 7 seconds are thus the wait after the password.
    EXPECT_NEAR(failed - asked, 7.0, 0.05);
    EXPECT_EQ(shown(s.statuses.last().first), shown(QStringLiteral("Closing Connection...")));
    EXPECT_TRUE(s.control->sent.endsWith(QStringLiteral("QUIT\r\n")));
    EXPECT_EQ(s.control->state, TcpControl::Closed);
    EXPECT_TRUE(s.probe->state().abort);
    // Silence ends the session as a time-out: the caller learns that it failed.
    EXPECT_EQ(shown(s.failures), shown(QStringList{"Timeout occurred: The SMTP Host did not respond to the request\r\n"}));
}

// The connection breaks after HELO or EHLO has been accepted: in the same pass as the
// acceptance, or while the engine waits for the login to be accepted.
struct LateFailureRow {
    const char* name;
    bool useAuthentication;
    // Zero breaks the connection together with the acceptance of HELO or EHLO. A positive value
    // breaks it that many seconds after the test has set up its script.
    double failAfterSeconds;
    // The default offers no login. The row that is to wait for one replaces it with a reply that
    // lists AUTH LOGIN.
    QString heloReply = QStringLiteral("250-mail\r\n250 SIZE 1000\r\n");
};

void PrintTo(const LateFailureRow& row, std::ostream* os) { *os << row.name; }

class SessionLateFailure : public ::testing::TestWithParam<LateFailureRow> {};

TEST_P(SessionLateFailure, EndsTheOpeningWithFalse)
{
    const LateFailureRow row = GetParam();
    SimulatedSession s;
    s.mail->setUseAuthentication(row.useAuthentication);
    s.serve(row.heloReply);
    const auto fail = [&] { s.control->fail(QStringLiteral("Connection reset by peer")); };
    if (row.failAfterSeconds > 0) {
        // The script leaves AUTH LOGIN unanswered, so after 2 seconds the engine is still waiting
        // for the login when the connection breaks.
        s.at(s.clock->seconds + row.failAfterSeconds, fail);
    } else {
        // The hook set by serve is kept and called first. It queues the acceptance, then the break
        // is queued behind it, so both arrive in this order in one pass. The copy is captured by
        // value because it goes out of scope before Connect runs.
        auto answer = s.control->onSend;
        s.control->onSend = [&, answer](const QString& text) {
            answer(text);
            if (text.startsWith(u"EHLO") || text.startsWith(u"HELO"))
                s.later(fail);
        };
    }

    EXPECT_FALSE(s.mail->Connect());
    // In the WithTheEhloAcceptance row the reply offers no login either, yet the report must name
    // the broken connection, and only once.
    EXPECT_EQ(shown(s.failures), shown(QStringList{QStringLiteral("Connection reset by peer\r\n")}));
    EXPECT_FALSE(s.statusTexts().contains(QStringLiteral("Login Not Supported by Host, Continuing...")));
    EXPECT_TRUE(s.probe->state().abort);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionLateFailure,
    ::testing::Values(LateFailureRow{"WithTheHeloAcceptance", false, 0},
        LateFailureRow{"WithTheEhloAcceptance", true, 0}, LateFailureRow{"WhileLoginIsAwaited", true, 2.0, QStringLiteral("250-mail\r\n250 AUTH LOGIN\r\n")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionOpeningTimes, LoginNotOfferedInTheCompleteEhloReplyFailsAtOnce)
{
    SimulatedSession s;
    s.mail->setConnectTimeout(7);
    s.mail->setUseAuthentication(true);
    // The second line has a space after 250, so the reply is complete and the missing AUTH line is
    // final. There is no reason to wait out the 7 seconds for more.
    s.serve(QStringLiteral("250-mail\r\n250 SIZE 1000\r\n"));
    double failedAt = -1;
    // The failures list keeps texts without times, so the moment is noted here.
    QObject::connect(s.mail.get(), &clsSendMail::SendFailed, s.mail.get(), [&] { failedAt = s.clock->seconds; });

    EXPECT_FALSE(s.mail->Connect());
    // The EHLO reply comes in the first pass of its wait, and with it all there is to know.
    EXPECT_NEAR(failedAt - s.secondsAt(kInitializing), 0.01, 0.005);
    EXPECT_EQ(shown(s.failures),
        shown(QStringList{QStringLiteral("The server offers no login method we support (offered: none)\r\n")}));
    EXPECT_EQ(shown(s.control->sent), shown(QStringLiteral("EHLO example.org\r\nQUIT\r\n")));
}

TEST(SessionOpeningTimes, ConnectionStillPendingIsAwaitedAttemptAfterAttemptWithoutReconnecting)
{
    // Nothing is scripted for the connect, so it neither succeeds nor fails and stays pending
    // throughout.
    SimulatedSession s;
    s.mail->setConnectRetry(3);
    s.mail->setConnectTimeout(2);
    const double start = s.clock->seconds;
    double failedAt = 0;
    QObject::connect(s.mail.get(), &clsSendMail::SendFailed, s.mail.get(), [&] { failedAt = s.clock->seconds; });

    EXPECT_FALSE(s.mail->Connect());
    // A pending connection is waited for again in each attempt. Starting it anew would throw away
    // the progress already made.
    EXPECT_EQ(s.control->connectCalls, 1);
    // Three attempts of 2 seconds, then the greeting's 2 seconds.
    EXPECT_NEAR(failedAt - start, 8.0, 0.05);
    EXPECT_EQ(shown(s.failures), shown(QStringList{kTimeout}));
}

TEST(SessionOpeningTimes, ControlInErrorIsClosedAndConnectedAgainInTheNextAttempt)
{
    SimulatedSession s;
    s.mail->setConnectRetry(3);
    s.mail->setConnectTimeout(1);
    // Only the state changes and no error is signalled, so the engine has to notice it by reading
    // the state. It then connects anew in each of the 3 attempts, unlike with a connection that is
    // merely pending.
    s.control->onConnect = [&] { s.control->state = TcpControl::Error; };

    EXPECT_FALSE(s.mail->Connect());
    EXPECT_EQ(s.control->connectCalls, 3);
    EXPECT_EQ(s.control->remoteHost, QStringLiteral("mail.example.org"));
    // No port has been set, so this is the engine's default.
    EXPECT_EQ(s.control->remotePort, 25);
    EXPECT_EQ(shown(s.failures), shown(QStringList{kTimeout}));
}

TEST(SessionOpeningSmtp, DestroyingAConnectedEngineSaysQuit)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    {
        // The inner scope destroys the engine while the server is still running and can receive
        // its QUIT.
        Engine e(server.port());
        ASSERT_TRUE(e.mail.Connect());
    }
    // QUIT directly after HELO shows that the destructor says goodbye without sending anything
    // else before it.
    EXPECT_TRUE(server.waitForClientBytes("HELO example.org\r\nQUIT\r\n"));
}

}
