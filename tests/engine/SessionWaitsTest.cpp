#include "engine/clsSendMail.h"
#include "tests/support/ConnectedEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"

#include <QElapsedTimer>
#include <cmath>
#include <gtest/gtest.h>

namespace {

const QString kTimeout = QStringLiteral("Timeout occurred: The SMTP Host did not respond to the request");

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
