#include "engine/clsSendMail.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/SmtpPeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

// Interrupt() called from a slot while the engine waits, as a window's button or a signal
// handler does: the send ends within a second and no server is left holding half a mail.

namespace {

const QString kInterrupted = QStringLiteral("Send interrupted\r\n");

// Server options set by the function given.
template <class Set>
SmtpPeer::Options peerOptions(Set set)
{
    SmtpPeer::Options options;
    set(options);
    return options;
}


struct Mailer : LoopbackEngine {
    explicit Mailer(int port) : LoopbackEngine(port, {.messageTimeout = 5})
    {
        mail.setSubject(QStringLiteral("Notizie"));
        mail.setMessage(QStringLiteral("Hello.\r\n"));
    }
    // Interrupt() after the given status, once the delay has passed; the time from the
    // interrupt to the end of the send is measured.
    void interruptAfter(const QString& status, int delayMs)
    {
        QObject::connect(&mail, &clsSendMail::Status, &events, [this, status, delayMs](const QString& text) {
            if (text == status && !armed) {
                armed = true;
                QTimer::singleShot(delayMs, &events, [this] {
                    mail.Interrupt();
                    sinceInterrupt.start();
                });
            }
        });
    }
    qint64 sendAndTime()
    {
        mail.Send();
        return sinceInterrupt.isValid() ? sinceInterrupt.elapsed() : -1;
    }
    bool armed = false;
    QElapsedTimer sinceInterrupt;
};

QString bigFile(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("grande.bin"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(16 << 20, 'x')) <= 0)
        return {};
    return path;
}

// A slow server: each reply comes after 200 ms, so the interrupt meets a RCPT TO awaiting its.
TEST(SendInterrupt, DuringTheRecipientsEndsTheSendAndLeavesNoMail)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(peerOptions([](auto& o) { o.replyDelayMs = 200; }))) << server.error().toStdString();
    Mailer m(server.port());
    QStringList addresses;
    for (int i = 0; i < 20; ++i)
        addresses << QStringLiteral("u%1@example.org").arg(i);
    m.mail.setBccRecipient(addresses.join(u';'));
    m.interruptAfter(QStringLiteral("Sending Recipient Information..."), 300);

    const qint64 ms = m.sendAndTime();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    EXPECT_EQ(m.events.successes, 0);
    EXPECT_FALSE(m.mail.failureIsPermanent());
    for (const clsSendMail::RecipientOutcome& outcome : m.mail.lastRecipientOutcomes()) {
        EXPECT_EQ(outcome.state, clsSendMail::RecipientOutcome::NotTried) << shown(outcome.address);
        EXPECT_EQ(shown(outcome.reply), shown(QStringLiteral("Send interrupted")));
    }
    EXPECT_FALSE(server.clientBytes().contains("DATA"));
    EXPECT_LT(server.clientBytes().count("RCPT TO"), 20);

    // Asked for with nothing under way, an interrupt does nothing, and the next send goes on.
    m.mail.Interrupt();
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_EQ(server.sessionCount(), 2);
    EXPECT_TRUE(server.message(1, 1).isEmpty());
    EXPECT_FALSE(server.message(2, 1).isEmpty());
}

// A server that never greets: the interrupt does not wait for the connection's time-out.
TEST(SendInterrupt, WhileTheServerIsSilentEndsTheSendAtOnce)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    Mailer m(peer.port());
    m.mail.setConnectTimeout(10);
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.interruptAfter(QStringLiteral("Connecting to SMTP Server (127.0.0.1)..."), 200);

    const qint64 ms = m.sendAndTime();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::NotTried);
}

// A server that stops reading during the data: the upload stalls and the interrupt closes the
// connection without the final ".".
TEST(SendInterrupt, DuringAStalledUploadClosesWithoutTheFinalDot)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.listen());
    peer.setGreeting(ScriptedPeer::say("220 ready\r\n"));
    peer.setResponder([](const QByteArray& line) -> ScriptedPeer::Steps {
        if (line.startsWith("DATA"))
            return ScriptedPeer::sayAndStopReading("354 go on\r\n");
        return ScriptedPeer::say("250 ok\r\n");
    });
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    ASSERT_FALSE(path.isEmpty());
    Mailer m(peer.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.mail.setAttachment(path);
    m.interruptAfter(QStringLiteral("Sending Message..."), 300);

    const qint64 ms = m.sendAndTime();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::NotTried);
    EXPECT_EQ(m.probe.control().State(), TcpControl::Closed);
    EXPECT_FALSE(peer.received().contains("\r\n.\r\n"));
}

// The same with a real server that reads on: whatever it got of the data, it keeps no mail.
TEST(SendInterrupt, DuringTheDataLeavesTheServerNoMail)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    QTemporaryDir dir;
    const QString path = bigFile(dir);
    ASSERT_FALSE(path.isEmpty());
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    m.mail.setAttachment(path);
    // Interrupted once a part of the file has gone out.
    QObject::connect(&m.mail, &clsSendMail::Progress, &m.events, [&m](int percent) {
        if (percent >= 5)
            m.mail.Interrupt();
    });

    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::NotTried);
    EXPECT_TRUE(server.clientBytes().contains("DATA\r\n"));
    EXPECT_TRUE(server.message(1, 1).isEmpty());
}

// Once a final "." has gone, its reply decides that transaction; a further one is not begun.
TEST(SendInterrupt, AfterTheDotTheReplyIsAwaitedAndNoFurtherTransactionBegins)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(peerOptions([](auto& o) {
        o.replyDelayMs = 100;
        o.recipientLimit = 1;
    }))) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org;b@example.org"));
    // Interrupted while the reply to the first "." is awaited.
    QObject::connect(&m.mail, &clsSendMail::TransactionEnding, &m.events,
                     [&m] { QTimer::singleShot(0, &m.events, [&m] { m.mail.Interrupt(); }); });

    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    const QList<clsSendMail::RecipientOutcome> outcomes = m.mail.lastRecipientOutcomes();
    ASSERT_EQ(outcomes.size(), 2);
    EXPECT_EQ(outcomes.at(0).state, clsSendMail::RecipientOutcome::Accepted);
    EXPECT_EQ(outcomes.at(1).state, clsSendMail::RecipientOutcome::NotTried);
    EXPECT_EQ(shown(outcomes.at(1).reply), shown(QStringLiteral("Send interrupted")));
    EXPECT_FALSE(server.message(1, 1).isEmpty());
    EXPECT_EQ(server.clientBytes().count("MAIL FROM"), 1);
}

// An interrupt that comes once the last "." has gone changes nothing: the mail was taken.
TEST(SendInterrupt, AfterTheLastDotTheSendSucceeds)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start(peerOptions([](auto& o) { o.replyDelayMs = 100; }))) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    QObject::connect(&m.mail, &clsSendMail::TransactionEnding, &m.events,
                     [&m] { QTimer::singleShot(0, &m.events, [&m] { m.mail.Interrupt(); }); });

    m.mail.Send();
    EXPECT_EQ(m.events.successes, 1) << shown(m.events.failures);
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::Accepted);
}

// A slot of TransactionEnding that interrupts (the run could not record the mail as going)
// keeps the "." from going: the server drops the mail and nothing of it was taken.
TEST(SendInterrupt, FromTheLastSlotBeforeTheDotKeepsTheDotBack)
{
    SmtpPeer server;
    ASSERT_TRUE(server.start()) << server.error().toStdString();
    Mailer m(server.port());
    m.mail.setBccRecipient(QStringLiteral("a@example.org"));
    QObject::connect(&m.mail, &clsSendMail::TransactionEnding, &m.events, [&m] { m.mail.Interrupt(); });

    m.mail.Send();
    EXPECT_EQ(shown(m.events.failures), shown(QStringList{kInterrupted}));
    EXPECT_EQ(m.mail.lastRecipientOutcomes().first().state, clsSendMail::RecipientOutcome::NotTried);
    EXPECT_TRUE(server.clientBytes().contains("DATA\r\n"));
    EXPECT_FALSE(server.clientBytes().contains("\r\n.\r\n"));
    EXPECT_TRUE(server.message(1, 1).isEmpty());
}

}
