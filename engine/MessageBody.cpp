/*
 * Writes the content of one message to the SMTP connection: headers, text, then attachments in
 * base64 or uuencoded form, ended by the lone dot. Embedding comes before sending, since it can
 * rewrite the HTML, encode it again and set the flags that the attachment headers depend on. File
 * pieces are queued one after another, and the byte count kept in m_session tells when to wait for
 * the queue to drain. A failure or an abort comes back as false through each level, so nothing
 * more of the message is queued after it.
 */
#include "engine/Codecs.h"
#include "engine/HeaderText.h"
#include "engine/HtmlEmbedding.h"
#include "engine/MessageText.h"
#include "engine/PendingMessages.h"
#include "engine/SizeEstimate.h"
#include "engine/clsSendMail.h"
#include "platform/Ansi.h"
#include "platform/ContentTypes.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QByteArray kLineEnd = QByteArrayLiteral("\r\n");
// A multiple of 57, the bytes that make one base64 line of 76 characters: 11400 is 200 whole
// lines. Pieces encoded separately therefore join without padding or a short line in the middle of
// the file.
constexpr qint64 kBase64Chunk = 11400;
constexpr qint64 kUULineBytes = 45;
constexpr int kUULinesPerPass = 50;
// After each attachment the control's queue is let down to this many bytes.
constexpr qint32 kPacingBytes = 4096;
// While a file goes out, the control never holds more than this queued: a slow server costs
// time, not memory.
constexpr qint32 kQueueLimit = 1 << 20;
// The longest pause for progress after each base64 piece. Running out of it is no error.
constexpr int kProgressWaitSeconds = 2;

}

void clsSendMail::EncodeStoredMessage()
{
    // Bytes, charset and the 8-bit mark come from one encoding pass and are replaced together,
    // because the part headers describe exactly these bytes. Any change to m_Message needs this
    // call again before sending.
    EncodedMessageText encoded = EncodeMessageText(m_Message);
    m_messageBytes = std::move(encoded.bytes);
    m_messageCharset = encoded.charset;
    m_eightBit = encoded.eightBit;
}

// Points references in the HTML at the attachments. It works on copies of the text and the flags,
// so a name that can't be embedded leaves both members as they were; the output parameter means
// something only when the result is true.
bool clsSendMail::EmbedHtmlObjects(bool& embedded)
{
    embedded = false;
    if (m_attachmentCount <= 0 || !m_AsHTML)
        return true;
    QString text = m_Message;
    QVector<bool> flags = m_embedded;
    // Attachments added since the last run start as false, while flags set by an earlier run stay
    // set. That is why the caller gets a separate answer for this run.
    flags.resize(m_attachmentCount);
    for (int i = 0; i < m_attachmentCount; ++i) {
        const QString name = m_attachmentFileNames.value(i);
        const QString id = ContentIdText(name);
        bool rewritten = false;
        if (!EmbedReferences(text, name, rewritten, id)) {
            AddError(PendingMessages::CannotEmbed + name);
            return false;
        }
        // A name that is not ASCII is referred to by its encoded form once rewritten (and
        // HTML editors write it so): a second run over the text finds it there.
        if (id != name) {
            bool again = false;
            if (!EmbedReferences(text, id, again, id)) {
                AddError(PendingMessages::CannotEmbed + name);
                return false;
            }
            rewritten = rewritten || again;
        }
        if (rewritten) {
            flags[i] = true;
            embedded = true;
        }
    }
    m_embedded = flags;
    if (embedded) {
        // "cid:" lengthens lines the setter has already broken at 998.
        m_Message = BreakLongLines(text);
        EncodeStoredMessage();
    }
    return true;
}

// Opens no file: the attachments enter the estimate only through their count and the totals kept
// for their sizes and names.
qint32 clsSendMail::EstimateMessageSize(bool) const
{
    SizeEstimateInput in;
    in.from = m_from;
    in.fromDisplayName = m_FromDisplayName;
    in.replyToAddress = m_ReplyToAddress;
    in.subject = m_Subject;
    in.message = m_Message;
    in.contentBase = m_ContentBase;
    in.username = m_Username;
    in.password = m_Password;
    in.recipients = m_Recipient;
    in.recipientNames = m_RecipientDisplayName;
    in.ccRecipients = m_CcRecipient;
    in.ccNames = m_CcDisplayName;
    in.bccRecipients = m_BccRecipient;
    in.useAuthentication = m_UseAuthentication;
    in.mime = m_EncodeType == MimeEncoding;
    in.asHTML = m_AsHTML;
    in.receipt = m_Receipt;
    in.attachmentCount = m_attachmentCount;
    in.totalFileSize = m_totalFileSize;
    in.totalNameLength = m_totalNameLength;
    return EstimateSize(in);
}

// Always returns false, so a caller can report the error and leave in one statement. The abort
// flag also stops the sending and waiting loops that check it.
bool clsSendMail::FailMessageData(const QString& description)
{
    AddError(description);
    AbortWithErrors();
    m_session.abort = true;
    return false;
}

// The parameter says whether this send made references to attachments; it chooses
// multipart/related over multipart/mixed. The result is true only when the final dot was queued
// and no abort was seen.
bool clsSendMail::SendMessageData(bool embedded)
{
    try {
        const auto send = [this](const QString& line) { sckMail->SendData(line + QStringLiteral("\r\n")); };
        QString boundary;
        // The boundary used for every part below comes from this call, so it has to run first.
        SendHeaderBlock(boundary);
        const bool mime = m_EncodeType == MimeEncoding;
        // Without MIME there are no boundaries at all: uuencoded blocks simply follow the text in
        // the same body.
        const bool multipart = mime && m_attachmentCount > 0;
        if (multipart) {
            send(embedded ? QStringLiteral("Content-Type: multipart/related;") : QStringLiteral("Content-Type: multipart/mixed;"));
            // The leading tab makes this a continuation of the Content-Type line. The empty line
            // after it ends the message headers, so the text's own headers belong to the first
            // part.
            sckMail->SendData(QStringLiteral("\tboundary=\"") + boundary + QStringLiteral("\"\r\n\r\n"));
            sckMail->SendData(QStringLiteral("This is a multi-part message in MIME format.\r\n\r\n"));
            send(QStringLiteral("--") + boundary);
        }
        if (mime) {
            send(m_AsHTML ? QStringLiteral("Content-Type: text/html;") : QStringLiteral("Content-Type: text/plain;"));
            send(QStringLiteral("\tcharset=\"") + m_messageCharset + u'"');
            send(QStringLiteral("Content-Transfer-Encoding: ") + (m_eightBit ? QStringLiteral("8bit") : QStringLiteral("7bit")));
            if (m_AsHTML && !m_ContentBase.isEmpty())
                send(QStringLiteral("Content-Base: \"") + HeaderSafe(m_ContentBase) + u'"');
        }
        // The empty line that ends the headers: those of the first part in a multipart message,
        // otherwise those of the message itself.
        sckMail->SendData(kLineEnd);
        // The text and its CR LF are one item on the wire; two calls spare a copy of the text.
        sckMail->SendData(m_messageBytes);
        sckMail->SendData(kLineEnd);
        if (m_attachmentCount > 0)
            sckMail->SendData(kLineEnd);

        for (int i = 0; i < m_attachmentCount; ++i) {
            const QString name = m_attachmentFileNames.value(i);
            const bool flag = m_embedded.value(i);
            emit Status((flag ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, ")) + name
                        + QStringLiteral("..."));
            if (!mime) {
                send(QStringLiteral("begin 600 ") + HeaderSafe(name));
                if (!SendEncodedFile(m_Attachment.value(i), UUEncoding))
                    return false;
                // The zero-length line before "end" is what uudecode expects.
                send(QStringLiteral("`\r\nend"));
            } else {
                send(QStringLiteral("--") + boundary);
                send(QStringLiteral("Content-Type: ") + HeaderSafe(GetContentType(name)) + u';');
                send(QStringLiteral("\t") + FileNameParameter(QStringLiteral("name"), name));
                send(QStringLiteral("Content-Transfer-Encoding: base64"));
                send(QStringLiteral("Content-Disposition: attachment;"));
                send(QStringLiteral("\t") + FileNameParameter(QStringLiteral("filename"), name));
                // Both conditions are needed: the flag may be left from an earlier send, in which
                // case this text has no new reference that needs a Content-ID.
                if (flag && embedded)
                    send(QStringLiteral("Content-ID: <") + HeaderSafe(ContentIdText(name)) + u'>');
                sckMail->SendData(kLineEnd);
                if (!SendEncodedFile(m_Attachment.value(i), MimeEncoding))
                    return false;
                sckMail->SendData(kLineEnd);
            }
            if (!PaceQueue(kPacingBytes))
                return false;
        }

        if (multipart)
            send(QStringLiteral("--") + boundary + QStringLiteral("--"));
        // The reply to "." goes to the transaction step that waits for it next.
        ExpectReply();
        sckMail->SendData(QByteArrayLiteral(".\r\n"));
        return !m_session.abort;
    } catch (const std::exception& e) {
        return FailMessageData(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return FailMessageData(QStringLiteral("The message could not be composed"));
    }
}

// Waits until at most limit bytes are queued. Each change in the count starts a new wait, so the
// timeout measures a standstill and not the whole transfer: with a limit of 4096, a drop from
// 20000 to 12000 ends one wait and begins another with the full time.
bool clsSendMail::PaceQueue(qint32 limit)
{
    while (m_session.bytesRemaining > limit) {
        if (m_session.abort)
            return false;
        const qint32 remembered = m_session.bytesRemaining;
        const bool moved = WaitForCondition(
            [this, remembered, limit] {
                return m_session.bytesRemaining != remembered || m_session.bytesRemaining < limit;
            },
            m_MessageTimeout, true);
        if (!moved) {
            // An abort also ends the wait, and it must not be reported as a timeout.
            if (!m_session.abort)
                TimeoutFailure();
            return false;
        }
    }
    return !m_session.abort;
}

// Sends one file in pieces and returns false after an abort or a reported failure. An empty file
// passes both loops untouched and succeeds with no data sent.
bool clsSendMail::SendEncodedFile(const QString& path, int mode)
{
    const auto unreadable = [&path](const QString& reason) {
        return PendingMessages::UnreadableAttachment + path + QStringLiteral(": ") + reason;
    };
    // Only an ordinary file is opened: a pipe put in its place would block the open.
    const QFileInfo info(path);
    if (!info.exists())
        return FailMessageData(unreadable(QStringLiteral("the file does not exist")));
    if (!info.isFile())
        return FailMessageData(unreadable(QStringLiteral("it is no ordinary file")));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return FailMessageData(unreadable(file.errorString()));
    // The size is taken once. Bytes appended during sending are left out, and a file that shrinks
    // makes a later read fall short, which fails the message.
    qint64 remaining = file.size();
    QByteArray chunk;
    // One buffer for every piece of the file, read in place.
    const auto readChunk = [&file, &chunk](qint64 size) {
        chunk.resize(size);
        return file.read(chunk.data(), size) == size;
    };
    const auto readFailure = [&file, &unreadable] {
        return unreadable(file.error() == QFile::NoError ? QStringLiteral("the file became shorter while it was sent")
                                                         : file.errorString());
    };

    if (mode == MimeEncoding) {
        while (remaining > 0) {
            const qint64 size = std::min(kBase64Chunk, remaining);
            // Cleared before the piece is queued, so that progress left from the previous piece
            // can't end the wait below at once.
            m_session.progressSeen = false;
            if (!readChunk(size))
                return FailMessageData(readFailure());
            // Checked for every piece, because events handled during the waits can close the
            // connection.
            if (sckMail->State() != TcpControl::Connected)
                return FailMessageData(PendingMessages::SocketNotOpen);
            sckMail->SendData(EncodeBase64Bytes(chunk));
            remaining -= size;
            // The result is ignored on purpose: after two seconds without progress the next piece
            // is queued anyway, and the queue limit below keeps memory bounded.
            WaitForCondition([this] { return m_session.progressSeen; }, kProgressWaitSeconds, false);
            if (m_session.abort)
                return false;
            if (m_session.bytesRemaining > kQueueLimit && !PaceQueue(kQueueLimit))
                return false;
        }
        return true;
    }

    QByteArray lines;
    lines.reserve(kUULinesPerPass * 64);
    int count = 0;
    while (remaining > 0) {
        // Only the last piece can be shorter than 45 bytes. The line's first character is its byte
        // count plus 32, so 45 gives "M" and 14 gives ".".
        const qint64 size = std::min(kUULineBytes, remaining);
        if (!readChunk(size))
            return FailMessageData(readFailure());
        if (sckMail->State() != TcpControl::Connected)
            return FailMessageData(PendingMessages::SocketNotOpen);
        const QString line = UUEncodeLine(Ansi::toUnicode(chunk));
        // A line of 14 bytes begins with "."; the server would strip it.
        if (line.startsWith(u'.'))
            lines += '.';
        lines += line.toLatin1();
        lines += kLineEnd;
        remaining -= size;
        // Fifty lines go out together, and then the queued events run.
        if (++count % kUULinesPerPass == 0 || remaining == 0) {
            // The last batch may be smaller: 5000 bytes make 112 lines, sent as 50, 50 and 12.
            sckMail->SendData(lines);
            lines.clear();
            if (m_platform.pump)
                m_platform.pump->processOnce();
            // An abort can be raised by the events just run, so it is checked before more is read.
            if (m_session.abort)
                return false;
            if (m_session.bytesRemaining > kQueueLimit && !PaceQueue(kQueueLimit))
                return false;
        }
    }
    return true;
}

// Falls back to the default when the name has no dot, the extension is unknown or the lookup
// throws.
QString clsSendMail::GetContentType(const QString& strFile, const QString& strDefault)
{
    try {
        const qsizetype dot = strFile.lastIndexOf(u'.');
        if (dot < 0)
            return strDefault;
        // The extension runs from the last dot and includes it: "a.tar.gz" is looked up as ".gz".
        const QString type = ContentTypeForExtension(strFile.mid(dot));
        return type.isEmpty() ? strDefault : type;
    } catch (...) {
        return strDefault;
    }
}
