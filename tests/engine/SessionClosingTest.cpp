/*
 * Checks what Disconnect does with a connected engine: it shows the closing status, sends QUIT,
 * waits for an answer and leaves the control closed without reporting a failure. The tests script
 * the control's onSend hook, which queues the reply on the event loop instead of delivering it
 * inside the send. The parameterised test passes in a simulated clock, so the length of the wait
 * can be measured exactly.
 */
#include "engine/clsSendMail.h"
#include "tests/support/ConnectedEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SimulatedTime.h"

#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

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
    // A silent server costs 2 seconds, so ending within 1 shows that the answer itself ended the
    // wait.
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
    // Declared before the engine because the onSend hook and its timer hold it by reference.
    const QuitRow row = GetParam();
    auto clock = std::make_shared<SimulatedClock>();
    ConnectedEngine e(clock);
    ScriptedTcpControl* control = e.control;
    control->onSend = [control, &row](const QString& text) {
        // A row without onQuit queues nothing, so the wait runs to its limit.
        if (text == u"QUIT\r\n" && row.onQuit)
            QTimer::singleShot(0, control, [control, &row] { row.onQuit(*control); });
    };
    const double start = clock->seconds;
    e.mail.Disconnect();
    // The tolerance accepts 0 to 0.025 seconds for the quick rows and 1.985 to 2.015 for silence,
    // so neither can pass for the other.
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
                // The state changes before the signal, so a handler that reads it already finds
                // the control closed.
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
    // Set without a CloseEvent, so only the control's state can tell Disconnect that there is
    // nothing to close.
    e.control->state = TcpControl::Closed;
    e.mail.Disconnect();
    EXPECT_TRUE(e.events.statuses.isEmpty());
    EXPECT_TRUE(e.control->sent.isEmpty());
}

}
