#include "engine/HeaderText.h"
#include "engine/HtmlEmbedding.h"
#include "engine/HtmlToText.h"
#include "engine/MessageComposer.h"
#include "engine/MessageText.h"
#include "engine/PendingMessages.h"
#include "engine/SizeEstimate.h"
#include "engine/clsSendMail.h"

#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

// The engine's side of the message: the values the composer needs from the engine's state, the
// clock and the connection, and the loop that streams the composed message to the server.

namespace {

// After each attachment the control's queue is let down to this many bytes.
constexpr qint32 kPacingBytes = 4096;
// While a file goes out, the control never holds more than this queued: a slow server costs
// time, not memory.
constexpr qint32 kQueueLimit = 1 << 20;
constexpr int kProgressWaitSeconds = 2;

// A line of the prepared text begins with "..": looked for at each ".", which a letter holds
// far fewer of than characters.
bool hasDoubledLineStart(QStringView text)
{
    for (qsizetype i = text.indexOf(u'.'); i >= 0 && i + 1 < text.size(); i = text.indexOf(u'.', i + 1))
        if (i >= 2 && text[i + 1] == u'.' && text[i - 1] == u'\n' && text[i - 2] == u'\r')
            return true;
    return false;
}

}

void clsSendMail::EncodeStoredMessage()
{
    EncodedMessageText encoded = EncodeMessageText(m_Message);
    m_messageBytes = std::move(encoded.bytes);
    m_messageCharset = encoded.charset;
    m_eightBit = encoded.eightBit;
}

const EncodedMessageText& clsSendMail::PlainTextReading()
{
    // The text it was made from is most often the very same string, which needs no comparing.
    const bool same = m_plainReading.given.constData() == m_Message.constData()
                      && m_plainReading.given.size() == m_Message.size();
    if (!m_plainReading.known || (!same && m_plainReading.given != m_Message)) {
        // The stored text has its line starts "." doubled for the wire; the reading is made
        // from the text as written and prepared in its turn.
        QString html = m_Message;
        if (hasDoubledLineStart(html))
            html.replace(QStringLiteral("\r\n.."), QStringLiteral("\r\n."));
        if (html.startsWith(QStringLiteral("..")))
            html.remove(0, 1);
        m_plainReading.text = EncodeMessageText(PrepareMessageText(HtmlToPlainText(html)));
        m_plainReading.given = m_Message;
        m_plainReading.known = true;
    }
    return m_plainReading.text;
}

bool clsSendMail::EmbedHtmlObjects(bool& embedded)
{
    embedded = false;
    const EmbeddedMessage result =
        EmbedAttachedFiles(m_Message, m_AsHTML, m_attachments.fileNames, m_attachments.embedded);
    m_attachments.embedded = result.flags;
    embedded = result.embedded;
    if (embedded) {
        m_Message = result.text;
        EncodeStoredMessage();
    }
    return true;
}

qint32 clsSendMail::EstimateMessageSize(bool)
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
    if (m_TextAlternative && m_AsHTML && in.mime)
        in.textAlternativeBytes = PlainTextReading().bytes.size();
    in.attachmentCount = m_attachments.count;
    in.totalFileSize = m_attachments.totalFileSize;
    in.totalNameLength = m_attachments.totalNameLength;
    return EstimateSize(in);
}

QString clsSendMail::MakeMessageId(const QDateTime& local)
{
    const int bias = m_platform.clock ? m_platform.clock->zoneBiasMinutes() : 0;
    // Local wall time plus the bias is UTC; worked out on plain date and time, free of the
    // machine's own zone rules.
    const QDateTime utc = QDateTime(local.date(), local.time(), QTimeZone::utc()).addSecs(qint64(bias) * 60);
    return m_messageIds.make(utc, sckMail->LocalIP(), sckMail->RemoteHost(), m_from);
}

MessageInput clsSendMail::ComposerInput(bool embedded)
{
    MessageInput in;
    in.from = m_from;
    in.fromDisplayName = m_FromDisplayName;
    in.recipients = m_Recipient;
    in.recipientNames = m_RecipientDisplayName;
    in.ccRecipients = m_CcRecipient;
    in.ccNames = m_CcDisplayName;
    in.subject = m_Subject;
    in.replyToAddress = m_ReplyToAddress;
    in.priority = m_Priority;
    in.priorityText = m_priorityText;
    in.receipt = m_Receipt;
    in.mime = m_EncodeType == MimeEncoding;
    in.asHTML = m_AsHTML;
    in.contentBase = m_ContentBase;
    in.messageBytes = m_messageBytes;
    in.messageCharset = m_messageCharset;
    in.eightBit = m_eightBit;
    in.embedding = embedded;
    in.unsubscribeMailto = m_UnsubscribeMailto;
    in.unsubscribeUrl = m_UnsubscribeUrl;
    in.listId = m_ListId;
    if (m_TextAlternative && m_AsHTML && in.mime) {
        const EncodedMessageText& plain = PlainTextReading();
        in.textAlternative = true;
        in.alternativeBytes = plain.bytes;
        in.alternativeCharset = plain.charset;
        in.alternativeEightBit = plain.eightBit;
    }
    for (int i = 0; i < m_attachments.count; ++i)
        in.attachments.append({m_Attachment.value(i), m_attachments.fileNames.value(i), m_attachments.embedded.value(i)});

    const QDateTime local = m_platform.clock ? m_platform.clock->now() : QDateTime::currentDateTime();
    in.messageId = MakeMessageId(local);
    in.date = FormatMessageDate(local, m_dayNames, m_monthNames, m_zoneOffset);
    if (in.mime)
        in.boundary = MessageBoundary(local);
    return in;
}

bool clsSendMail::FailMessageData(const QString& description)
{
    AddError(description);
    AbortWithErrors();
    m_session.abort = true;
    return false;
}

bool clsSendMail::ComposeForSend(bool embedded, ComposedMessage& message)
{
    try {
        message = ComposeMessage(ComposerInput(embedded));
        // Signed before MAIL FROM, so that the size it declares counts the signature too.
        return !DkimConfigured() || SignMessage(message);
    } catch (const std::exception& e) {
        return FailMessageData(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return FailMessageData(QStringLiteral("The message could not be composed"));
    }
}

bool clsSendMail::SendMessageData(const ComposedMessage& message)
{
    try {
        const auto send = [this](const QByteArray& bytes) {
            if (!bytes.isEmpty())
                sckMail->SendDataMore(bytes);
        };
        send(message.header + message.preamble);
        for (const MessagePart& part : message.parts) {
            if (!part.status.isEmpty())
                emit Status(part.status);
            send(part.header);
            if (part.content == MessagePart::Content::Text) {
                // The text goes out as it is, in one call, however long it is.
                send(part.text);
                send(part.trailer);
                continue;
            }
            if (!SendEncodedFile(part.path, part.encoding == FileEncoding::Base64 ? MimeEncoding : UUEncoding))
                return false;
            send(part.trailer);
            if (!PaceQueue(kPacingBytes))
                return false;
        }
        send(message.closing);
        // Interrupted now, the message ends without its ".": the server drops it.
        if (m_interruptRequested) {
            EndForInterrupt(false);
            return false;
        }
        // The reply to "." goes to the transaction step that waits for it next.
        ExpectReply();
        QStringList named;
        named.reserve(m_session.named.size());
        for (const qsizetype recipient : std::as_const(m_session.named))
            named.append(m_outcomes.at(recipient).address);
        emit TransactionEnding(named);
        // A slot that could not record the mail as going (a journal that cannot be written)
        // interrupts it here: the "." does not go and the server drops the mail.
        if (m_interruptRequested) {
            EndForInterrupt(false);
            return false;
        }
        m_session.stage = SessionState::Stage::AfterDot;
        sckMail->SendData(QByteArrayLiteral(".\r\n"));
        return !m_session.abort;
    } catch (const std::exception& e) {
        return FailMessageData(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        return FailMessageData(QStringLiteral("The message could not be sent"));
    }
}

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
            if (!m_session.abort)
                TimeoutFailure();
            return false;
        }
    }
    return !m_session.abort;
}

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

    const FileEncoding encoding = mode == MimeEncoding ? FileEncoding::Base64 : FileEncoding::UU;
    qint64 remaining = file.size();
    // One buffer for every piece of the file, read in place: the file is never held whole.
    QByteArray piece;
    while (remaining > 0) {
        const qint64 size = std::min<qint64>(PieceBytes(encoding), remaining);
        if (encoding == FileEncoding::Base64)
            m_session.progressSeen = false;
        piece.resize(size);
        if (file.read(piece.data(), size) != size)
            return FailMessageData(unreadable(file.error() == QFile::NoError
                                                  ? QStringLiteral("the file became shorter while it was sent")
                                                  : file.errorString()));
        if (sckMail->State() != TcpControl::Connected)
            return FailMessageData(PendingMessages::SocketNotOpen);
        sckMail->SendData(EncodeFilePiece(encoding, piece));
        remaining -= size;
        // After a base64 piece the control's report of progress is awaited a little; UU lines
        // go out fifty at a time, and then the queued events run.
        if (encoding == FileEncoding::Base64)
            WaitForCondition([this] { return m_session.progressSeen; }, kProgressWaitSeconds, false);
        else if (m_platform.pump)
            m_platform.pump->processOnce();
        if (m_session.abort)
            return false;
        if (m_session.bytesRemaining > kQueueLimit && !PaceQueue(kQueueLimit))
            return false;
    }
    return true;
}

QString clsSendMail::GetContentType(const QString& strFile, const QString& strDefault)
{
    try {
        return ContentTypeOf(strFile, strDefault);
    } catch (...) {
        return strDefault;
    }
}
