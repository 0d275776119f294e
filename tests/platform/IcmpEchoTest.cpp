/*
 * Sends ICMP echoes to loopback addresses, which must return the data unchanged, and to a reserved
 * address, which must fail with an empty reply.
 */
#include "platform/IcmpEcho.h"

#include "tests/support/Addresses.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(IcmpEcho, LoopbackEchoesTheData)
{
    if (!IcmpEcho::available())
        GTEST_SKIP() << "no ICMP socket: net.ipv4.ping_group_range excludes this group and there is no CAP_NET_RAW";
    // The length is given outright: 13 characters of text and three bytes outside printable ASCII.
    const QByteArray data("Vandoro echo \x01\x7f\xff", 16);
    for (const unsigned char last : { 1, 2 }) {
        const IcmpEchoReply reply = IcmpEcho::send(addressOf(127, 0, 0, last), data, 255);
        EXPECT_EQ(reply.status, IcmpEcho::Success);
        EXPECT_EQ(reply.address, addressOf(127, 0, 0, last));
        EXPECT_EQ(reply.dataSize, 16);
        EXPECT_EQ(reply.data, data);
        EXPECT_LT(reply.roundTripTime, 255u);
    }
}

TEST(IcmpEcho, ReservedAddressIsRefusedWithoutSending)
{
    const IcmpEchoReply reply = IcmpEcho::send(addressOf(240, 1, 2, 3), QByteArray(32, 'x'), 255);
    EXPECT_EQ(reply.status, IcmpEcho::GeneralFailure);
    EXPECT_EQ(reply.address, 0u);
    EXPECT_EQ(reply.roundTripTime, 0u);
    EXPECT_EQ(reply.dataSize, 0);
    EXPECT_TRUE(reply.data.isEmpty());
}

}
