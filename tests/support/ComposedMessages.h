#pragma once

#include "engine/MessageComposer.h"
#include "engine/MessageText.h"
#include "platform/Ansi.h"

#include <QFile>
#include <QStringList>

// The composer's fixed moment: 15 January 2025, 09:07:03.250 local time at +0100.
inline const QString kComposerBoundary = QStringLiteral("----_=_NextPart_000_0000B268.0243ACCF");
inline const QString kComposerDate = QStringLiteral("Wed, 15 Jan 2025 09:07:03 +0100");
inline const QString kComposerMessageId = QStringLiteral("20250115080703250.Kq3Tz0bW8xYcLm2Pd5Hs@pc01.example.org");

// The message text as the Message setter stores it.
inline void setMessageText(MessageInput& in, const QString& text)
{
    const EncodedMessageText encoded = EncodeMessageText(PrepareMessageText(text));
    in.messageBytes = encoded.bytes;
    in.messageCharset = encoded.charset;
    in.eightBit = encoded.eightBit;
}

// An input from the sender news@example.org at the fixed moment, holding the text.
inline MessageInput composerInput(const QString& text = {})
{
    MessageInput in;
    in.from = QStringLiteral("news@example.org");
    in.messageId = kComposerMessageId;
    in.date = kComposerDate;
    in.boundary = kComposerBoundary;
    setMessageText(in, text);
    return in;
}

// The whole message as it goes out, followed by the terminator: each file read and encoded
// in the pieces the engine sends. An unreadable file gives "<unreadable path>".
inline QByteArray wireBytes(const ComposedMessage& message)
{
    QByteArray out = message.header + message.preamble;
    for (const MessagePart& part : message.parts) {
        out += part.header;
        if (part.content == MessagePart::Content::Text) {
            out += part.text;
        } else {
            QFile file(part.path);
            if (!file.open(QIODevice::ReadOnly))
                return out + "<unreadable " + part.path.toUtf8() + ">";
            for (QByteArray piece = file.read(PieceBytes(part.encoding)); !piece.isEmpty();
                 piece = file.read(PieceBytes(part.encoding)))
                out += EncodeFilePiece(part.encoding, piece);
        }
        out += part.trailer;
    }
    return out + message.closing + ".\r\n";
}

// The message as it goes out, cut into lines at CR LF, read as Windows-1252.
inline QStringList wireLines(const ComposedMessage& message)
{
    return Ansi::toUnicode(wireBytes(message)).split(QStringLiteral("\r\n"));
}

// The statuses raised while the parts go out.
inline QStringList partStatuses(const ComposedMessage& message)
{
    QStringList statuses;
    for (const MessagePart& part : message.parts)
        if (!part.status.isEmpty())
            statuses << part.status;
    return statuses;
}
