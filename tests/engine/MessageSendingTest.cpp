#include "engine/PendingMessages.h"
#include "platform/Ansi.h"
#include "tests/support/ComposedMessages.h"
#include "tests/support/LoopbackEngine.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedPeer.h"
#include "tests/support/ScriptedSend.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/TempFiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

// What the engine does while it streams a composed message: reading the files, the failures on
// the way, the pacing after an attachment, and the embedding it does before it composes.
namespace {

TEST(MessageSending, AttachmentFailuresEndTheSendClearly)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("gone.bin");
    const QString prefix = "Cannot read the attachment " + path + ": ";
    struct Case {
        const char* what;
        std::function<void(ScriptedSend&)> spoil;
        QString failure;
    } cases[] = {
        {"vanished", [&](ScriptedSend&) { QFile::remove(path); }, prefix + "the file does not exist\r\n"},
        {"no longer a file", [&](ScriptedSend&) { QFile::remove(path); QDir().mkdir(path); },
            prefix + "it is no ordinary file\r\n"},
        // The connection is gone by the time the first piece of the file is to go out.
        {"socket closed",
            [](ScriptedSend& f) {
                f.onWrite = [&f](const QString& text) {
                    if (text.startsWith(u"Message-ID:"))
                        f.control()->state = TcpControl::Closed;
                };
            },
            "Socket not Open\r\n"},
    };
    for (const Case& c : cases) {
        for (const int mode : {0, 1}) {
            QDir(path).removeRecursively();
            writeFile(dir, "gone.bin", sample(100, 4));
            ScriptedSend f;
            f.mail->setEncodeType(mode);
            f.mail->setAttachment(path);
            c.spoil(f);
            EXPECT_FALSE(f.send()) << c.what;
            EXPECT_EQ(shown(f.events->failures), shown(QStringList{c.failure})) << c.what << mode;
            EXPECT_TRUE(f.control()->sent.contains(u"Message-ID:")) << c.what;
            EXPECT_FALSE(f.control()->sent.contains(u"\r\n.\r\n")) << c.what;
        }
    }
}

TEST(MessageSending, AStalledQueueAfterAnAttachmentTimesOut)
{
    QTemporaryDir dir;
    ScriptedSend f;
    f.queued = 5000;
    f.mail->setMessageTimeout(3);
    f.mail->setAttachment(writeFile(dir, "a.bin", sample(100, 5)));
    double before = 0;
    f.onWrite = [&f, &before](const QString& text) {
        if (text.startsWith(u"Message-ID:"))
            before = f.clock->seconds;
    };
    EXPECT_FALSE(f.send());
    EXPECT_EQ(shown(f.events->failures),
        shown(QStringList{"Timeout occurred: The SMTP Host did not respond to the request\r\n"}));
    // Three seconds without movement, then the two that closing waits for the answer to QUIT.
    EXPECT_NEAR(f.clock->seconds - before, 5.0, 0.1);
}

// A real server that stops reading in the middle of an attachment: once the kernel's buffers
// are full, nothing more is queued in memory, and the send fails after MessageTimeout seconds
// without movement instead of queuing the whole file a chunk at a time.
TEST(MessageSending, AServerThatStopsReadingEndsTheSendAfterTheTimeout)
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
    LoopbackEngine engine(peer.port(), {.messageTimeout = 2, .from = QStringLiteral("sender@example.org")});
    clsSendMail& mail = engine.mail;
    const EngineEvents& events = engine.events;
    mail.setBccRecipient(QStringLiteral("a@example.org"));
    mail.setMessage(QStringLiteral("Hello.\r\n"));
    mail.setAttachment(writeFile(dir, "grande.bin", sample(48 * 1024 * 1024, 9)));
    QElapsedTimer elapsed;
    elapsed.start();
    mail.Send();
    EXPECT_EQ(shown(events.failures),
        shown(QStringList{"Timeout occurred: The SMTP Host did not respond to the request\r\n"}));
    // Filling the kernel's buffers, two seconds without movement, the wait for QUIT's answer:
    // far from the minutes a file of this size would take a chunk per progress wait.
    EXPECT_LT(elapsed.elapsed(), 30000);
}

TEST(MessageSending, EmbeddingRewritesTheStoredTextAndSetsTheFlags)
{
    QTemporaryDir dir;
    ScriptedSend f;
    f.mail->setAsHTML(true);
    f.mail->setAttachment(writeFile(dir, "logo.gif", "GIF") + ";" + writeFile(dir, "listino.pdf", "PDF"));
    f.mail->setMessage("<img src=\"img/logo.gif\"> listino.pdf");
    ASSERT_TRUE(f.send()) << shown(f.events->failures);
    EXPECT_EQ(f.mail->embeddedFlags(), (QVector<bool>{true, false}));
    EXPECT_EQ(f.mail->Message(), "<img src=\"cid:logo.gif\"> listino.pdf");
    EXPECT_TRUE(f.control()->sent.contains(u"Content-ID: <logo.gif>"));

    // A mention that is no reference goes out as it is and ends nothing.
    ScriptedSend g;
    g.mail->setAsHTML(true);
    g.mail->setAttachment(writeFile(dir, "logo.gif", "GIF"));
    g.mail->setMessage("<<<<logo.gif>>>>");
    ASSERT_TRUE(g.send()) << shown(g.events->failures);
    EXPECT_EQ(g.mail->Message(), "<<<<logo.gif>>>>");
    EXPECT_EQ(g.mail->embeddedFlags(), (QVector<bool>{false}));
}

TEST(MessageSending, TheWireCarriesTheComposedMessage)
{
    QTemporaryDir dir;
    // Two base64 pieces and a short one; two UU pieces of fifty lines and a line of 14 bytes.
    const QString big = writeFile(dir, "a.bin", sample(11400 * 2 + 59, 6));
    const QString small = writeFile(dir, "b.txt", sample(14, 7));
    for (const bool mime : {true, false}) {
        ScriptedSend f;
        f.mail->setEncodeType(mime ? clsSendMail::MimeEncoding : clsSendMail::UUEncoding);
        f.mail->setRecipient("clienti@example.org");
        f.mail->setSubject("Listino");
        f.mail->setMessage("Testo");
        f.mail->setAttachment(big + ";" + small);
        ASSERT_TRUE(f.send()) << shown(f.events->failures);
        const QString sent = f.control()->sent;
        QString data = sent.mid(sent.indexOf(u"\r\nDATA\r\n") + 8);
        data.truncate(data.indexOf(u"\r\n.\r\n") + 5);

        MessageInput in = composerInput("Testo");
        in.mime = mime;
        in.recipients = QStringList{"clienti@example.org"};
        in.subject = "Listino";
        in.attachments = {{big, "a.bin", false}, {small, "b.txt", false}};
        // The identifier is random; the rest is what the composer makes.
        in.messageId = data.mid(13, data.indexOf(u'>') - 13);
        EXPECT_EQ(shown(data), shown(Ansi::toUnicode(wireBytes(ComposeMessage(in))))) << mime;
    }
}

}
