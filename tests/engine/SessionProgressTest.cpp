/*
 * Checks how sent bytes become a whole percentage and when that percentage is announced. The
 * second test is one running sequence: the byte count and last percentage carry over, so its calls
 * cannot be reordered.
 */
#include "engine/SessionProgress.h"
#include "engine/clsSendMail.h"
#include "tests/support/ConnectedEngine.h"

#include <gtest/gtest.h>

namespace {

TEST(SessionProgress, PercentIsTheSinglePrecisionQuotientRoundedHalfToEven)
{
    struct Row {
        qint32 sent, estimate;
        int percent;
    };
    // 1/8 is exactly 12.5 and goes to the even 12, while 59/200 as a float falls just under 29.5
    // and gives 29. A zero or negative estimate yields 0.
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
    // The first argument adds to bytesSent, the second replaces bytesRemaining.
    e.control->reportProgress(59, 141);
    e.control->reportProgress(0, 141);
    e.control->reportProgress(1, 140);
    EXPECT_EQ(e.events.progress, (QList<int>{29, 30}));
    EXPECT_EQ(s.bytesSent, 60);
    EXPECT_EQ(s.bytesRemaining, 140);
    EXPECT_TRUE(s.progressSeen);

    e.control->state = TcpControl::Closed;
    // 80 of 200 is 40: stored even though no event is raised.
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

}
