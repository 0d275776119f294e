/*
 * Opens sessions with no SMTP host set, so that Connect must find one through a DNS query for the
 * domain in the resolver setup. A local DNS server supplies or withholds the mail exchanger
 * record, and a scripted SMTP peer takes the connection. Without the DNS server the tests are
 * skipped.
 */
#include "engine/clsSendMail.h"
#include "engine/PendingMessages.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"

#include <gtest/gtest.h>

namespace {

// A session without an SMTP host asks the mail exchanger of this machine's domain.
TEST(SessionOpeningMx, EmptyHostIsTheMailExchangerOfTheLocalDomain)
{
    Dnsmasq dns;
    if (!dns.start({QStringLiteral("--mx-host=vandoro.example.it,127.0.0.1,10")}))
        GTEST_SKIP() << dns.error().toStdString();
    // The DNS server must already be running, because its address goes into the resolver text.
    ResolverSetup setup(("nameserver " + dns.address() + "\ndomain vandoro.example.it\n").toLatin1());
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    IsolatedPlatform isolated;
    clsSendMail mail(isolated.platform);
    EngineEvents events(mail);
    mail.setSMTPPort(server.port());
    mail.setConnectTimeout(1);
    mail.setConnectRetry(1);
    mail.setFrom(QStringLiteral("user@example.org"));
    // Persistence is on before Connect, so the missing RemoteHost key at the end shows that a host
    // found by query is not saved.
    mail.setPersistentSettings(true);
    ASSERT_EQ(mail.SMTPHost(), QString());

    EXPECT_TRUE(mail.Connect());
    EXPECT_EQ(mail.SMTPHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shown(events.statuses),
        shown(QStringList{QStringLiteral("Performing MX Query"), QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."),
            QStringLiteral("Initializing Communications...")}));
    // The name after HELO is the domain of the sender address, not that of the local machine.
    EXPECT_EQ(shown(server.clientBytes()), shown(QByteArray("HELO example.org\r\n")));
    mail.Disconnect();
    // The host found stays for later sends but is not remembered.
    EXPECT_EQ(isolated.platform.settings->read(QStringLiteral("Mercurel"), QStringLiteral("Settings"),
                  QStringLiteral("RemoteHost"), QStringLiteral("<missing>")),
        QStringLiteral("<missing>"));
}

TEST(SessionOpeningMx, NoMailExchangerLeavesThePendingError)
{
    Dnsmasq dns;
    if (!dns.start({}))
        GTEST_SKIP() << dns.error().toStdString();
    ResolverSetup setup(("nameserver " + dns.address() + "\ndomain nomail.example\n").toLatin1());

    IsolatedPlatform isolated;
    clsSendMail mail(isolated.platform);
    EngineEvents events(mail);
    EXPECT_FALSE(mail.Connect());
    EXPECT_EQ(mail.SMTPHost(), QString());
    EXPECT_EQ(shown(mail.pendingErrors()), shown(QStringList{PendingMessages::InvalidSmtpHost}));
    EXPECT_EQ(shown(events.statuses), shown(QStringList{QStringLiteral("Performing MX Query")}));
    // A failed query is left as a pending error; no failure event is raised for it.
    EXPECT_TRUE(events.failures.isEmpty());
}

}
