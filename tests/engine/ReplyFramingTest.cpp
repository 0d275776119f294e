/*
 * Feeds server text to a connected engine and checks how it is cut into whole replies and what
 * becomes of each. A waiting step finds complete replies queued and takes one with await(); with
 * nobody waiting, ordinary replies are let go. Login challenges and the POP3 check are answered on
 * arrival, without a step. A refusal, an unknown line or an oversized reply ends the session with
 * one failure report and the abort flag set. The order is expectReply(), deliver(), await(), since
 * a reply that comes before expectReply() is not queued.
 */
#include "engine/ReplyFraming.h"
#include "engine/clsSendMail.h"
#include "tests/support/ConnectedEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

// The answer line expected on the wire: "alice" gives "YWxpY2U=" and CR LF. QByteArray's encoder
// adds no line breaks of its own. It suits Latin-1 text only.
QString base64Line(const QString& text) { return QString::fromLatin1(text.toLatin1().toBase64()) + "\r\n"; }


struct ReplyRow {
    const char* reply;
    bool reply_;
    bool data;
    bool authLogin;
    bool loginAccepted;
    // Whether the reply ends the session; it holds both with a step waiting and with none.
    bool fails;
};

// The suite has no name generator, so this text is what tells the rows apart in the output.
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
    // Asks one kind of step about the reply, on an engine of its own, as a reply can be taken once
    // and a failure ends the session. await() returns false both for a reply passed over and for
    // one that ends the session; the failure count tells them apart: 211 gives 0, 550 gives 1.
    const auto takenBy = [&](ReplyCodes codes, QString* taken) {
        ConnectedEngine e(std::make_shared<SimulatedClock>());
        e.probe.expectReply();
        e.control->deliver(reply);
        const bool accepted = e.probe.await(codes, 1, false, taken);
        EXPECT_EQ(e.events.failures.size(), row.fails ? 1 : 0);
        return accepted;
    };
    QString taken;
    // Has to run first, as it fills taken for the OffersLogin() check below. A reply this step
    // does not take must have authLogin false in its row.
    EXPECT_EQ(takenBy(kCommandDone, &taken), row.reply_);
    EXPECT_EQ(takenBy(kDataGoAhead, nullptr), row.data);
    EXPECT_EQ(row.reply_ && OffersLogin(taken), row.authLogin);
    EXPECT_EQ(takenBy(kLoginAccepted, nullptr), row.loginAccepted);

    // Now the same reply with no step waiting: it is not queued, and it fails the session in the
    // same rows as before.
    ConnectedEngine e;
    e.control->deliver(reply);
    auto& s = e.probe.state();
    // After a failure the server's answer to "QUIT" has come, and still nothing is waiting.
    EXPECT_TRUE(e.probe.queued().isEmpty());
    if (row.fails) {
        // Each reported error is closed by a CR LF of its own, hence a second one after the
        // reply's.
        EXPECT_EQ(shown(e.events.failures), shown(QStringList{reply + "\r\n"}));
        EXPECT_TRUE(s.abort);
        EXPECT_EQ(e.control->state, TcpControl::Closed);
        EXPECT_TRUE(e.mail.pendingErrors().isEmpty());
    } else {
        EXPECT_TRUE(e.events.failures.isEmpty());
        EXPECT_FALSE(s.abort);
    }
}

// 235 and 354 are each taken by their own step alone, while 211 and 214 are taken by none and
// still do not end the session. LOGIN counts as offered after "AUTH " and "AUTH=" alike, in
// capitals or not. In the last two rows the codes differ between lines: "250-" then "550 " fails,
// "550-" then "250 " is taken as a success.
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
    // Three characters in capitals, so POP3's "+ok" and "-err" compare as "+OK" and "-ER".
    EXPECT_EQ(ReplyCode(QStringLiteral("+ok fine\r\n")), QStringLiteral("+OK"));
    EXPECT_EQ(ReplyCode(QStringLiteral("-err\r\n")), QStringLiteral("-ER"));
    // The final line is the empty one: no code, and surely no 250.
    EXPECT_EQ(ReplyCode(QStringLiteral("250-ok\r\n\r\n")), QString());
    EXPECT_EQ(ReplyCode(QStringLiteral("250-ok\n\r\n")), QString());

    // The step waiting for the completion of its command ends the session with the whole text.
    ConnectedEngine e;
    e.probe.expectReply();
    e.control->deliver(QStringLiteral("250-ok\r\n550 rejected\r\n"));
    EXPECT_FALSE(e.probe.await(kCommandDone, 1, true));
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("250-ok\r\n550 rejected\r\n\r\n")}));
}

TEST(SessionReplies, EhloOffersAreReadLineByLine)
{
    // The words after the host name on the first line do not count. The mechanisms of the two AUTH
    // lines are merged in the order first seen, in capitals, with LOGIN listed once.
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
    // sent collects the commands one after the other, so each comparison repeats the earlier ones.
    // No step waits here: the next command goes out as the reply arrives.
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
    // Puts the session midway in the check by hand; pop3Done is set so that its clearing by the
    // error shows.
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
    // Set before the reply arrives, as the report is made, and the password masked in it, during
    // deliver().
    e.mail.setPassword(row.password);
    e.mail.setUsername(row.username);
    e.control->deliver(row.reply + "\r\n");
    EXPECT_EQ(shown(e.events.failures), shown(QStringList{row.reported + "\r\n\r\n"}));
}

// The plain password is masked only as a whole word: "abc" goes before ":" and inside brackets but
// stays in "abcd". Its encoded form is masked also inside a longer word. Words are judged before
// control characters are escaped: in "bad\rabc" the CR bounds the password, while after escaping
// the "d" of "\x0d" would touch it and "abc" would stay. One literal is split before "bad" because
// \x07 would take those letters as further hex digits.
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
            "535 ******** refused", QStringLiteral("alice")},
        // Control characters of the server's text show as escapes, never reach a terminal.
        HiddenRow{"ControlsShownAsEscapes", "abc", "550 \x1b[2J\x07" "bad\rabc\x7f", "550 \\x1b[2J\\x07bad\\x0d********\\x7f"},
        HiddenRow{"C1AndNulShownAsEscapes", "abc", QStringLiteral("550 \u009b31m\u0000!"), "550 \\x9b31m\\x00!"}),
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
    // Each challenge is delivered as the server would send it: "334 ", the text in Base64, CR LF.
    for (const QString& challenge : row.challenges)
        e.control->deliver(QStringLiteral("334 ") + QString::fromLatin1(challenge.toLatin1().toBase64()) + "\r\n");
    EXPECT_EQ(shown(e.control->sent), shown(row.expectedAnswers));
    EXPECT_TRUE(e.events.failures.isEmpty());
}

// A prompt known by its text gets the matching answer, even when the password is asked for first.
// One that is not known goes by position: "Who?" comes second and gets the password. An empty user
// name still gets its line, a bare CR LF.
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
    // In the first round no login was asked for. In the second one was outstanding, but the 235
    // delivered ahead of the challenge in the same arrival ends it, so the challenge is refused
    // just the same.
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
    // The check precedes the delivery, so the queue must be empty until the last LF is in. "250-"
    // lines announce more to come; the "250 HELP" line ends the reply, but not before its own line
    // end.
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
    // Stops in the middle of a line. Were it kept, "220 ready" would be glued to it, and the queue
    // would hold one reply beginning with the old EHLO lines.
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
    // Two whole replies and the beginning of a third. "235 o" stays out of the queue until "k" and
    // the line end complete it, while the first two keep their places.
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
    // Exactly the limit, and no line end: still allowed. One character more ends the session,
    // without waiting for the line to finish.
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
    // 1048576 characters stand between the code and the line end, so the reply is complete yet far
    // over the limit. The second variant ends in "250 OK", which shows that a success code does
    // not save an oversized reply.
    const QString hugeLine = QStringLiteral("550 ") + QString(1024 * 1024, u'x') + QStringLiteral("\r\n");
    for (const QString& reply : {hugeLine, QStringLiteral("250-") + hugeLine + QStringLiteral("250 OK\r\n")}) {
        ConnectedEngine e;
        e.probe.expectReply();
        e.control->deliver(reply);
        ASSERT_EQ(e.events.failures.size(), 1);
        EXPECT_TRUE(e.events.failures[0].contains(QStringLiteral("64 KB")));
        // A report this short cannot hold the server's line.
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
    // Set before the delivery, so the arrival finds the control closed; the text must stay in its
    // buffer, unread.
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
    // One report holds both messages, the earlier first, each ended by CR LF, and the pending list
    // is empty afterwards.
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
    // With the line break inside, the server would read two commands, MAIL and RSET. The whole
    // line is refused, not cut at the break.
    EXPECT_FALSE(e.probe.sendLine(QStringLiteral("MAIL FROM: <a@b.org>\r\nRSET")));
    // Searched for MAIL rather than compared with nothing, since ending the session may itself
    // send QUIT.
    EXPECT_FALSE(e.control->sent.contains(QStringLiteral("MAIL")));
    ASSERT_EQ(e.events.failures.size(), 1);
    EXPECT_TRUE(e.probe.state().abort);
}

}
