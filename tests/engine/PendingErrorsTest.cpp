/*
 * Checks that pending errors behave as an ordered set: adding one again in other capitals keeps
 * the first spelling and place, and removing an absent one changes nothing.
 */
#include "engine/PendingErrors.h"

#include <gtest/gtest.h>

namespace {

TEST(PendingErrorsCollection, KeysIgnoreCaseAndKeepTheFirstPosition)
{
    PendingErrors errors;
    errors.add("Invalid Remote Port");
    errors.add("Second");
    errors.add("INVALID REMOTE PORT");
    EXPECT_EQ(errors.messages(), (QStringList{"Invalid Remote Port", "Second"}));
    EXPECT_EQ(errors.explanation(), "Invalid Remote Port\r\nSecond\r\n");
    errors.remove("second");
    errors.remove("not there");
    EXPECT_EQ(errors.messages(), QStringList{"Invalid Remote Port"});
}

}
