#include "engine/ReplyFraming.h"
#include "engine/SessionProgress.h"
#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace {

const QString kTimeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request");

QString base64Line(const QString& text) { return QString::fromLatin1(text.toLatin1().toBase64()) + "\r\n"; }

EngineServices withClock(EngineServices platform, const std::shared_ptr<SimulatedClock>& clock)
{
    if (clock) {
        platform.clock = clock;
        platform.pump = std::make_shared<SimulatedPump>(clock);
    }
    return platform;
}

// An engine on a scripted control that is already connected. With a simulated clock its waits
// take no real time, and their length is read off the clock.
struct ConnectedEngine {
    explicit ConnectedEngine(const std::shared_ptr<SimulatedClock>& clock = nullptr)
        : mail(withClock(setup.platform, clock)), probe(mail), events(mail)
    {
        control = setup.control();
        control->state = TcpControl::Connected;
        mail.setUsername(QStringLiteral("alice"));
        mail.setPassword(QStringLiteral("s3cret-pw"));
        // The server says goodbye when the session closes. The engine's destructor closes it
        // after the probe and the rest of this fixture are gone, so the answer uses only what
        // the engine itself owns.
        const bool* closing = &probe.state().closing;
        ScriptedTcpControl* peer = control;
        control->onSend = [peer, closing](const QString& text) {
            if (text == u"QUIT\r\n" && *closing)
                QTimer::singleShot(0, peer, [peer] { peer->deliver(QStringLiteral("221 bye\r\n")); });
        };
    }
    ScriptedPlatform setup;
    clsSendMail mail;
    SessionProbe probe;
    EngineEvents events;
    ScriptedTcpControl* control = nullptr;
};

struct ReplyRow {
    const char* reply;
    bool reply_;
    bool data;
    bool authLogin;
    bool loginAccepted;
    bool fails;
};

void PrintTo(const ReplyRow& row, std::ostream* os)
{
    *os << QString::fromLatin1(row.reply).toHtmlEscaped().toStdString();
}

class SessionReplyTable : public ::testing::TestWithParam<ReplyRow> { };

// Each column names the steps that take the reply: those waiting for the completion of a
// command (reply_), for the go-ahead of the data (data), for the login's acceptance
// (loginAccepted); authLogin is the EHLO step's reading of the offer. A step passes over a reply
// of the dialogue that is not its own; any other reply ends the session with its text, also when
// it comes while no step waits.
TEST_P(SessionReplyTable, SetsItsFlagOrFails)
{
    const ReplyRow row = GetParam();
    const QString reply = QString::fromLatin1(row.reply);
    const auto takenBy = [&](ReplyCodes codes, QString* taken) {
        ConnectedEngine e(std::make_shared<SimulatedClock>());
        e.probe.expectReply();
        e.control->deliver(reply);
        const bool accepted = e.probe.await(codes, 1, false, taken);
        EXPECT_EQ(e.events.failures.size(), row.fails ? 1 : 0);
        return accepted;
    };
    QString taken;
    EXPECT_EQ(takenBy(kCommandDone, &taken), row.reply_);
    EXPECT_EQ(takenBy(kDataGoAhead, nullptr), row.data);
    EXPECT_EQ(row.reply_ && OffersLogin(taken), row.authLogin);
    EXPECT_EQ(takenBy(kLoginAccepted, nullptr), row.loginAccepted);

    ConnectedEngine e;
    e.control->deliver(reply);
    auto& s = e.probe.state();
    // After a failure the server's answer to "QUIT" has come, and still nothing is waiting.
    EXPECT_TRUE(e.probe.queued().isEmpty());
    if (row.fails) {
        EXPECT_EQ(shown(e.events.failures), shown(QStringList{reply + "\r\n"}));
        EXPECT_TRUE(s.abort);
        EXPECT_EQ(e.control->state, TcpControl::Closed);
        EXPECT_TRUE(e.mail.pendingErrors().isEmpty());
    } else {
        EXPECT_TRUE(e.events.failures.isEmpty());
        EXPECT_FALSE(s.abort);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Session, SessionReplyTable,
    ::testing::Values(ReplyRow{"220 peer ready\r\n", true, false, false, false, false},
                      ReplyRow{"221 bye\r\n", true, false, false, false, false},
                      ReplyRow{"251 will forward\r\n", true, false, false, false, false},
                      ReplyRow{"250 OK\r\n", true, false, false, false, false},
                      ReplyRow{"250-peer\r\n250-AUTH LOGIN PLAIN\r\n250 HELP\r\n", true, false, true, false, false},
                      ReplyRow{"250-peer\r\n250-AUTH=LOGIN\r\n250 OK\r\n", true, false, true, false, false},
                      ReplyRow{"250-peer\r\n250-AUTH PLAIN\r\n250 OK\r\n", true, false, false, false, false},
                      ReplyRow{"250-peer\r\n250-auth login\r\n250 ok\r\n", true, false, true, false, false},
                      ReplyRow{"250-caff\u00e8\r\n250-Auth Login\r\n250 OK\r\n", true, false, true, false, false},
                      ReplyRow{"235 2.7.0 Authentication successful\r\n", false, false, false, true, false},
                      ReplyRow{"354 End data with <CR><LF>.<CR><LF>\r\n", false, true, false, false, false},
                      ReplyRow{"211 System status\r\n", false, false, false, false, false},
                      ReplyRow{"214 Help\r\n", false, false, false, false, false},
                      ReplyRow{"550 5.1.1 No such user\r\n", false, false, false, false, true},
                      ReplyRow{"500-Line one\r\n500 Line two\r\n", false, false, false, false, true},
                      ReplyRow{"Hello from nowhere\r\n", false, false, false, false, true},
                      // A reply's code is that of its last line.
                      ReplyRow{"250-AUTH LOGIN\r\n550 rejected\r\n", false, false, false, false, true},
                      ReplyRow{"550-no\r\n250 AUTH LOGIN\r\n", true, false, true, false, false}));

TEST(SessionReplies, CodeIsTheLastLinesInCapitals)
{
    EXPECT_EQ(ReplyCode(QStringLiteral("250-ok\r\n550 rejected\r\n")), QStringLiteral("550"));
    EXPECT_EQ(ReplyCode(QStringLiteral("250-ok\n250-more\n354 go\n")), QStringLiteral("354"));
    EXPECT_EQ(ReplyCode(QStringLiteral("+ok fine\r\n")), QStringLiteral("+OK"));
    EXPECT_EQ(ReplyCode(QStringLiteral("-err\r\n")), QStringLiteral("-ER"));

    // The step waiting for the completion of its command ends the session with the whole text.
    ConnectedEngine e;
    e.probe.expectReply();
    e.control->deliver(QStringLiteral("250-ok\r\n550 rejected\r\n"));
    EXPECT_FALSE(e.probe.await(kCommandDone, 1, true));
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("250-ok\r\n550 rejected\r\n\r\n")}));
}

TEST(SessionReplies, EhloOffersAreReadLineByLine)
{
    const ServerOffers offers = ReadServerOffers(QStringLiteral(
        "250-mail.example.org Hello auth starttls\r\n250-PIPELINING\r\n250-SIZE 10240000\r\n250-AUTH PLAIN login\r\n"
        "250-AUTH=LOGIN XOAUTH2\r\n250-8BITMIME\r\n250-smtputf8\r\n250 STARTTLS\r\n"));
    EXPECT_EQ(offers.authMechanisms, (QStringList{"PLAIN", "LOGIN", "XOAUTH2"}));
    EXPECT_TRUE(offers.startTls);
    EXPECT_TRUE(offers.size);
    EXPECT_EQ(offers.sizeLimit, 10240000);
    EXPECT_TRUE(offers.eightBitMime);
    EXPECT_TRUE(offers.smtpUtf8);
    EXPECT_TRUE(offers.pipelining);
    // The greeting line names nothing; SIZE without a figure sets no limit; a HELO-style reply
    // or a refusal offers nothing.
    const ServerOffers bare = ReadServerOffers(QStringLiteral("250-STARTTLS AUTH LOGIN\r\n250 SIZE\r\n"));
    EXPECT_FALSE(bare.startTls);
    EXPECT_TRUE(bare.authMechanisms.isEmpty());
    EXPECT_TRUE(bare.size);
    EXPECT_EQ(bare.sizeLimit, 0);
    EXPECT_FALSE(ReadServerOffers(QStringLiteral("250 mail.example.org\r\n")).size);
    EXPECT_TRUE(ReadServerOffers(QStringLiteral("550-x\r\n550 STARTTLS\r\n")).authMechanisms.isEmpty());
}

TEST(SessionReplies, Pop3CheckAnswersFourOkRepliesInTurnWhateverTheirCase)
{
    ConnectedEngine e;
    e.control->deliver(QStringLiteral("+OK POP3 ready\r\n"));
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("USER alice\r\n")));
    e.control->deliver(QStringLiteral("+ok\r\n"));
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("USER alice\r\nPASS s3cret-pw\r\n")));
    e.control->deliver(QStringLiteral("+Ok logged in\r\n"));
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("USER alice\r\nPASS s3cret-pw\r\nQUIT\r\n")));
    EXPECT_FALSE(e.probe.state().pop3Done);
    e.control->deliver(QStringLiteral("+OK bye\r\n"));
    EXPECT_TRUE(e.probe.state().pop3Done);
    EXPECT_EQ(e.probe.state().pop3Step, 0);
    EXPECT_TRUE(e.events.failures.isEmpty());
}

TEST(SessionReplies, Pop3ErrorEndsTheCheckWithTheReplyAndHidesAnEchoedPassword)
{
    ConnectedEngine e;
    e.probe.state().pop3Step = 2;
    e.probe.state().pop3Done = true;
    e.control->deliver(QStringLiteral("-ERR bad password s3cret-pw (czNjcmV0LXB3)\r\n"));
    EXPECT_EQ(
        shown(e.events.failures), shown(QStringList{QStringLiteral("-ERR bad password ******** (********)\r\n\r\n")}));
    EXPECT_FALSE(e.probe.state().pop3Done);
    EXPECT_EQ(e.probe.state().pop3Step, 0);
    EXPECT_TRUE(e.probe.state().abort);
}

struct HiddenRow {
    const char* name;
    QString password;
    QString reply;
    QString reported;
    QString username = {};
};

void PrintTo(const HiddenRow& row, std::ostream* os) { *os << row.name; }

class SessionHiddenPassword : public ::testing::TestWithParam<HiddenRow> {};

TEST_P(SessionHiddenPassword, IsReplacedWhereItStandsAsAWord)
{
    const HiddenRow row = GetParam();
    ConnectedEngine e;
    e.mail.setPassword(row.password);
    e.mail.setUsername(row.username);
    e.control->deliver(row.reply + "\r\n");
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{row.reported + "\r\n\r\n"}));
}

INSTANTIATE_TEST_SUITE_P(Session, SessionHiddenPassword,
    ::testing::Values(HiddenRow{"Short", "abc", "-ERR PASS abc", "-ERR PASS ********"},
        HiddenRow{"OnlyWholeWords", "abc", "-ERR abc: not abcd, xabc or abc1 (abc)",
            "-ERR ********: not abcd, xabc or abc1 (********)"},
        HiddenRow{"OneCharacter", "a", "550 a is a bad password", "550 ******** is ******** bad password"},
        HiddenRow{"EncodedShort", "abc", "535 YWJj refused", "535 ******** refused"},
        HiddenRow{"EncodedInsideAWord", "abc", "535 xYWJjx refused", "535 x********x refused"},
        // The UTF-8 forms sent by AUTH LOGIN and AUTH PLAIN.
        HiddenRow{"EncodedUtf8", QStringLiteral("pàssw€rd"), "535 cMOgc3N34oKscmQ= refused", "535 ******** refused"},
        HiddenRow{"PlainLoginResponse", QStringLiteral("pàssw€rd"), "535 AGFsaWNlAHDDoHNzd+KCrHJk refused",
            "535 ******** refused", QStringLiteral("alice")}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChallengeRow {
    const char* name;
    QStringList challenges;
    QString username;
    QString expectedAnswers;
};

class SessionLoginChallenges : public ::testing::TestWithParam<ChallengeRow> {};

TEST_P(SessionLoginChallenges, AreAnsweredOneLineEach)
{
    const ChallengeRow row = GetParam();
    ConnectedEngine e;
    e.mail.setUsername(row.username);
    // As after the engine sent "AUTH LOGIN".
    e.probe.state().loginOutstanding = true;
    for (const QString& challenge : row.challenges)
        e.control->deliver(QStringLiteral("334 ") + QString::fromLatin1(challenge.toLatin1().toBase64()) + "\r\n");
    EXPECT_EQ(shown(e.control->sent), shown(row.expectedAnswers));
    EXPECT_TRUE(e.events.failures.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Session, SessionLoginChallenges,
    ::testing::Values(
        ChallengeRow {"Named", {"Username:", "Password:"}, "alice", base64Line("alice") + base64Line("s3cret-pw")},
        ChallengeRow {
            "NamedOutOfOrder", {"Password:", "Username:"}, "alice", base64Line("s3cret-pw") + base64Line("alice")},
        ChallengeRow {"ByPosition", {QStringLiteral("User Name") + QChar(0), "Who?", "What else?"}, "alice",
            base64Line("alice") + base64Line("s3cret-pw") + "\r\n*\r\n"},
        ChallengeRow {"EmptyUserName", {"Username:"}, "", "\r\n"},
        // 60 characters encode to 80, past the encoder's line length: still one line.
        ChallengeRow {"LongUserName", {"Username:"}, QString(60, u'u'), base64Line(QString(60, u'u'))}),
    [](const auto& info) { return std::string(info.param.name); });

// A challenge is answered only while a login the engine asked for is outstanding. Any other
// "334" (one put in by someone on the way, or one after the login was accepted) ends the
// session like an unknown reply, and neither the user name nor the password goes out.
TEST(SessionReplies, ChallengeNobodyAskedForFailsTheSession)
{
    for (const QString& before : {QString(), QStringLiteral("235 accepted\r\n")}) {
        ConnectedEngine e;
        e.probe.state().loginOutstanding = !before.isEmpty();
        e.control->deliver(before + QStringLiteral("334 UGFzc3dvcmQ6\r\n"));
        EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("334 UGFzc3dvcmQ6\r\n\r\n")}))
            << shown(before);
        EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("QUIT\r\n")));
        EXPECT_TRUE(e.probe.state().abort);
    }
}

TEST(SessionReplies, ReplyInPiecesIsJudgedOnceWhenComplete)
{
    ConnectedEngine e;
    e.probe.expectReply();
    const QString reply = QStringLiteral("250-peer\r\n250-AUTH LOGIN\r\n250 HELP\r\n");
    for (const QChar c : reply) {
        EXPECT_TRUE(e.probe.queued().isEmpty());
        e.control->deliver(QString(c));
    }
    EXPECT_EQ(shown(e.probe.queued()), shown(QStringList{reply}));
    QString taken;
    EXPECT_TRUE(e.probe.await(kCommandDone, 1, false, &taken));
    EXPECT_TRUE(OffersLogin(taken));
    EXPECT_TRUE(e.events.failures.isEmpty());
}

TEST(SessionReplies, NewConnectionDropsTheRestOfAnUnfinishedReply)
{
    ConnectedEngine e;
    e.probe.expectReply();
    e.control->deliver(QStringLiteral("250-peer\r\n250-SIZE 1000\r\n250-AUTH LOG"));
    emit e.control->CloseEvent();
    e.control->connectNow();
    e.control->deliver(QStringLiteral("220 ready\r\n"));
    EXPECT_EQ(shown(e.probe.queued()), shown(QStringList{QStringLiteral("220 ready\r\n")}));
    QString taken;
    EXPECT_TRUE(e.probe.await(kCommandDone, 1, false, &taken));
    EXPECT_FALSE(OffersLogin(taken));
    EXPECT_TRUE(e.events.failures.isEmpty());
}

TEST(SessionReplies, TwoRepliesInOneArrivalAreBothJudgedAndARestWaits)
{
    ConnectedEngine e;
    e.probe.expectReply();
    e.control->deliver(QStringLiteral("250 OK\r\n354 go ahead\r\n235 o"));
    EXPECT_EQ(shown(e.probe.queued()), shown(QStringList{QStringLiteral("250 OK\r\n"), QStringLiteral("354 go ahead\r\n")}));
    e.control->deliver(QStringLiteral("k\r\n"));
    EXPECT_EQ(shown(e.probe.queued()), shown(QStringList{QStringLiteral("250 OK\r\n"), QStringLiteral("354 go ahead\r\n"),
                                             QStringLiteral("235 ok\r\n")}));
    // The step takes the first; what came with it is let go, as a reply nobody waits for.
    QString taken;
    EXPECT_TRUE(e.probe.await(kCommandDone, 1, false, &taken));
    EXPECT_EQ(shown(taken), shown(QStringLiteral("250 OK\r\n")));
    EXPECT_TRUE(e.probe.queued().isEmpty());
    EXPECT_TRUE(e.events.failures.isEmpty());
}

TEST(SessionReplies, ReplyGrowingPast64KBWithoutCompletingEndsTheSession)
{
    ConnectedEngine e;
    e.control->deliver(QString(kMaxReplyLength, u'x'));
    EXPECT_TRUE(e.events.failures.isEmpty());
    e.control->deliver(QStringLiteral("x"));
    ASSERT_EQ(e.events.failures.size(), 1);
    EXPECT_TRUE(e.events.failures[0].contains(QStringLiteral("64 KB")));
    EXPECT_TRUE(e.probe.state().abort);
    EXPECT_EQ(e.control->state, TcpControl::Closed);
}

TEST(SessionReplies, CompleteReplyOver64KBEndsTheSessionWithoutItsText)
{
    const QString hugeLine = QStringLiteral("550 ") + QString(1024 * 1024, u'x') + QStringLiteral("\r\n");
    for (const QString& reply : {hugeLine, QStringLiteral("250-") + hugeLine + QStringLiteral("250 OK\r\n")}) {
        ConnectedEngine e;
        e.probe.expectReply();
        e.control->deliver(reply);
        ASSERT_EQ(e.events.failures.size(), 1);
        EXPECT_TRUE(e.events.failures[0].contains(QStringLiteral("64 KB")));
        EXPECT_LT(e.events.failures[0].size(), 200);
        EXPECT_TRUE(e.probe.queued().isEmpty());
        EXPECT_TRUE(e.probe.state().abort);
        EXPECT_EQ(e.control->state, TcpControl::Closed);
    }
}

TEST(SessionReplies, DataIsNotReadWhileTheControlIsNotConnected)
{
    ConnectedEngine e;
    e.probe.expectReply();
    e.control->state = TcpControl::Closed;
    e.control->deliver(QStringLiteral("220 ready\r\n"));
    EXPECT_EQ(e.control->getDataCalls, 0);
    EXPECT_EQ(shown(e.control->incoming), shown(QStringLiteral("220 ready\r\n")));
    EXPECT_TRUE(e.probe.queued().isEmpty());
}

TEST(SessionReplies, SocketErrorIsReportedWithEarlierPendingErrors)
{
    ConnectedEngine e;
    e.probe.addError(QStringLiteral("Invalid Remote Port"));
    e.control->fail(QStringLiteral("Connection reset by peer"));
    EXPECT_EQ(shown(e.events.failures),
        shown(QStringList{QStringLiteral("Invalid Remote Port\r\nConnection reset by peer\r\n")}));
    EXPECT_TRUE(e.probe.state().abort);
    EXPECT_EQ(e.control->state, TcpControl::Closed);
    EXPECT_TRUE(e.mail.pendingErrors().isEmpty());
}

TEST(SessionReplies, ConnectAndCloseEventsSetAndClearTheConnectedFlag)
{
    ConnectedEngine e;
    e.control->connectNow();
    EXPECT_TRUE(e.probe.state().connected);
    emit e.control->CloseEvent();
    EXPECT_FALSE(e.probe.state().connected);
}

TEST(SessionReplies, CommandHoldingALineBreakIsNotSent)
{
    ConnectedEngine e;
    EXPECT_FALSE(e.probe.sendLine(QStringLiteral("MAIL FROM: <a@b.org>\r\nRSET")));
    EXPECT_FALSE(e.control->sent.contains(QStringLiteral("MAIL")));
    ASSERT_EQ(e.events.failures.size(), 1);
    EXPECT_TRUE(e.probe.state().abort);
}

TEST(SessionClosing, SaysQuitWaitsForTheAnswerAndCloses)
{
    ConnectedEngine e;
    e.control->onSend = [&](const QString& text) {
        if (text == u"QUIT\r\n")
            QTimer::singleShot(0, e.control, [&] { e.control->deliver(QStringLiteral("221 bye\r\n")); });
    };
    QElapsedTimer timer;
    timer.start();
    e.mail.Disconnect();
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(shown(e.events.statuses), shown(QStringList{QStringLiteral("Closing Connection...")}));
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("QUIT\r\n")));
    EXPECT_EQ(e.control->state, TcpControl::Closed);
    EXPECT_TRUE(e.events.failures.isEmpty());
}

TEST(SessionClosing, AnUnexpectedAnswerToQuitDoesNotFail)
{
    ConnectedEngine e;
    e.control->onSend = [&](const QString&) {
        QTimer::singleShot(0, e.control, [&] { e.control->deliver(QStringLiteral("500 what?\r\n")); });
    };
    e.mail.Disconnect();
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("QUIT\r\n")));
    EXPECT_TRUE(e.events.failures.isEmpty());
    EXPECT_EQ(e.control->state, TcpControl::Closed);
}

// How the server takes "QUIT", and how long the wait for its answer then lasts.
struct QuitRow {
    const char* name;
    std::function<void(ScriptedTcpControl&)> onQuit;
    double seconds;
};

void PrintTo(const QuitRow& row, std::ostream* os) { *os << row.name; }

class SessionQuitEndings : public ::testing::TestWithParam<QuitRow> {};

TEST_P(SessionQuitEndings, CloseWithoutReportingAnything)
{
    const QuitRow row = GetParam();
    auto clock = std::make_shared<SimulatedClock>();
    ConnectedEngine e(clock);
    ScriptedTcpControl* control = e.control;
    control->onSend = [control, &row](const QString& text) {
        if (text == u"QUIT\r\n" && row.onQuit)
            QTimer::singleShot(0, control, [control, &row] { row.onQuit(*control); });
    };
    const double start = clock->seconds;
    e.mail.Disconnect();
    EXPECT_NEAR(clock->seconds - start, row.seconds, 0.015);
    EXPECT_EQ(shown(e.events.statuses), shown(QStringList{QStringLiteral("Closing Connection...")}));
    EXPECT_EQ(shown(e.control->sent), shown(QStringLiteral("QUIT\r\n")));
    EXPECT_EQ(e.control->state, TcpControl::Closed);
    EXPECT_TRUE(e.events.failures.isEmpty());
    EXPECT_FALSE(e.probe.state().closing);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionQuitEndings,
    ::testing::Values(
        QuitRow{"Answered", [](ScriptedTcpControl& c) { c.deliver(QStringLiteral("221 bye\r\n")); }, 0.01},
        QuitRow{"PeerHangsUp",
            [](ScriptedTcpControl& c) {
                c.state = TcpControl::Closed;
                emit c.CloseEvent();
            },
            0.01},
        QuitRow{"SocketError", [](ScriptedTcpControl& c) { c.fail(QStringLiteral("Connection reset by peer")); }, 0.01},
        QuitRow{"Silence", nullptr, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionClosing, DisconnectOnAClosedControlSaysAndSendsNothing)
{
    ConnectedEngine e;
    e.control->state = TcpControl::Closed;
    e.mail.Disconnect();
    EXPECT_TRUE(e.events.statuses.isEmpty());
    EXPECT_TRUE(e.control->sent.isEmpty());
}

TEST(SessionProgress, PercentIsTheSinglePrecisionQuotientRoundedHalfToEven)
{
    struct Row {
        qint32 sent, estimate;
        int percent;
    };
    const Row rows[] = {{1, 8, 12},   {3, 8, 38},     {5, 8, 62},    {59, 200, 29}, {23, 40, 58}, {5, 200, 2},
                        {2, 3, 67},   {150, 100, 100}, {0, 100, 0},  {5, 0, 0},     {5, -1, 0},
                        {2147483647, 2147483647, 100}};
    for (const Row& row : rows)
        EXPECT_EQ(ProgressPercent(row.sent, row.estimate), row.percent) << row.sent << "/" << row.estimate;
}

TEST(SessionProgress, IsRaisedOnlyWhenThePercentChangesAndOnlyWhileConnected)
{
    ConnectedEngine e;
    auto& s = e.probe.state();
    s.sizeEstimate = 200;
    e.control->reportProgress(59, 141);
    e.control->reportProgress(0, 141);
    e.control->reportProgress(1, 140);
    EXPECT_EQ(e.events.progress, (QList<int>{29, 30}));
    EXPECT_EQ(s.bytesSent, 60);
    EXPECT_EQ(s.bytesRemaining, 140);
    EXPECT_TRUE(s.progressSeen);

    e.control->state = TcpControl::Closed;
    e.control->reportProgress(20, 120);
    EXPECT_EQ(e.events.progress, (QList<int>{29, 30}));
    EXPECT_EQ(e.mail.lastPercentage(), 40);

    // The next message reaching the same percentage raises nothing for it.
    e.control->state = TcpControl::Connected;
    s.bytesSent = 0;
    s.sizeEstimate = 100;
    e.control->reportProgress(40, 60);
    EXPECT_EQ(e.events.progress, (QList<int>{29, 30}));

    // With no estimate the percentage is 0, raised once because the last one was not.
    s.sizeEstimate = 0;
    e.control->reportProgress(10, 50);
    e.control->reportProgress(10, 40);
    EXPECT_EQ(e.events.progress, (QList<int>{29, 30, 0}));
}

// A seconds-since-midnight clock that moves on by a fixed step at every reading and wraps at
// midnight; from one reading on it may stand a given number of seconds back, as when summer
// time ends or the clock is set. Steps are exact in binary.
class SteppingClock : public Clock {
public:
    SteppingClock(double start, double step, int backAtReading, double backSeconds)
        : m_start(start), m_step(step), m_backAt(backAtReading), m_back(backSeconds)
    {
    }
    double secondsSinceMidnight() const override
    {
        double now = m_start + m_step * m_readings;
        if (m_backAt >= 0 && m_readings >= m_backAt)
            now -= m_back;
        ++m_readings;
        return std::fmod(now + 86400.0, 86400.0);
    }
    QDateTime now() const override { return {}; }
    int zoneBiasMinutes() const override { return 0; }

private:
    double m_start, m_step;
    int m_backAt;
    double m_back;
    mutable qint64 m_readings = 0;
};

// Counts the passes of a wait; ends a runaway wait by setting its flag.
class CountingPump : public EventPump {
public:
    void processOnce() override {}
    void waitForEvents(int) override
    {
        if (++passes > 100000 && runawayFlag)
            *runawayFlag = true;
    }
    int passes = 0;
    bool* runawayFlag = nullptr;
};

struct ClockRow {
    const char* name;
    double start;
    int timeout;
    double step;
    int backAtReading;
    double backSeconds;
    // The clock is read once at the start and once per pass.
    int passes;
};

void PrintTo(const ClockRow& row, std::ostream* os) { *os << row.name; }

class SessionWaitClock : public ::testing::TestWithParam<ClockRow> {};

TEST_P(SessionWaitClock, WaitLastsItsTimeoutOnTheClock)
{
    const ClockRow row = GetParam();
    ScriptedPlatform setup;
    setup.platform.clock = std::make_shared<SteppingClock>(row.start, row.step, row.backAtReading, row.backSeconds);
    auto pump = std::make_shared<CountingPump>();
    setup.platform.pump = pump;
    clsSendMail mail(setup.platform);
    SessionProbe probe(mail);
    bool flag = false;
    pump->runawayFlag = &flag;
    EXPECT_FALSE(probe.wait(flag, row.timeout, false));
    EXPECT_EQ(pump->passes, row.passes);
}

INSTANTIATE_TEST_SUITE_P(Session, SessionWaitClock,
    ::testing::Values(ClockRow{"FarFromMidnight", 100.0, 1, 0.125, -1, 0, 7},
        ClockRow{"HalfASecondBeforeMidnight", 86399.5, 1, 0.125, -1, 0, 7},
        ClockRow{"AnEighthBeforeMidnight", 86399.875, 1, 0.125, -1, 0, 7},
        ClockRow{"TwoSecondsAcrossMidnight", 86399.0, 2, 0.125, -1, 0, 15},
        ClockRow{"HalfADayAcrossMidnight", 50000.0, 43200, 64.0, -1, 0, 674},
        ClockRow{"HalfADayEndingJustAfterMidnight", 43300.0, 43200, 64.0, -1, 0, 674},
        // A step back counts as no time: the wait is longer by the one pass that saw it.
        ClockRow{"SummerTimeEnds", 10799.0, 2, 0.125, 4, 3600.0, 16},
        ClockRow{"ClockSetBackHalfASecond", 1000.0, 1, 0.125, 2, 0.5, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionWaits, TimeoutBelowOneFailsAtOnceEvenWithTheFlagSet)
{
    ConnectedEngine e;
    bool flag = true;
    EXPECT_FALSE(e.probe.wait(flag, 0, false));
    EXPECT_FALSE(e.probe.wait(flag, 0, true));
    EXPECT_FALSE(e.probe.wait(flag, -5, true));
    EXPECT_TRUE(e.events.failures.isEmpty());
    EXPECT_TRUE(e.probe.wait(flag, 1, true));

    // So does the wait for a reply with one already handed over, which it then leaves there.
    e.probe.expectReply();
    e.control->deliver(QStringLiteral("250 OK\r\n"));
    QString reply;
    EXPECT_FALSE(e.probe.waitForReply(reply, 0, true));
    EXPECT_TRUE(reply.isEmpty());
    EXPECT_TRUE(e.events.failures.isEmpty());
    EXPECT_TRUE(e.probe.waitForReply(reply, 1, true));
    EXPECT_EQ(shown(reply), shown(QStringLiteral("250 OK\r\n")));
}

TEST(SessionWaits, RunningOutWithTheSwitchSetReportsTheTimeout)
{
    auto clock = std::make_shared<SimulatedClock>();
    ConnectedEngine e(clock);
    e.control->state = TcpControl::Closed;
    bool flag = false;
    const double start = clock->seconds;
    EXPECT_FALSE(e.probe.wait(flag, 3, true));
    EXPECT_NEAR(clock->seconds - start, 3.0, 0.02);
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{kTimeout + "\r\n"}));
    EXPECT_TRUE(e.probe.state().abort);
}

TEST(SessionWaits, AbortFlagEndsAWaitAtItsNextPass)
{
    ConnectedEngine e;
    e.probe.state().abort = true;
    bool flag = false;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(e.probe.wait(flag, 2, true));
    EXPECT_LT(timer.elapsed(), 500);
    EXPECT_TRUE(e.events.failures.isEmpty());
}

}
