#include "engine/MessageComposer.h"

#include "engine/AddressValidation.h"
#include "engine/Codecs.h"
#include "engine/HeaderText.h"
#include "engine/Limits.h"
#include "platform/Ansi.h"
#include "platform/ContentTypes.h"

namespace {

const QByteArray kLineEnd = QByteArrayLiteral("\r\n");

// Header text goes out through the code page, as the control sends text.
void addLine(QByteArray& out, const QString& line)
{
    out += Ansi::fromUnicode(line);
    out += kLineEnd;
}

// An address between angle brackets: an international domain in its ASCII form, as the
// envelope carries it, since a header allows no 8-bit address.
QString headerAddress(const QString& address)
{
    return HeaderSafe(AsciiDomainAddress(address));
}

// What stands before an address that has no display name: the address as typed, quoted, or
// as encoded words when it holds a character outside ASCII (an international domain).
QString namelessText(const QString& typed, qsizetype room)
{
    for (const QChar c : typed)
        if (c.unicode() > 127)
            return EncodeHeaderText(typed, true, room);
    return QuotedHeaderString(typed);
}

// The sender as a header value, for a header whose name and ": " take prefixLength.
QString senderValue(const MessageInput& in, qsizetype prefixLength)
{
    const QString address = headerAddress(in.from);
    const QString name = in.fromDisplayName.trimmed().isEmpty() ? QString() : in.fromDisplayName;
    // What the line leaves for the name after the header's name and " <address>".
    const qsizetype room = kMaxLineLength - prefixLength - address.size() - 3;
    const QString shown = name.isEmpty() ? namelessText(in.from, room) : EncodeHeaderText(name, true, room);
    return shown + QStringLiteral(" <") + address + u'>';
}

// The To or Cc text: one address per line, each with its name or its quoted address.
QString addressListText(const QStringList& addresses, const QStringList& names)
{
    QString text;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString address = headerAddress(addresses.at(i));
        const QString name = names.value(i);
        // The line holds "To: " or "Cc: " (a tab on later lines), the name, " <address>" and
        // the comma before the next one.
        const qsizetype room = kMaxLineLength - (i == 0 ? 4 : 1) - address.size() - 3 - (i + 1 < addresses.size() ? 1 : 0);
        text += name.isEmpty() ? namelessText(addresses.at(i).trimmed(), room) : EncodeHeaderText(name, true, room);
        text += QStringLiteral(" <") + address + u'>';
        if (i + 1 < addresses.size())
            text += QStringLiteral(", \r\n\t");
    }
    return text;
}

// The List-Id value: its name before the "<" as encoded words when it holds a character
// outside ASCII, the rest as given.
QString listIdValue(const QString& value)
{
    const QString safe = HeaderSafe(value);
    const qsizetype open = safe.lastIndexOf(u'<');
    const QString name = open > 0 ? safe.first(open).trimmed() : QString();
    for (const QChar c : name)
        if (c.unicode() > 126)
            return EncodeHeaderText(name, false, kMaxLineLength - 9) + u' ' + safe.sliced(open);
    return safe;
}

// List-Unsubscribe with its links in angle brackets, one per line as in the examples of
// one-click unsubscribing (the mailto: link first);
// the https link also brings List-Unsubscribe-Post, whose value is the one one-click
// unsubscribing defines. List-Id as given.
void addListHeaders(QByteArray& out, const MessageInput& in)
{
    QStringList links;
    if (!in.unsubscribeMailto.isEmpty())
        links.append(QStringLiteral("<mailto:") + headerAddress(in.unsubscribeMailto)
                     + QStringLiteral("?subject=unsubscribe>"));
    if (!in.unsubscribeUrl.isEmpty())
        links.append(u'<' + HeaderSafe(in.unsubscribeUrl) + u'>');
    if (!links.isEmpty())
        addLine(out, QStringLiteral("List-Unsubscribe: ") + links.join(QStringLiteral(",\r\n ")));
    if (!in.unsubscribeUrl.isEmpty())
        addLine(out, QStringLiteral("List-Unsubscribe-Post: List-Unsubscribe=One-Click"));
    if (!in.listId.isEmpty())
        addLine(out, QStringLiteral("List-Id: ") + listIdValue(in.listId));
}

QByteArray headerBlock(const MessageInput& in)
{
    QByteArray out;
    addLine(out, QStringLiteral("Message-ID: <") + in.messageId + u'>');
    const QString fromField = QStringLiteral("From: ");
    addLine(out, fromField + senderValue(in, fromField.size()));
    const QString to = addressListText(in.recipients, in.recipientNames);
    // An empty To field is malformed; a mail sent to blind copies only says so instead.
    addLine(out, QStringLiteral("To: ") + (to.isEmpty() ? QStringLiteral("undisclosed-recipients:;") : to));
    const QString cc = addressListText(in.ccRecipients, in.ccNames);
    if (!cc.isEmpty())
        addLine(out, QStringLiteral("Cc: ") + cc);
    const QString subjectField = QStringLiteral("Subject: ");
    addLine(out, subjectField + EncodeHeaderText(in.subject, false, kMaxLineLength - subjectField.size()));
    if (!in.replyToAddress.isEmpty())
        addLine(out, QStringLiteral("Reply-to: <") + headerAddress(in.replyToAddress) + u'>');
    addLine(out, QStringLiteral("Date: ") + in.date);
    addListHeaders(out, in);
    if (!in.mime)
        return out;
    addLine(out, QStringLiteral("MIME-Version: 1.0"));
    if (in.priority != 3) {
        addLine(out, QStringLiteral("X-Priority: ") + QString::number(in.priority));
        addLine(out, QStringLiteral("X-MSMail-Priority: ") + in.priorityText);
    }
    if (in.receipt) {
        const QString receiptField = QStringLiteral("Disposition-Notification-To: ");
        addLine(out, receiptField + senderValue(in, receiptField.size()));
    }
    return out;
}

// The headers of the text: the message's own in the single-part layout, the first part's in
// the multipart layout.
QByteArray textHeaders(bool asHTML, const QString& charset, bool eightBit, const QString& contentBase)
{
    QByteArray out;
    addLine(out, asHTML ? QStringLiteral("Content-Type: text/html;") : QStringLiteral("Content-Type: text/plain;"));
    addLine(out, QStringLiteral("\tcharset=\"") + charset + u'"');
    addLine(out, QStringLiteral("Content-Transfer-Encoding: ") + (eightBit ? QStringLiteral("8bit") : QStringLiteral("7bit")));
    if (asHTML && !contentBase.isEmpty())
        addLine(out, QStringLiteral("Content-Base: \"") + HeaderSafe(contentBase) + u'"');
    return out;
}

QByteArray textHeaders(const MessageInput& in)
{
    return textHeaders(in.asHTML, in.messageCharset, in.eightBit, in.contentBase);
}

bool hasAlternative(const MessageInput& in)
{
    return in.mime && in.asHTML && in.textAlternative;
}

// The boundary inside multipart/alternative; neither it nor the outer one begins the other.
QString alternativeBoundary(const MessageInput& in)
{
    return QStringLiteral("=_alt_") + in.boundary;
}

// What opens multipart/alternative after its own header: the plain text as the first part,
// then the headers of the HTML part, whose content follows.
QByteArray alternativeOpening(const MessageInput& in)
{
    const QString boundary = alternativeBoundary(in);
    QByteArray out;
    addLine(out, QStringLiteral("--") + boundary);
    out += textHeaders(false, in.alternativeCharset, in.alternativeEightBit, QString());
    out += kLineEnd;
    out += in.alternativeBytes;
    if (!in.alternativeBytes.endsWith(kLineEnd))
        out += kLineEnd;
    out += kLineEnd;
    addLine(out, QStringLiteral("--") + boundary);
    out += textHeaders(in);
    out += kLineEnd;
    return out;
}

QByteArray alternativeType(const MessageInput& in)
{
    QByteArray out;
    addLine(out, QStringLiteral("Content-Type: multipart/alternative;"));
    addLine(out, QStringLiteral("\tboundary=\"") + alternativeBoundary(in) + u'"');
    return out;
}

MessagePart attachmentPart(const MessageInput& in, const ComposerAttachment& file)
{
    MessagePart part;
    part.content = MessagePart::Content::File;
    part.path = file.path;
    const QString& name = file.fileName;
    part.status = (file.embedded ? QStringLiteral("Sending Embedded File, ") : QStringLiteral("Sending Attachment, ")) + name
        + QStringLiteral("...");
    if (!in.mime) {
        part.encoding = FileEncoding::UU;
        addLine(part.header, QStringLiteral("begin 600 ") + HeaderSafe(name));
        // The zero-length line before "end" is what uudecode expects.
        part.trailer = QByteArrayLiteral("`\r\nend\r\n");
        return part;
    }
    part.encoding = FileEncoding::Base64;
    addLine(part.header, QStringLiteral("--") + in.boundary);
    addLine(part.header, QStringLiteral("Content-Type: ") + HeaderSafe(AttachmentContentType(name)) + u';');
    addLine(part.header, QStringLiteral("\t") + FileNameParameter(QStringLiteral("name"), name));
    addLine(part.header, QStringLiteral("Content-Transfer-Encoding: base64"));
    addLine(part.header, QStringLiteral("Content-Disposition: attachment;"));
    addLine(part.header, QStringLiteral("\t") + FileNameParameter(QStringLiteral("filename"), name));
    // A flag left from an earlier send names the file embedded, but only a reference made in
    // this send needs its Content-ID.
    if (file.embedded && in.embedding)
        addLine(part.header, QStringLiteral("Content-ID: <") + HeaderSafe(ContentIdText(name)) + u'>');
    part.header += kLineEnd;
    part.trailer = kLineEnd;
    return part;
}

}

ComposedMessage ComposeMessage(const MessageInput& in)
{
    ComposedMessage message;
    message.header = headerBlock(in);
    const bool multipart = in.mime && !in.attachments.isEmpty();

    MessagePart text;
    if (multipart) {
        addLine(message.header, in.embedding ? QStringLiteral("Content-Type: multipart/related;")
                                             : QStringLiteral("Content-Type: multipart/mixed;"));
        addLine(message.header, QStringLiteral("\tboundary=\"") + in.boundary + u'"');
        message.header += kLineEnd;
        message.preamble = QByteArrayLiteral("This is a multi-part message in MIME format.\r\n\r\n");
        addLine(text.header, QStringLiteral("--") + in.boundary);
        if (hasAlternative(in)) {
            text.header += alternativeType(in);
            text.header += kLineEnd;
            text.header += alternativeOpening(in);
        } else {
            text.header += textHeaders(in);
            text.header += kLineEnd;
        }
        message.closing = Ansi::fromUnicode(QStringLiteral("--") + in.boundary + QStringLiteral("--")) + kLineEnd;
    } else if (hasAlternative(in)) {
        message.header += alternativeType(in);
        message.header += kLineEnd;
        message.preamble = QByteArrayLiteral("This is a multi-part message in MIME format.\r\n\r\n");
        text.header = alternativeOpening(in);
        message.closing = Ansi::fromUnicode(QStringLiteral("--") + alternativeBoundary(in) + QStringLiteral("--")) + kLineEnd;
    } else {
        if (in.mime)
            message.header += textHeaders(in);
        message.header += kLineEnd;
    }
    text.text = in.messageBytes;
    text.trailer = in.attachments.isEmpty() ? kLineEnd : kLineEnd + kLineEnd;
    // The alternative inside an outer multipart ends before the outer's next part.
    if (multipart && hasAlternative(in))
        text.trailer = kLineEnd + Ansi::fromUnicode(QStringLiteral("--") + alternativeBoundary(in) + QStringLiteral("--"))
                       + kLineEnd + kLineEnd;
    message.parts.append(text);

    for (const ComposerAttachment& file : in.attachments)
        message.parts.append(attachmentPart(in, file));
    return message;
}

QByteArray EncodeFilePiece(FileEncoding encoding, QByteArray& piece)
{
    if (encoding == FileEncoding::Base64)
        return EncodeBase64Bytes(piece);
    QByteArray lines;
    lines.reserve((piece.size() / kUULineBytes + 1) * 64);
    for (qsizetype at = 0; at < piece.size(); at += kUULineBytes) {
        const QByteArray line = UUEncodeBytes(QByteArrayView(piece).sliced(at, std::min(kUULineBytes, piece.size() - at)));
        // A line of 14 bytes begins with "."; the server would strip it.
        if (line.startsWith('.'))
            lines += '.';
        lines += line;
        lines += kLineEnd;
    }
    return lines;
}

QString AttachmentContentType(const QString& fileName)
{
    const QString octets = QStringLiteral("application/octet-stream");
    const QString type = ContentTypeOf(fileName, octets);
    // A message/ type may not be sent in base64 (a saved .eml is message/rfc822); as plain
    // bytes it arrives whole.
    return type.startsWith(QStringLiteral("message/"), Qt::CaseInsensitive) ? octets : type;
}

qint64 EncodedFileSize(FileEncoding encoding, qint64 fileSize)
{
    if (fileSize <= 0)
        return 0;
    if (encoding == FileEncoding::Base64) {
        // Pieces are whole lines, so the file encodes as if in one go.
        constexpr qint64 groupsPerLine = 19;
        const qint64 groups = (fileSize + 2) / 3;
        const qint64 lines = (groups + groupsPerLine - 1) / groupsPerLine;
        return 4 * groups + 2 * lines;
    }
    const qint64 fullLines = fileSize / kUULineBytes;
    const qint64 rest = fileSize % kUULineBytes;
    // A full line is its length character, 60 characters and CR LF.
    qint64 size = fullLines * (1 + 4 * (kUULineBytes / 3) + 2);
    if (rest > 0) {
        size += 1 + 4 * ((rest + 2) / 3) + 2;
        // Only a line of 14 bytes starts with ".", and only the last line can be that short.
        if (rest == 14)
            size += 1;
    }
    return size;
}

qint64 MessageWireSize(const ComposedMessage& message, const std::function<qint64(const QString& path)>& fileSize)
{
    qint64 size = message.header.size() + message.preamble.size() + message.closing.size();
    for (const MessagePart& part : message.parts) {
        size += part.header.size() + part.trailer.size();
        if (part.content == MessagePart::Content::Text)
            size += part.text.size();
        else
            size += EncodedFileSize(part.encoding, fileSize(part.path));
    }
    return size;
}

QString ContentTypeOf(const QString& fileName, const QString& fallback)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    if (dot < 0)
        return fallback;
    const QString type = ContentTypeForExtension(fileName.mid(dot));
    return type.isEmpty() ? fallback : type;
}
