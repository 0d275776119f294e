#include "engine/clsSendMail.h"
#include "platform/IcmpEcho.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"
#include "tests/support/SmtpPeer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestPlatform.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

const QString kPassword = QStringLiteral("tls-only secret 42");
const QByteArray kEhloAndStartTls = "EHLO example.org\r\nSTARTTLS\r\n";

QByteArray base64(const QString& text) { return text.toLatin1().toBase64(); }

const TestCertificates& certificates() { return TestCertificates::shared(); }

// An engine on the real platform for a TLS server on a loopback port, with short time-outs,
// the test authority as extra CA and a login to offer.
struct TlsEngine : LoopbackEngine {
    TlsEngine(int port, int mode, const QString& host = QStringLiteral("127.0.0.1"))
        : LoopbackEngine(port, {.addressValidation = false, .host = host})
    {
        mail.setTLSMode(mode);
        mail.setTLSCAFile(certificates().authority());
        mail.setUseAuthentication(true);
        mail.setUsername(QStringLiteral("alice"));
        mail.setPassword(kPassword);
    }
};

SmtpPeer::Options tlsServer(const QString& certificate, bool implicitTls)
{
    SmtpPeer::Options options;
    options.authUser = QStringLiteral("alice");
    options.authPassword = kPassword;
    options.tlsCertificate = certificates().certificate(certificate);
    options.tlsKey = certificates().key(certificate);
    options.implicitTls = implicitTls;
    options.authMechanisms = QStringLiteral("LOGIN");
    return options;
}

class SessionTls : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().ok()) << certificates().error().toStdString(); }
};

TEST_F(SessionTls, StartTlsLogsInOnlyUnderTlsWithWhatTheSecondEhloOffers)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(tlsServer(QStringLiteral("localhost"), false))) << server.error().toStdString();
    TlsEngine e(server.port(), clsSendMail::StartTLS);

    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.failures), shown(QStringList()));
    EXPECT_EQ(shown(e.events.statuses),
        shown(QStringList{QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."),
            QStringLiteral("Initializing Communications..."), QStringLiteral("Starting TLS Encryption..."),
            QStringLiteral("Sending Login Authentication..."), QStringLiteral("Host Login OK!")}));
    // Before the handshake: EHLO and STARTTLS, nothing else; the server offered no AUTH then.
    ASSERT_EQ(server.clientBytesBeforeTls(), kEhloAndStartTls.size());
    EXPECT_EQ(shown(server.clientBytes()),
        shown(kEhloAndStartTls + "EHLO example.org\r\nAUTH LOGIN\r\n" + base64(QStringLiteral("alice")) + "\r\n"
            + base64(kPassword) + "\r\n"));
    const QByteArray replies = server.serverBytes();
    const qsizetype go = replies.indexOf("220 Ready to start TLS");
    ASSERT_GT(go, 0);
    EXPECT_FALSE(replies.left(go).contains("AUTH"));
    EXPECT_TRUE(replies.mid(go).contains("250-AUTH LOGIN"));
    EXPECT_TRUE(replies.contains("\r\n235 "));

    e.mail.Disconnect();
    EXPECT_TRUE(server.waitForClientBytes("\r\nQUIT\r\n"));

    // The control starts the next connection in plain text again.
    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(server.clientBytesBeforeTls(2), kEhloAndStartTls.size());
    EXPECT_EQ(shown(e.events.failures), shown(QStringList()));
}

TEST_F(SessionTls, ImplicitTlsGreetsAfterTheHandshake)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(tlsServer(QStringLiteral("localhost"), true))) << server.error().toStdString();
    TlsEngine e(server.port(), clsSendMail::ImplicitTLS, QStringLiteral("localhost"));

    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.failures), shown(QStringList()));
    EXPECT_EQ(shown(e.events.statuses),
        shown(QStringList{QStringLiteral("Connecting to SMTP Server (localhost)..."),
            QStringLiteral("Starting TLS Encryption..."), QStringLiteral("Initializing Communications..."),
            QStringLiteral("Sending Login Authentication..."), QStringLiteral("Host Login OK!")}));
    EXPECT_EQ(server.clientBytesBeforeTls(), 0);
    EXPECT_TRUE(server.clientBytes().startsWith("EHLO example.org\r\nAUTH LOGIN\r\n"));
}

// A security mode that does not match the server is told in a few seconds, whatever the
// connect time-out, with what to choose instead; every later mail would meet it too.
TEST_F(SessionTls, MismatchedSecurityIsToldWithWhatToChoose)
{
    SmtpPeer tlsFromTheStart;
    ASSERT_TRUE(tlsFromTheStart.start(tlsServer(QStringLiteral("localhost"), true))) << tlsFromTheStart.error().toStdString();
    SmtpPeer plain;
    ASSERT_TRUE(plain.start()) << plain.error().toStdString();
    struct Row {
        int port;
        int mode;
        int connectTimeout;
        QString failure;
    };
    const QString speaksTls = QStringLiteral("The server speaks TLS from the first byte: choose SSL/TLS (usually port 465)");
    const Row rows[] = {
        {tlsFromTheStart.port(), clsSendMail::NoTLS, 30, speaksTls},
        {tlsFromTheStart.port(), clsSendMail::StartTLS, 2, speaksTls},
        {plain.port(), clsSendMail::ImplicitTLS, 30,
         QStringLiteral("The server does not speak TLS from the first byte: choose STARTTLS or none")},
    };
    for (const Row& row : rows) {
        TlsEngine e(row.port, row.mode);
        e.mail.setConnectTimeout(row.connectTimeout);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(e.mail.Connect());
        EXPECT_LT(timer.elapsed(), 10000);
        EXPECT_EQ(shown(e.events.failures), shown(QStringList{row.failure + QStringLiteral("\r\n")}));
        EXPECT_TRUE(e.mail.failureIsPermanent());
    }
}

// The connection is made to the host name without the blanks around it; the certificate is
// checked against the same name.
TEST_F(SessionTls, BlanksAroundTheHostNameDoNotBreakVerification)
{
    for (const QString& host : {QStringLiteral(" localhost"), QStringLiteral("localhost ")}) {
        SmtpPeer server;
        ASSERT_TRUE(server.start(tlsServer(QStringLiteral("dnsonly"), true))) << server.error().toStdString();
        TlsEngine e(server.port(), clsSendMail::ImplicitTLS, host);
        EXPECT_TRUE(e.mail.Connect()) << shown(host);
        EXPECT_EQ(shown(e.events.failures), shown(QStringList())) << shown(host);
    }
}

// A whole message under each mode: accepted, with the login given only under TLS.
TEST_F(SessionTls, WholeSendUnderEachMode)
{
    for (const bool implicitTls : {false, true}) {
        SmtpPeer server;
        ASSERT_TRUE(server.start(tlsServer(QStringLiteral("localhost"), implicitTls))) << server.error().toStdString();
        TlsEngine e(server.port(), implicitTls ? clsSendMail::ImplicitTLS : clsSendMail::StartTLS);
        e.mail.setMessageTimeout(2);
        e.mail.setRecipient(QStringLiteral("reader@example.net"));
        e.mail.setSubject(QStringLiteral("Under TLS"));
        e.mail.setMessage(QStringLiteral("Sent encrypted.\r\n"));

        e.mail.Send();
        EXPECT_EQ(e.events.successes, 1) << shown(e.events.failures);
        EXPECT_EQ(server.clientBytesBeforeTls(), implicitTls ? 0 : kEhloAndStartTls.size());
        // The server offers SIZE: MAIL FROM declares the message's exact size.
        EXPECT_EQ(shown(server.envelope(1, 1)),
            shown(QByteArray(R"({"mail_from": "user@example.org", "rcpt_tos": ["reader@example.net"], )"
                             R"("mail_options": ["SIZE=)")
                + QByteArray::number(server.message(1, 1).size()) + R"("]})"));
        EXPECT_TRUE(server.message(1, 1).contains("Sent encrypted."));
        EXPECT_TRUE(server.waitForClientBytes("\r\nQUIT\r\n"));
    }
}

// A server that does not take TLS as asked, or whose certificate cannot be trusted: the session
// ends with the reason, and the login never goes out.
struct RefusalRow {
    const char* name;
    int mode;
    // A certificate of the real server; empty for a plain one, or for a scripted peer.
    QString certificate;
    // For a scripted peer: what it says to STARTTLS (its EHLO reply offers it).
    ScriptedPeer::Steps startTlsReply;
    bool scripted = false;
    bool withAuthority = true;
    QString failure;
    // The reason is Qt's own wording: only its start is fixed.
    bool failureIsPrefix = false;
    // For a scripted peer: more text after its EHLO reply, in the same plain-text segment.
    QByteArray afterEhlo = {};
    // When set: everything the server is to receive.
    QByteArray allSent = {};
    // The failure will meet every later mail the same way.
    bool permanent = true;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class SessionTlsRefusals : public ::testing::TestWithParam<RefusalRow> {
protected:
    void SetUp() override { ASSERT_TRUE(certificates().ok()) << certificates().error().toStdString(); }
};

TEST_P(SessionTlsRefusals, EndTheSessionBeforeTheLogin)
{
    const RefusalRow row = GetParam();
    SmtpPeer server;
    ScriptedPeer peer;
    int port = 0;
    if (row.scripted) {
        ASSERT_TRUE(peer.listen());
        peer.setGreeting(ScriptedPeer::say("220 peer ready\r\n"));
        peer.setResponder([&row](const QByteArray& line) {
            if (line.startsWith("EHLO"))
                return ScriptedPeer::say("250-peer\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n" + row.afterEhlo);
            if (line.startsWith("STARTTLS"))
                return row.startTlsReply;
            if (line.startsWith("QUIT"))
                return ScriptedPeer::sayAndClose("221 bye\r\n");
            return ScriptedPeer::Steps{};
        });
        port = peer.port();
    } else {
        SmtpPeer::Options options;
        if (!row.certificate.isEmpty())
            options = tlsServer(row.certificate, row.mode == clsSendMail::ImplicitTLS);
        ASSERT_TRUE(server.start(options)) << server.error().toStdString();
        port = server.port();
    }
    TlsEngine e(port, row.mode);
    if (!row.withAuthority)
        e.mail.setTLSCAFile(QString());

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(e.mail.Connect());
    // Within the connect time-out of 2 seconds, with a margin for the goodbye.
    EXPECT_LT(timer.elapsed(), 3500);
    ASSERT_EQ(e.events.failures.size(), 1) << shown(e.events.failures);
    const QString failure = e.events.failures.first();
    if (row.failureIsPrefix)
        EXPECT_TRUE(failure.startsWith(row.failure) && failure.size() > row.failure.size() + 4) << shown(failure);
    else
        EXPECT_EQ(shown(failure), shown(row.failure + QStringLiteral("\r\n")));
    EXPECT_FALSE(e.events.statuses.contains(QStringLiteral("Sending Login Authentication...")));
    EXPECT_EQ(e.mail.failureIsPermanent(), row.permanent);
    EXPECT_TRUE(e.probe.state().abort);
    EXPECT_EQ(e.probe.control().State(), TcpControl::Closed);
    QTest::qWait(50);
    const QByteArray sent = row.scripted ? peer.received() : server.clientBytes();
    EXPECT_FALSE(sent.contains("AUTH")) << shown(sent);
    EXPECT_FALSE(sent.contains(base64(kPassword))) << shown(sent);
    if (!row.allSent.isEmpty()) {
        EXPECT_EQ(shown(sent), shown(row.allSent));
    }
}

const QString kTls = QStringLiteral("TLS: ");

INSTANTIATE_TEST_SUITE_P(
    Session, SessionTlsRefusals,
    ::testing::Values(
        RefusalRow{"StartTlsNotOffered", clsSendMail::StartTLS, {}, {}, false, true,
                   QStringLiteral("The server does not offer STARTTLS"), false, {}, "EHLO example.org\r\n"},
        // Someone on the way asks for the password before the handshake.
        RefusalRow{"ChallengeBeforeTheHandshake", clsSendMail::StartTLS, {}, {}, true, true,
                   QStringLiteral("334 UGFzc3dvcmQ6\r\n"), false, "334 UGFzc3dvcmQ6\r\n", {}, false},
        RefusalRow{"StartTlsRefused", clsSendMail::StartTLS, {}, ScriptedPeer::say("454 4.7.0 TLS not available\r\n"),
                   true, true, QStringLiteral("454 4.7.0 TLS not available\r\n")},
        RefusalRow{"ClosedDuringHandshake", clsSendMail::StartTLS, {}, ScriptedPeer::sayAndClose("220 go ahead\r\n"),
                   true, true, kTls, true},
        RefusalRow{"SilentDuringHandshake", clsSendMail::StartTLS, {}, ScriptedPeer::say("220 go ahead\r\n"), true,
                   true, QStringLiteral("TLS: The handshake did not complete in time")},
        RefusalRow{"PlainServerSpokenToWithTls", clsSendMail::ImplicitTLS, {}, {}, false, true,
                   QStringLiteral("The server does not speak TLS from the first byte: choose STARTTLS or none")},
        RefusalRow{"Expired", clsSendMail::StartTLS, QStringLiteral("expired"), {}, false, true,
                   QStringLiteral("TLS: The certificate has expired")},
        RefusalRow{"OtherName", clsSendMail::StartTLS, QStringLiteral("other"), {}, false, true,
                   QStringLiteral("TLS: The host name did not match any of the valid hosts for this certificate")},
        RefusalRow{"SelfSigned", clsSendMail::ImplicitTLS, QStringLiteral("selfsigned"), {}, false, true,
                   QStringLiteral("TLS: The certificate is self-signed, and untrusted")},
        RefusalRow{"UnknownAuthority", clsSendMail::StartTLS, QStringLiteral("localhost"), {}, false, false, kTls,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });


// A secured session that cannot be set up as asked does not connect at all.
TEST_F(SessionTls, UnusableSettingsAreRefusedBeforeConnecting)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    QTemporaryDir dir;
    const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
    ASSERT_TRUE(QFile::copy(certificates().authority(), caFile));
    {
        TlsEngine e(peer.port(), clsSendMail::StartTLS);
        e.mail.setTLSCAFile(caFile);
        ASSERT_TRUE(QFile::remove(caFile));
        EXPECT_FALSE(e.mail.Connect());
        EXPECT_EQ(shown(e.events.failures), shown(QStringList{QStringLiteral("Invalid TLS CA File: ") + caFile + QStringLiteral("\r\n")}));
        EXPECT_TRUE(e.mail.failureIsPermanent());
    }
    // A stored mode out of range, or one that cannot be read, is not taken for NoTLS.
    for (const QString& storedMode : {QStringLiteral(" 7"), QStringLiteral("secure")}) {
        TestPlatform stored;
        stored.put(QStringLiteral("PersistentSettings"), QStringLiteral("-1"));
        stored.put(QStringLiteral("TLSMode"), storedMode);
        clsSendMail mail(stored.platform);
        EngineEvents events(mail);
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail.setSMTPHost(QStringLiteral("127.0.0.1"));
        mail.setSMTPPort(peer.port());
        EXPECT_FALSE(mail.Connect());
        EXPECT_EQ(shown(events.failures), shown(QStringList{QStringLiteral("Invalid TLS Mode\r\n")}))
            << storedMode.toStdString();
    }
    QTest::qWait(20);
    EXPECT_EQ(peer.connectionCount(), 0);
}

// The host test may store a dotted address for the name typed; the certificate is still
// checked against that name.
TEST_F(SessionTls, CertificateIsCheckedAgainstTheNameTypedNotTheAddressStored)
{
    if (!IcmpEcho::available())
        GTEST_SKIP() << "no ICMP socket: net.ipv4.ping_group_range excludes this group and there is no CAP_NET_RAW";
    SmtpPeer server;
    ASSERT_TRUE(server.start(tlsServer(QStringLiteral("dnsonly"), true))) << server.error().toStdString();
    TlsEngine e(server.port(), clsSendMail::ImplicitTLS);
    e.mail.setSMTPHostValidation(clsSendMail::HostPingValidation);
    e.mail.setSMTPHost(QStringLiteral("localhost"));
    ASSERT_EQ(e.mail.SMTPHost(), QStringLiteral("127.0.0.1"));
    // Testing the stored address again under another code keeps the name typed.
    e.mail.setSMTPHostValidation(clsSendMail::NoHostValidation);

    EXPECT_TRUE(e.mail.Connect());
    EXPECT_EQ(shown(e.events.failures), shown(QStringList()));

    // The address itself is not in this certificate.
    TlsEngine byAddress(server.port(), clsSendMail::ImplicitTLS);
    EXPECT_FALSE(byAddress.mail.Connect());
    EXPECT_EQ(shown(byAddress.events.failures),
        shown(QStringList{QStringLiteral("TLS: The host name did not match any of the valid hosts for this certificate\r\n")}));
}

// Whatever follows the go-ahead for TLS in the same plain-text arrival could have been put
// there by anyone on the way: it is not taken as the server's. Only the EHLO reply under TLS
// counts, and it offers no login here.
TEST(SessionTlsScripted, PlainTextAfterTheGoAheadIsDropped)
{
    ScriptedPlatform setup;
    auto clock = std::make_shared<SimulatedClock>();
    setup.platform.clock = clock;
    setup.platform.pump = std::make_shared<SimulatedPump>(clock);
    clsSendMail mail(setup.platform);
    EngineEvents events(mail);
    ScriptedTcpControl* control = setup.control();
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("mail.example.org"));
    mail.setFrom(QStringLiteral("user@example.org"));
    mail.setTLSMode(clsSendMail::StartTLS);
    mail.setUseAuthentication(true);
    mail.setUsername(QStringLiteral("alice"));
    mail.setPassword(kPassword);
    const auto later = [control](std::function<void()> action) { QTimer::singleShot(0, control, action); };
    control->onConnect = [&] {
        later([&] {
            control->connectNow();
            control->deliver(QStringLiteral("220 ready\r\n"));
        });
    };
    int ehlo = 0;
    control->onSend = [&](const QString& text) {
        if (text.startsWith(u"EHLO") && ehlo++ == 0)
            later([&] { control->deliver(QStringLiteral("250-mail\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n")); });
        else if (text.startsWith(u"EHLO"))
            later([&] { control->deliver(QStringLiteral("250-mail\r\n250 SIZE 1000\r\n")); });
        else if (text == u"STARTTLS\r\n")
            later([&] { control->deliver(QStringLiteral("220 go ahead\r\n250 AUTH LOGIN\r\n554 5.0.0 Injected\r\n")); });
    };
    control->onStartEncryption = [&] { later([&] { control->encryptNow(); }); };

    EXPECT_FALSE(mail.Connect());
    EXPECT_EQ(shown(control->encryptionPeerNames), shown(QStringList{QStringLiteral("mail.example.org")}));
    EXPECT_EQ(shown(control->sent),
        shown(QStringLiteral("EHLO example.org\r\nSTARTTLS\r\nEHLO example.org\r\nQUIT\r\n")));
    EXPECT_EQ(shown(events.failures),
        shown(QStringList{QStringLiteral("The server offers no login method we support (offered: none)\r\n")}));
}

// Replies slipped in before the handshake set nothing that lasts into the encrypted session:
// an injected "235" does not pass for the login being accepted, nor "354" for a go-ahead.
TEST(SessionTlsScripted, FlagsSetInPlainTextAreForgottenAfterTheHandshake)
{
    ScriptedPlatform setup;
    auto clock = std::make_shared<SimulatedClock>();
    setup.platform.clock = clock;
    setup.platform.pump = std::make_shared<SimulatedPump>(clock);
    clsSendMail mail(setup.platform);
    SessionProbe probe(mail);
    EngineEvents events(mail);
    ScriptedTcpControl* control = setup.control();
    mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
    mail.setSMTPHost(QStringLiteral("mail.example.org"));
    mail.setConnectTimeout(2);
    mail.setFrom(QStringLiteral("user@example.org"));
    mail.setTLSMode(clsSendMail::StartTLS);
    mail.setUseAuthentication(true);
    mail.setUsername(QStringLiteral("alice"));
    mail.setPassword(kPassword);
    const auto later = [control](std::function<void()> action) { QTimer::singleShot(0, control, action); };
    control->onConnect = [&] {
        later([&] {
            control->connectNow();
            control->deliver(QStringLiteral("220 ready\r\n"));
        });
    };
    int ehlo = 0;
    control->onSend = [&](const QString& text) {
        if (text.startsWith(u"EHLO") && ehlo++ == 0)
            later([&] { control->deliver(QStringLiteral("250-mail\r\n250 STARTTLS\r\n235 injected\r\n354 injected\r\n")); });
        else if (text.startsWith(u"EHLO"))
            later([&] { control->deliver(QStringLiteral("250-mail\r\n250 AUTH LOGIN\r\n")); });
        else if (text == u"STARTTLS\r\n")
            later([&] { control->deliver(QStringLiteral("220 go ahead\r\n")); });
        // The server under TLS never accepts the login.
    };
    control->onStartEncryption = [&] {
        later([&] {
            // They were let go with the EHLO reply, as replies no step waits for.
            EXPECT_TRUE(probe.queued().isEmpty());
            control->encryptNow();
        });
    };

    EXPECT_FALSE(mail.Connect());
    EXPECT_EQ(shown(control->sent),
        shown(QStringLiteral("EHLO example.org\r\nSTARTTLS\r\nEHLO example.org\r\nAUTH LOGIN\r\nQUIT\r\n")));
    EXPECT_FALSE(events.statuses.contains(QStringLiteral("Host Login OK!"))) << shown(events.statuses);
    EXPECT_TRUE(events.statuses.contains(QStringLiteral("Host Login Failed!"))) << shown(events.statuses);
    EXPECT_TRUE(probe.queued().isEmpty());
}

}
