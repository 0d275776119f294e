#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The composer: the message as data, made without a connection. ComposeMessage turns the
// engine's values into the header block and an ordered list of parts; the engine streams them
// (MessageSending.cpp), reading and encoding each attached file piece by piece.
//
// On the wire a message is: header, preamble, then for each part its header, its content and
// its trailer, then closing, then the terminator "." and CR LF, which is the dialogue's and not
// the message's.

// How an attached file's bytes go out.
enum class FileEncoding { Base64, UU };

// One attached file as the composer sees it.
struct ComposerAttachment {
    QString path;
    // The text after the last "/" of the path.
    QString fileName;
    // The file's embedded flag: a "cid:" reference to it was made, in this send or an earlier one.
    bool embedded = false;
};

// Everything a message is made of.
struct MessageInput {
    QString from;
    QString fromDisplayName;
    QStringList recipients;
    // Paired with the addresses by position; a missing name is an empty one.
    QStringList recipientNames;
    QStringList ccRecipients;
    QStringList ccNames;
    QString subject;
    QString replyToAddress;
    int priority = 3;
    QString priorityText;
    bool receipt = false;
    // MIME; otherwise the plain layout with UUencoded attachments.
    bool mime = true;
    bool asHTML = false;
    QString contentBase;
    // The prepared message text as it goes out, with its charset label and whether a byte
    // above 126 occurs.
    QByteArray messageBytes;
    QString messageCharset = QStringLiteral("iso-8859-1");
    bool eightBit = false;
    // An HTML message in MIME also carries this plain text: the text part becomes
    // multipart/alternative of the plain text and the HTML. Bytes prepared as messageBytes are.
    bool textAlternative = false;
    QByteArray alternativeBytes;
    QString alternativeCharset = QStringLiteral("iso-8859-1");
    bool alternativeEightBit = false;
    QVector<ComposerAttachment> attachments;
    // The list headers, each left out when empty: the address of a mailto: unsubscribe link,
    // an https link that unsubscribes with one click (which also brings List-Unsubscribe-Post)
    // and the List-Id value.
    QString unsubscribeMailto;
    QString unsubscribeUrl;
    QString listId;
    // The embedding flag of this send: some reference was rewritten to "cid:". Makes the
    // message multipart/related and gives embedded files their Content-ID.
    bool embedding = false;

    // Values that come from outside: the Message-ID without its angle brackets, the Date
    // header's value and, in MIME mode, the multipart boundary.
    QString messageId;
    QString date;
    QString boundary;
};

// One piece of the body: its header bytes, its content and the bytes that follow it.
struct MessagePart {
    enum class Content { Text, File };
    QByteArray header;
    Content content = Content::Text;
    // Content::Text: the bytes themselves.
    QByteArray text;
    // Content::File: the file to read and how to encode it.
    QString path;
    FileEncoding encoding = FileEncoding::Base64;
    QByteArray trailer;
    // Raised as Status just before the part goes out ("Sending Attachment, logo.gif...");
    // empty for the text.
    QString status;
};

struct ComposedMessage {
    // The header block, ending with the empty line that closes it.
    QByteArray header;
    // Multipart: the text before the first delimiter; otherwise empty.
    QByteArray preamble;
    // The message text first, then one part per attachment in list order.
    QVector<MessagePart> parts;
    // Multipart: the closing delimiter line; otherwise empty.
    QByteArray closing;
};

ComposedMessage ComposeMessage(const MessageInput& in);

// Base64 goes out in pieces of 11,400 bytes (200 lines of 57 bytes, so the pieces join into one
// body of full lines); UUencode in lines of 45 bytes, fifty lines to a piece.
inline constexpr qsizetype kBase64PieceBytes = 11400;
inline constexpr qsizetype kUULineBytes = 45;
inline constexpr int kUULinesPerPiece = 50;

inline constexpr qsizetype PieceBytes(FileEncoding encoding)
{
    return encoding == FileEncoding::Base64 ? kBase64PieceBytes : kUULineBytes * kUULinesPerPiece;
}

// The wire form of one piece of a file, read at a multiple of PieceBytes from its start:
// base64 lines, or UU lines each ending with CR LF (a line that begins with "." gets a second
// one, which the server removes). The piece must not be empty; base64 pads it to a multiple
// of 3 in place.
QByteArray EncodeFilePiece(FileEncoding encoding, QByteArray& piece);

// The bytes a file of fileSize bytes becomes on the wire: base64 lines of 76 characters, or UU
// lines of 45 bytes with the "." doubled at the start of a line (EncodeFilePiece's layout).
qint64 EncodedFileSize(FileEncoding encoding, qint64 fileSize);

// The message's size as it goes out between the go-ahead and the final ".": every byte of the
// header, parts and closing, the files encoded, dot-stuffing included. The size of each file
// is asked of fileSize. Dot-stuffing counts, so the figure is the exact number of bytes sent,
// never below the message's own size, as SIZE= must be.
qint64 MessageWireSize(const ComposedMessage& message, const std::function<qint64(const QString& path)>& fileSize);

// The content type recorded for the file name's extension, or fallback.
QString ContentTypeOf(const QString& fileName, const QString& fallback);
// The content type an attached file goes out with: its recorded one, application/octet-stream
// when there is none or when it is a message/ type, which base64 may not carry.
QString AttachmentContentType(const QString& fileName);
