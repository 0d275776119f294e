/*
 * Pins how stored text becomes a number or a flag, and when the caller's fallback is returned
 * instead.
 */
#include "engine/StoredValues.h"

#include <gtest/gtest.h>

namespace {

TEST(StoredValuesText, ReadBack)
{
    EXPECT_EQ(StoredValues::readNumber(" 25 ", 0), 25);
    EXPECT_EQ(StoredValues::readNumber("-5", 0), -5);
    EXPECT_EQ(StoredValues::readNumber("2x", 7), 7);
    EXPECT_EQ(StoredValues::readNumber("", 7), 7);
    // Too large for the result, so the fallback comes back rather than a truncated number.
    EXPECT_EQ(StoredValues::readNumber("99999999999", 7), 7);
    EXPECT_TRUE(StoredValues::readFlag("true", false));
    EXPECT_TRUE(StoredValues::readFlag(" -1", false));
    EXPECT_TRUE(StoredValues::readFlag("2", false));
    EXPECT_FALSE(StoredValues::readFlag("FALSE", true));
    EXPECT_FALSE(StoredValues::readFlag("0", true));
    EXPECT_TRUE(StoredValues::readFlag("yes?", true));
}

}
