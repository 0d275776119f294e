#include "engine/clsSendMail.h"
#include "platform/IcmpEcho.h"
#include "tests/support/TestPlatform.h"

#include <gtest/gtest.h>

namespace {

const QString kSmtpMessage = QStringLiteral("Invalid or Missing SMTP Host Name");
const QString kPop3Message = QStringLiteral("Invalid or Missing POP3 Host Name");
const QString kPrevious = QStringLiteral("previous.host");

#define SKIP_WITHOUT_ICMP()                                                                                  \
    if (!IcmpEcho::available())                                                                              \
    GTEST_SKIP() << "no ICMP socket: net.ipv4.ping_group_range excludes this group and there is no CAP_NET_RAW"

TEST(HostTest, EachCodeAcceptsOrRefusesTheName)
{
    struct Case {
        int code;
        const char* name;
        bool accepted;
        const char* stored; // the property and the store after an accepted name
        bool pings;
    };
    const Case cases[] = {
        { clsSendMail::NoHostValidation, "no such host, not even a name", true, "no such host, not even a name", false },
        { 7, "no-such-host.invalid", true, "no-such-host.invalid", false },
        { clsSendMail::HostSyntaxValidation, "mail.example.com", true, "mail.example.com", false },
        { clsSendMail::HostSyntaxValidation, "localhost", false, nullptr, false },
        { clsSendMail::HostPingValidation, "localhost", true, "127.0.0.1", true },
        { clsSendMail::HostPingValidation, "127.0.0.1", true, "127.0.0.1", true },
        { clsSendMail::HostPingValidation, "no-such-host.invalid", false, nullptr, false },
        { clsSendMail::HostPingValidation, "240.1.2.3", false, nullptr, false },
        { clsSendMail::HostLookupValidation, "localhost", true, "localhost", false },
        { clsSendMail::HostLookupValidation, "no-such-host.invalid", false, nullptr, false },
    };
    const bool icmp = IcmpEcho::available();
    for (const Case& c : cases) {
        if (c.pings && !icmp)
            continue;
        const QString what = QStringLiteral("code %1, %2").arg(c.code).arg(QString::fromLatin1(c.name));
        // The earlier host and the code come from the store, so no test runs before the one under test.
        TestPlatform tp;
        tp.put(QStringLiteral("PersistentSettings"), QStringLiteral("-1"));
        tp.put(QStringLiteral("RemoteHost"), kPrevious);
        tp.put(QStringLiteral("SMTPHostValidation"), QString::number(c.code));
        clsSendMail mail(tp.platform);
        ASSERT_EQ(mail.SMTPHost(), kPrevious);

        mail.setSMTPHost(QString::fromLatin1(c.name));

        const QString expected = c.accepted ? QString::fromLatin1(c.stored) : kPrevious;
        EXPECT_EQ(mail.SMTPHost(), expected) << what.toStdString();
        EXPECT_EQ(tp.stored(QStringLiteral("RemoteHost")), expected) << what.toStdString();
        EXPECT_EQ(mail.pendingErrors().contains(kSmtpMessage), !c.accepted) << what.toStdString();
    }
    if (!icmp)
        GTEST_SKIP() << "ping cases left out: no ICMP socket";
}

TEST(HostTest, AcceptedNameClearsTheMessage)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setSMTPHostValidation(clsSendMail::HostLookupValidation);
    mail.setPOP3Host(QStringLiteral("no-such-host.invalid"));
    EXPECT_TRUE(mail.pendingErrors().contains(kPop3Message));
    mail.setPOP3Host(QStringLiteral("localhost"));
    EXPECT_EQ(mail.POP3Host(), QStringLiteral("localhost"));
    EXPECT_FALSE(mail.pendingErrors().contains(kPop3Message));
}

TEST(HostTest, NewCodeTestsSMTPHostAgainButNotPOP3Host)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("localhost"));
    mail.setPOP3Host(QStringLiteral("pop3box"));
    ASSERT_TRUE(mail.pendingErrors().isEmpty());

    mail.setSMTPHostValidation(clsSendMail::HostSyntaxValidation);
    EXPECT_EQ(mail.pendingErrors(), QStringList { kSmtpMessage });
    EXPECT_EQ(mail.SMTPHost(), QStringLiteral("localhost"));
    EXPECT_EQ(mail.POP3Host(), QStringLiteral("pop3box"));
}

TEST(Ping, LoopbackAnswers)
{
    SKIP_WITHOUT_ICMP();
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    for (const char* name : { "127.0.0.1", "localhost" }) {
        QString address = QString::fromLatin1(name);
        QString roundTrip;
        QString size;
        bool match = false;
        EXPECT_TRUE(mail.Ping(address, roundTrip, size, match)) << name;
        EXPECT_EQ(address, QStringLiteral("127.0.0.1"));
        bool numeric = false;
        EXPECT_LT(roundTrip.toInt(&numeric), 255);
        EXPECT_TRUE(numeric) << roundTrip.toStdString();
        EXPECT_EQ(size, QStringLiteral("32 bytes"));
        EXPECT_TRUE(match);
    }
}

TEST(Ping, UnresolvedNameLeavesTheOutArguments)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    QString address = QStringLiteral("no-such-host.invalid");
    QString roundTrip = QStringLiteral("rt");
    QString size = QStringLiteral("ds");
    bool match = true;
    EXPECT_FALSE(mail.Ping(address, roundTrip, size, match));
    EXPECT_EQ(address, QStringLiteral("no-such-host.invalid"));
    EXPECT_EQ(roundTrip, QStringLiteral("rt"));
    EXPECT_EQ(size, QStringLiteral("ds"));
    EXPECT_TRUE(match);
}

// 240.1.2.3 is no acceptable dotted address, so it is resolved as a name; it resolves to itself,
// the echo goes nowhere, and the untouched reply record fills the out-arguments.
TEST(Ping, ReservedAddressIsResolvedAndGetsNoReply)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    QString address = QStringLiteral("240.1.2.3");
    QString roundTrip = QStringLiteral("rt");
    QString size = QStringLiteral("ds");
    bool match = true;
    EXPECT_FALSE(mail.Ping(address, roundTrip, size, match));
    EXPECT_EQ(address, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(roundTrip, QStringLiteral("0"));
    EXPECT_EQ(size, QStringLiteral("0 bytes"));
    EXPECT_TRUE(match);
}

TEST(GetIPAddress, EngineAnswersAsTheUtilities)
{
    TestPlatform tp;
    clsSendMail mail(tp.platform);
    EXPECT_EQ(mail.GetIPAddress(QStringLiteral("localhost")), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(mail.GetIPAddress(QStringLiteral("no-such-host.invalid")), QString());
    EXPECT_FALSE(mail.GetIPHost().isEmpty());
}

}
