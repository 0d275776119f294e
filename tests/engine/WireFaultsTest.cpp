#include "engine/clsSendMail.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"

#include <QElapsedTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

// One mail with a login through a scripted server that misbehaves at one step of the dialogue
// in one way. Whatever it does, the send ends within its time-outs, counts as accepted only when
// the server took the message, says why when it failed, and shows no control character the
// server sent.

namespace {

enum class Step { Greeting, Ehlo, Auth, Mail, Rcpt, Data, DuringData, AfterDot, Quit };
enum class Fault { Refuse4, Refuse5, Close, Reset, Silent, OneBytePieces, HugeLine, Nul, Escape };

const char* stepName(Step step)
{
    static const char* const names[] = {"Greeting", "Ehlo", "Auth", "Mail", "Rcpt", "Data", "DuringData", "AfterDot", "Quit"};
    return names[static_cast<int>(step)];
}

const char* faultName(Fault fault)
{
    static const char* const names[] = {"Refuse4", "Refuse5", "Close", "Reset", "Silent", "OneBytePieces", "HugeLine",
                                        "Nul", "Escape"};
    return names[static_cast<int>(fault)];
}

// The reply a well-behaved server gives at each step; "during the data" has none.
QByteArray goodReply(Step step)
{
    switch (step) {
    case Step::Greeting: return "220 mx.example.org ready\r\n";
    case Step::Ehlo: return "250-mx.example.org\r\n250 AUTH PLAIN\r\n";
    case Step::Auth: return "235 2.7.0 ok\r\n";
    case Step::Mail:
    case Step::Rcpt:
    case Step::AfterDot: return "250 ok\r\n";
    case Step::Data: return "354 go ahead\r\n";
    case Step::Quit: return "221 bye\r\n";
    case Step::DuringData: return {};
    }
    return {};
}

// What the server says or does instead of its reply at the faulty step.
ScriptedPeer::Steps faultySteps(Step step, Fault fault)
{
    const QByteArray good = goodReply(step);
    switch (fault) {
    case Fault::Refuse4: return ScriptedPeer::say("451 4.3.0 try later\r\n");
    case Fault::Refuse5: return ScriptedPeer::say("554 5.7.1 refused\r\n");
    case Fault::Close: return {ScriptedPeer::Step{{}, 0, true}};
    case Fault::Reset: return {ScriptedPeer::Step{{}, 0, false, true}};
    case Fault::Silent: return {ScriptedPeer::Step{{}, 0, false, false, true}};
    case Fault::OneBytePieces: return ScriptedPeer::inPieces(good, 1, 1);
    case Fault::HugeLine: return ScriptedPeer::say(good.left(4) + QByteArray(1024 * 1024, 'x') + "\r\n");
    case Fault::Nul:
        return ScriptedPeer::say(good.isEmpty() ? QByteArray("\0\0\r\n", 4) : good.left(5) + QByteArray("\0nul\0", 5) + good.mid(5));
    case Fault::Escape: return ScriptedPeer::say("550 \x1b[2J\x07" "bad\r\n");
    }
    return {};
}

// Whether the server took the message: every step before the QUIT answered as it should
// (in pieces or with a NUL inside, the reply is still the good one).
bool accepted(Step step, Fault fault)
{
    if (step == Step::Quit)
        return true;
    if (step == Step::DuringData)
        // Any text the server sends there is a reply nobody waits for and ends the send; a server
        // that stops reading never answers the final "."; pieces of no reply are nothing.
        return fault == Fault::OneBytePieces;
    return fault == Fault::OneBytePieces || fault == Fault::Nul;
}

bool holdsControl(const QString& text)
{
    const QString rest = QString(text).remove(QStringLiteral("\r\n"));
    return std::any_of(rest.begin(), rest.end(), [](QChar c) { return c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F); });
}

struct WireFault {
    Step step;
    Fault fault;
};

std::ostream& operator<<(std::ostream& out, const WireFault& row)
{
    return out << stepName(row.step) << '/' << faultName(row.fault);
}

class WireFaults : public ::testing::TestWithParam<WireFault> {};

TEST_P(WireFaults, EndWithinTheTimeoutsAndCountOnlyWhatTheServerTook)
{
    const WireFault row = GetParam();
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    auto inData = std::make_shared<bool>(false);
    auto dataSeen = std::make_shared<bool>(false);
    const auto answer = [row](Step step) {
        return step == row.step ? faultySteps(step, row.fault) : ScriptedPeer::say(goodReply(step));
    };
    peer.setGreeting(answer(Step::Greeting));
    peer.setResponder([=](const QByteArray& line) -> ScriptedPeer::Steps {
        if (*inData) {
            if (line == ".\r\n") {
                *inData = false;
                return answer(Step::AfterDot);
            }
            if (*dataSeen)
                return {};
            *dataSeen = true;
            return row.step == Step::DuringData ? faultySteps(Step::DuringData, row.fault) : ScriptedPeer::Steps{};
        }
        const QByteArray command = line.left(4).toUpper();
        if (command == "EHLO" || command == "HELO")
            return answer(Step::Ehlo);
        if (command == "AUTH")
            return answer(Step::Auth);
        if (command == "MAIL")
            return answer(Step::Mail);
        if (command == "RCPT")
            return answer(Step::Rcpt);
        if (command == "DATA") {
            const ScriptedPeer::Steps steps = answer(Step::Data);
            *inData = row.step != Step::Data || row.fault == Fault::OneBytePieces || row.fault == Fault::Nul;
            return steps;
        }
        if (command == "QUIT") {
            ScriptedPeer::Steps steps = answer(Step::Quit);
            if (row.step != Step::Quit)
                steps.last().close = true;
            return steps;
        }
        return ScriptedPeer::say("500 what?\r\n");
    });

    IsolatedPlatform setup;
    clsSendMail mail(setup.platform);
    EngineEvents events(mail);
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("127.0.0.1"));
    mail.setSMTPPort(peer.port());
    mail.setConnectTimeout(1);
    mail.setConnectRetry(1);
    mail.setMessageTimeout(1);
    mail.setUseAuthentication(true);
    mail.setUsername(QStringLiteral("utente"));
    mail.setPassword(QStringLiteral("segreta"));
    mail.setFrom(QStringLiteral("news@example.org"));
    mail.setRecipient(QStringLiteral("clienti@example.org"));
    mail.setSubject(QStringLiteral("Notizie"));
    mail.setMessage(QStringLiteral("Hello.\r\nA second line.\r\n"));

    QElapsedTimer clock;
    clock.start();
    mail.Send();
    // At most the connection, a reply's time-out and the wait for QUIT's answer, with room.
    EXPECT_LT(clock.elapsed(), 6000);

    const bool expected = accepted(row.step, row.fault);
    EXPECT_EQ(events.successes, expected ? 1 : 0) << shown(events.failures) << shown(events.statuses);
    if (expected) {
        EXPECT_TRUE(events.failures.isEmpty()) << shown(events.failures);
    } else {
        ASSERT_EQ(events.failures.size(), 1) << shown(events.statuses);
        EXPECT_FALSE(events.failures.first().trimmed().isEmpty());
    }
    for (const QString& text : events.statuses + events.failures)
        EXPECT_FALSE(holdsControl(text)) << shown(text);
    if (row.fault == Fault::Escape && !expected) {
        EXPECT_TRUE((events.failures + events.statuses).join(u'|').contains(QStringLiteral("550 \\x1b[2J\\x07bad")))
            << shown(events.failures) << shown(events.statuses);
    }
    if (row.fault == Fault::Refuse5 && !expected && row.step != Step::DuringData) {
        EXPECT_TRUE((events.failures + events.statuses).join(u'|').contains(QStringLiteral("554 5.7.1 refused")))
            << shown(events.failures) << shown(events.statuses);
    }
}

std::vector<WireFault> everyFault()
{
    std::vector<WireFault> rows;
    for (int s = 0; s <= static_cast<int>(Step::Quit); ++s)
        for (int f = 0; f <= static_cast<int>(Fault::Escape); ++f)
            rows.push_back({static_cast<Step>(s), static_cast<Fault>(f)});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Wire, WireFaults, ::testing::ValuesIn(everyFault()),
                         [](const ::testing::TestParamInfo<WireFault>& info) {
                             return std::string(stepName(info.param.step)) + '_' + faultName(info.param.fault);
                         });

}
