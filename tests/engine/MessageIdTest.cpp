/*
 * Checks how message identifiers are put together from a time, random characters and a host name,
 * with a lookup function that counts its calls. Two identifiers made for the same instant and
 * address must differ before the "@" and agree after it.
 */
#include "engine/MessageId.h"
#include "netutil/HostUtils.h"
#include "tests/support/QtPrinters.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <gtest/gtest.h>

namespace {

TEST(MessageHeaders, HostOfMessageIdIsLookedUpOncePerLocalAddress)
{
    int lookUps = 0;
    MessageIdMaker ids([&lookUps](const QString& address) {
        ++lookUps;
        return HostNameFromAddress(address);
    });
    const QDateTime utc(QDate(2025, 1, 15), QTime(8, 7, 3, 250), QTimeZone::utc());
    const QString first = ids.make(utc, "127.0.0.1", "smtp.example.org", "news@example.org");
    const QString second = ids.make(utc, "127.0.0.1", "smtp.example.org", "news@example.org");
    EXPECT_EQ(ids.cachedHosts(), 1);
    EXPECT_EQ(lookUps, 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.section(u'@', 1), second.section(u'@', 1));
    EXPECT_FALSE(first.endsWith(u'@'));
    // With the instant 2025-01-15 08:07:03.250 UTC the identifier has to open with
    // 20250115080703250, year down to milliseconds without separators.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^20250115080703250\\.[A-Za-z0-8]{20}@[^@<> ]+$")).match(first).hasMatch())
        << shown(first);

    // Nothing found for the address: the server's name stands in.
    MessageIdMaker unnamed([](const QString&) { return QString(); });
    EXPECT_TRUE(unnamed.make(utc, "192.0.2.1", "smtp.example.org", "news@example.org").endsWith("@smtp.example.org"));
}

}
