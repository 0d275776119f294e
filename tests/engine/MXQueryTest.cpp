/*
 * Checks how a session with no SMTP host set finds a server through DNS. A local dnsmasq gives the
 * mail exchanger records, ResolverSetup points the resolver at it and names the local domain, and
 * a local SMTP server takes the connection on its own port. The tests then follow the engine's
 * status texts, failures and final SMTPHost through a direct hit, a refused first exchanger, a
 * domain without records and no DNS answer. The DNS server has to start first, since its address
 * goes into the resolver text, and the tests that need it are skipped when it cannot start.
 */
#include "engine/clsSendMail.h"
#include "engine/PendingMessages.h"
#include "tests/support/DnsPeers.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SmtpPeer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

namespace {

// A session without an SMTP host asks the mail exchanger of this machine's domain.
TEST(SessionOpeningMx, EmptyHostIsTheMailExchangerOfTheLocalDomain)
{
    Dnsmasq dns;
    if (!dns.start({QStringLiteral("--mx-host=vandoro.example.it,127.0.0.1,10")}))
        GTEST_SKIP() << dns.error().toStdString();
    ResolverSetup setup(("nameserver " + dns.address() + "\ndomain vandoro.example.it\n").toLatin1());
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();

    IsolatedPlatform isolated;
    clsSendMail mail(isolated.platform);
    EngineEvents events(mail);
    // An MX record names a host but no port, so the port the test server was given has to be set
    // here.
    mail.setSMTPPort(server.port());
    mail.setConnectTimeout(1);
    mail.setConnectRetry(1);
    mail.setFrom(QStringLiteral("user@example.org"));
    // With persistence on, the check at the end means something: RemoteHost could have been
    // stored, and reading it back as the default "<missing>" shows that it was not.
    mail.setPersistentSettings(true);
    ASSERT_EQ(mail.SMTPHost(), QString());

    EXPECT_TRUE(mail.Connect());
    EXPECT_EQ(mail.SMTPHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shown(events.statuses),
        shown(QStringList{QStringLiteral("Performing MX Query"), QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."),
            QStringLiteral("Initializing Communications...")}));
    // The greeting takes its name from the sender's address, example.org, not from the local
    // domain used for the MX question. Connect stops there: no mail command has been sent.
    EXPECT_EQ(shown(server.clientBytes()), shown(QByteArray("HELO example.org\r\n")));
    mail.Disconnect();
    // The host found stays for later sends but is not remembered.
    EXPECT_EQ(isolated.platform.settings->read(QStringLiteral("Mercurel"), QStringLiteral("Settings"),
                  QStringLiteral("RemoteHost"), QStringLiteral("<missing>")),
        QStringLiteral("<missing>"));
}

// Exchangers are tried by preference: one that refuses the connection gives way to the next.
// The records name loopback addresses; nothing listens on the server's port at 127.0.0.2.
TEST(SessionOpeningMx, AnExchangerThatRefusesGivesWayToTheNext)
{
    Dnsmasq dns;
    if (!dns.start({QStringLiteral("--mx-host=vandoro.example.it,127.0.0.1,20"),
                    QStringLiteral("--mx-host=vandoro.example.it,127.0.0.2,10")}))
        GTEST_SKIP() << dns.error().toStdString();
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

    EXPECT_TRUE(mail.Connect()) << shown(events.failures);
    EXPECT_EQ(mail.SMTPHost(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(shown(events.statuses),
        shown(QStringList{QStringLiteral("Performing MX Query"), QStringLiteral("Connecting to SMTP Server (127.0.0.2)..."),
            QStringLiteral("Trying the next mail exchanger: 127.0.0.1..."),
            QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."), QStringLiteral("Initializing Communications...")}));
    // A refused exchanger is reported as a status only; it is no failure while another one can
    // still be tried.
    EXPECT_TRUE(events.failures.isEmpty());
    mail.Disconnect();
}

// Without MX records the domain takes its mail itself; when nothing answers there either, the
// send fails with a word, never in silence.
TEST(SessionOpeningMx, WithoutMxRecordsTheDomainItselfIsTried)
{
    Dnsmasq dns;
    // Started without an --mx-host option, so there is no exchanger to name for the domain.
    if (!dns.start({}))
        GTEST_SKIP() << dns.error().toStdString();
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    // Listening on port 0 picks a free port. Its number is read before close(), because a closed
    // server reports 0, and once closed the port refuses connections.
    const int closedPort = closed.serverPort();
    closed.close();
    struct Row {
        int port;
        bool reached;
    };
    for (const Row& row : {Row{server.port(), true}, Row{closedPort, false}}) {
        // The domain is localhost so that trying the domain itself leads back to this machine,
        // where the row's port decides whether a server answers.
        ResolverSetup setup(("nameserver " + dns.address() + "\ndomain localhost\n").toLatin1());
        IsolatedPlatform isolated;
        clsSendMail mail(isolated.platform);
        EngineEvents events(mail);
        mail.setSMTPPort(row.port);
        mail.setConnectTimeout(1);
        mail.setConnectRetry(1);
        mail.setFrom(QStringLiteral("user@example.org"));
        mail.setRecipient(QStringLiteral("reader@example.net"));
        mail.setMessage(QStringLiteral("Hello.\r\n"));

        mail.Send();
        // value(1) gives an empty text when fewer than two statuses came, so a short list fails
        // the comparison instead of stopping the program.
        EXPECT_EQ(events.statuses.value(1),
            QStringLiteral("No mail exchanger named, trying the domain itself: localhost..."));
        if (row.reached) {
            EXPECT_EQ(events.successes, 1) << shown(events.failures);
            EXPECT_TRUE(server.message(1, 1).contains("Hello."));
        } else {
            EXPECT_EQ(events.successes, 0);
            // ASSERT, because first() below must not be called on an empty list.
            ASSERT_EQ(events.failures.size(), 1);
            EXPECT_TRUE(events.failures.first().startsWith(
                QStringLiteral("No mail exchanger of localhost could be reached: ")))
                << shown(events.failures);
            // A host that was not reached is not kept, unlike the one found in the tests above, so
            // SMTPHost is empty again after the failure.
            EXPECT_EQ(mail.SMTPHost(), QString());
        }
    }
}

TEST(SessionOpeningMx, NoDnsAnswerAtAllFailsTheSend)
{
    // The resolver text names a domain but no nameserver. With no host to be found, the send ends
    // in the invalid-host failure, told once, and SMTPHost stays empty.
    ResolverSetup setup(QByteArray("domain nomail.example\n"));
    IsolatedPlatform isolated;
    clsSendMail mail(isolated.platform);
    EngineEvents events(mail);
    mail.setFrom(QStringLiteral("user@example.org"));
    mail.setRecipient(QStringLiteral("reader@example.net"));
    mail.Send();
    EXPECT_EQ(mail.SMTPHost(), QString());
    EXPECT_EQ(shown(events.failures), shown(QStringList{PendingMessages::InvalidSmtpHost + QStringLiteral("\r\n")}));
    EXPECT_EQ(events.successes, 0);
}

}
