/*
 * Tests the conversion between dotted text and 32-bit addresses, name look-ups in both directions,
 * and a ping whose echo service is passed in as a function. Addresses are compared byte by byte in
 * memory order. The look-ups use the real resolver, while the ping tests hand PingDotted a fake
 * that records the request and makes up the reply.
 */
#include "netutil/HostUtils.h"

#include "tests/support/Addresses.h"

#include <gtest/gtest.h>

#include <QFile>

#include <array>
#include <cstring>

namespace {

// Copies the bytes as they lie in memory, so the expected values read the same whatever the byte
// order of the machine.
std::array<unsigned char, 4> bytesOf(std::uint32_t address)
{
    std::array<unsigned char, 4> bytes {};
    std::memcpy(bytes.data(), &address, bytes.size());
    return bytes;
}

TEST(AddressFromDotted, PiecesBecomeBytesInMemoryOrder)
{
    struct Case {
        const char* text;
        std::array<unsigned char, 4> bytes;
    };
    // Text without exactly four pieces gives 0. Otherwise each piece is read as a decimal number
    // and keeps its low byte: 1000 is 3 * 256 + 232 and gives 232, and -1 gives 255. Reading stops
    // at the first character that does not fit, so "7x" is 7, and an empty or unreadable piece is
    // 0.
    const Case cases[] = {
        { "1.2.3.4", { 1, 2, 3, 4 } },
        { "192.168.1.10", { 192, 168, 1, 10 } },
        { "1.2.3", { 0, 0, 0, 0 } },
        { "1.2.3.4.5", { 0, 0, 0, 0 } },
        { "", { 0, 0, 0, 0 } },
        { "256.1.1.1", { 0, 1, 1, 1 } },
        { "1000.1.1.1", { 232, 1, 1, 1 } },
        { "-1.2.3.4", { 255, 2, 3, 4 } },
        { "010. 20.30 .40", { 10, 20, 30, 40 } },
        { "a.2.3.4", { 0, 2, 3, 4 } },
        { "7x.2..4", { 7, 2, 0, 4 } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(bytesOf(AddressFromDotted(QString::fromLatin1(c.text))), c.bytes) << c.text;
}

TEST(DottedFromAddress, BytesInMemoryOrder)
{
    EXPECT_EQ(DottedFromAddress(addressOf(192, 168, 1, 10)), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(DottedFromAddress(0), QStringLiteral("0.0.0.0"));
}

bool listedInHostsFile(const QString& name)
{
    QFile hosts(QStringLiteral("/etc/hosts"));
    if (!hosts.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : hosts.readAll().split('\n')) {
        // Drops what follows a "#" and squeezes runs of blanks and tabs to one blank. Field 0 is
        // the address, so names start at 1, and an empty line has no field to compare.
        const QList<QByteArray> fields = line.split('#').constFirst().simplified().split(' ');
        for (qsizetype i = 1; i < fields.size(); ++i)
            if (QString::fromLatin1(fields.at(i)).compare(name, Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

TEST(GetIPAddress, LooksUpNamesAndTheLocalMachine)
{
    EXPECT_EQ(GetIPAddress(QStringLiteral("localhost")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(GetIPAddress(QStringLiteral("  localhost ")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(GetIPAddress(QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
    // A number the address check refuses still resolves as a name does.
    EXPECT_EQ(GetIPAddress(QStringLiteral("240.1.2.3")), QStringLiteral("240.1.2.3"));

    // The invalid top-level domain is reserved and never resolves, so a failed look-up has to come
    // back as an empty string.
    for (const char* unknown : { "no-such-host.invalid", "NO-SUCH-HOST.INVALID.", "invalid" })
        EXPECT_EQ(GetIPAddress(QString::fromLatin1(unknown)), QString()) << unknown;

    const QString host = GetIPHost();
    ASSERT_FALSE(host.isEmpty());
    // Only a name the hosts file answers keeps the look-up on this machine.
    if (!listedInHostsFile(host))
        GTEST_SKIP() << "this machine's host name " << host.toStdString() << " is not in /etc/hosts";
    const QString local = GetIPAddress(host);
    if (local.isEmpty())
        GTEST_SKIP() << "this machine's host name " << host.toStdString() << " does not resolve";
    EXPECT_EQ(GetIPAddress(), local);
    EXPECT_EQ(GetIPAddress(QString()), local);
    EXPECT_EQ(GetIPAddress(QStringLiteral("   ")), local) << "blanks alone name the local machine";
}

TEST(HostNameFromAddress, ReverseLookUpOfDottedAddressesOnly)
{
    EXPECT_EQ(HostNameFromAddress(QStringLiteral("not an address")), QString());
    EXPECT_EQ(HostNameFromAddress(QString()), QString());
    const QString name = HostNameFromAddress(QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(name.isEmpty());
    EXPECT_EQ(name, name.trimmed());
}

// Stands in for the ICMP service: records the request and answers as the test says.
struct FakeEcho {
    std::uint32_t target = 0;
    QByteArray sent;
    int timeoutMs = -1;
    std::function<IcmpEchoReply(std::uint32_t, const QByteArray&)> answer;

    // The returned function holds a pointer to this object, so the fake must outlive it. The
    // answer has to be set first, since calling an empty std::function throws.
    EchoRequest request()
    {
        return [this](std::uint32_t address, const QByteArray& data, int timeout) {
            target = address;
            sent = data;
            timeoutMs = timeout;
            return answer(address, data);
        };
    }
};

// Builds a successful reply that carries the data back. Callers change single fields or bytes to
// get the other cases.
IcmpEchoReply echoed(std::uint32_t from, const QByteArray& data)
{
    IcmpEchoReply reply;
    reply.status = IcmpEcho::Success;
    reply.address = from;
    reply.roundTripTime = 3;
    reply.dataSize = static_cast<std::uint16_t>(data.size());
    reply.data = data;
    return reply;
}

QByteArray swapCase(QByteArray data)
{
    for (char& c : data) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return data;
}

TEST(PingDotted, SendsThirtyTwoNonZeroBytesWithin255Milliseconds)
{
    FakeEcho echo;
    echo.answer = [](std::uint32_t to, const QByteArray& data) { return echoed(to, data); };
    // Starts with unrelated text so that the check below proves the call replaces it.
    QString address = QStringLiteral("anything");
    QString roundTrip;
    QString size;
    bool match = false;

    EXPECT_TRUE(PingDotted(QStringLiteral("10.1.2.3"), address, roundTrip, size, match, echo.request()));
    EXPECT_EQ(echo.target, addressOf(10, 1, 2, 3));
    EXPECT_EQ(echo.timeoutMs, 255);
    ASSERT_EQ(echo.sent.size(), 32);
    EXPECT_FALSE(echo.sent.contains('\0'));
    EXPECT_EQ(address, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(roundTrip, QStringLiteral("3"));
    EXPECT_EQ(size, QStringLiteral("32 bytes"));
    EXPECT_TRUE(match);
}

TEST(PingDotted, ReadsTheReplyRecord)
{
    struct Case {
        const char* what;
        std::function<IcmpEchoReply(std::uint32_t, const QByteArray&)> answer;
        bool result;
        const char* address;
        const char* size;
        // Two expectations for one row because the match flag is passed in and may be left as it
        // was: false and true then mean an untouched flag, while equal values mean that the call
        // set it.
        bool matchFromFalse;
        bool matchFromTrue;
    };
    const std::uint32_t other = addressOf(10, 9, 9, 9);
    // The result, the address and the match are settled separately. A reply from another host, or
    // one with a failed status, makes the result false but still fills in the address and compares
    // the data. The comparison ignores letter case. If the reply data is empty or starts with a
    // zero byte, the flag keeps its earlier value.
    const Case cases[] = {
        { "letter case differs", [](auto to, const QByteArray& d) { return echoed(to, swapCase(d)); }, true,
          "10.1.2.3", "32 bytes", true, true },
        { "one byte differs",
          [](auto to, QByteArray d) {
              // Chooses between two values so that the last byte is sure to differ from what was
              // sent.
              d[31] = static_cast<char>(d[31] == '\x01' ? '\x02' : '\x01');
              return echoed(to, d);
          },
          true, "10.1.2.3", "32 bytes", false, false },
        { "zero byte inside the data",
          [](auto to, QByteArray d) {
              d[10] = '\0';
              return echoed(to, d);
          },
          true, "10.1.2.3", "32 bytes", false, false },
        { "zero byte first: match untouched",
          [](auto to, QByteArray d) {
              d[0] = '\0';
              return echoed(to, d);
          },
          true, "10.1.2.3", "32 bytes", false, true },
        { "reply from another host", [other](auto, const QByteArray& d) { return echoed(other, d); }, false,
          "10.9.9.9", "32 bytes", true, true },
        { "failed reply with data",
          [](auto to, const QByteArray& d) {
              IcmpEchoReply r = echoed(to, d);
              r.status = 11003;
              return r;
          },
          false, "10.1.2.3", "32 bytes", true, true },
        { "no reply: zero record",
          [](auto, const QByteArray&) {
              IcmpEchoReply r;
              r.status = IcmpEcho::TimedOut;
              return r;
          },
          false, "0.0.0.0", "0 bytes", false, true },
    };
    for (const Case& c : cases) {
        // Each row runs with both starting values, as a single run could not tell a flag that was
        // set from one left alone.
        for (const bool initialMatch : { false, true }) {
            FakeEcho echo;
            echo.answer = c.answer;
            QString address;
            QString roundTrip;
            QString size;
            bool match = initialMatch;
            EXPECT_EQ(PingDotted(QStringLiteral("10.1.2.3"), address, roundTrip, size, match, echo.request()),
                      c.result)
                << c.what;
            EXPECT_EQ(address, QString::fromLatin1(c.address)) << c.what;
            EXPECT_EQ(size, QString::fromLatin1(c.size)) << c.what;
            EXPECT_EQ(match, initialMatch ? c.matchFromTrue : c.matchFromFalse) << c.what;
        }
    }
}

}
