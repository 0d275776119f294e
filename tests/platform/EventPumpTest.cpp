/*
 * Checks that the pump's waits run due events and return in time.
 */
#include "platform/EventPump.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(QtEventPumpTest, WaitEndsWhenAnEventHasBeenHandledOrItsTimeHasPassed)
{
    QtEventPump pump;
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    QElapsedTimer timer;
    timer.start();
    // The timer is already due, so the wait must end long before its limit.
    pump.waitForEvents(5000);
    EXPECT_TRUE(ran);
    EXPECT_LT(timer.elapsed(), 4000);

    // With nothing to do, each pass still ends.
    for (int i = 0; i < 3; ++i)
        pump.waitForEvents(10);
    pump.processOnce();
}

}
