#include "engine/PendingMessages.h"
#include "platform/Ansi.h"
#include "tests/support/ComposedMessages.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/ScriptedSend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

// What the engine does while it streams a composed message: reading the files, the failures on
// the way, the pacing after an attachment, and the embedding it does before it composes.
namespace {

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

QByteArray sample(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 3)) & 0xFF);
    return bytes;
}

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
