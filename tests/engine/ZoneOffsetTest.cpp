/*
 * Checks that a bias in minutes turns into a signed zone text, and that a mail object keeps the
 * text worked out when it was built.
 */
#include "engine/ZoneOffset.h"
#include "engine/clsSendMail.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>
#include <memory>
#include <utility>

namespace {

TEST(ZoneOffset, FromTheBias)
{
    // The sign is the reverse of the bias: -765 is 12 hours 45 minutes and gives +1245.
    const std::pair<int, const char*> cases[] = {
        {-60, "+0100"}, {300, "-0500"}, {210, "-0330"}, {-330, "+0530"},
        {-765, "+1245"}, {0, "+0000"},  {30, "-0030"},
    };
    for (const auto& [bias, text] : cases)
        EXPECT_EQ(ZoneOffsetText(bias), text) << bias;
}

TEST(ZoneOffset, ComputedOnceAtConstruction)
{
    TestPlatform tp;
    auto clock = std::make_shared<FixedClock>();
    clock->bias = -120;
    tp.platform.clock = clock;
    clsSendMail mail(tp.platform);
    clock->bias = -60;
    EXPECT_EQ(mail.zoneOffset(), "+0200");
}

}
