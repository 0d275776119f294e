// The whole message of any subject, names, text or HTML and attachment names, as it goes out:
// every line ends with CR LF and no CR or LF stands alone, no line is over 998 bytes, no line is
// a lone "." before the terminator, the header blocks are fields and their continuations only,
// and a multipart message has a delimiter line for each part and its closing delimiter.
#include "engine/HtmlEmbedding.h"
#include "engine/Limits.h"
#include "engine/MessageComposer.h"
#include "engine/MessageText.h"
#include "fuzz/FuzzCheck.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

namespace {

// Two small files to attach: the names under test are the attachments' names, never a path.
const QString& attachedFile(int which)
{
    static QTemporaryDir dir;
    static const QString paths[2] = {dir.filePath(QStringLiteral("a.bin")), dir.filePath(QStringLiteral("b.bin"))};
    static const bool written = [] {
        for (int i = 0; i < 2; ++i) {
            QFile file(paths[i]);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            // ".\n" at a line start in UU and a length that is no multiple of 3 in base64.
            file.write(i == 0 ? QByteArray("GIF89a\0\1\2", 9) : QByteArray(200, '.'));
        }
        return true;
    }();
    FUZZ_CHECK(written);
    return paths[which];
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The message as it goes out, the terminator included, each file in the engine's pieces.
QByteArray wireBytes(const ComposedMessage& message)
{
    QByteArray out = message.header + message.preamble;
    for (const MessagePart& part : message.parts) {
        out += part.header;
        if (part.content == MessagePart::Content::Text) {
            out += part.text;
        } else {
            const QByteArray bytes = fileBytes(part.path);
            for (qsizetype at = 0; at < bytes.size(); at += PieceBytes(part.encoding)) {
                QByteArray piece = bytes.mid(at, PieceBytes(part.encoding));
                out += EncodeFilePiece(part.encoding, piece);
            }
        }
        out += part.trailer;
    }
    return out + message.closing + ".\r\n";
}

// Every line of a header block, up to its empty line, is a field ("Name: value") or the
// continuation of one.
void checkHeaderBlock(const QByteArray& block, bool needsEnd)
{
    if (block.isEmpty())
        return;
    FUZZ_CHECK(!needsEnd || block.endsWith("\r\n\r\n"));
    const QList<QByteArray> lines = block.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        FUZZ_CHECK(line.endsWith('\r'));
        line.chop(1);
        // The block's own fields end at its first empty line; a text part's header may carry
        // nested parts after it.
        if (line.isEmpty())
            return;
        if (line.startsWith("--") || line.startsWith("begin 600 "))
            continue;
        if (line.startsWith(' ') || line.startsWith('\t'))
            FUZZ_CHECK(i > 0);
        else if (line.indexOf(':') <= 0 || line.left(line.indexOf(':')).contains(' ')) {
            std::fprintf(stderr, "no header field: %s\n", line.toPercentEncoding(" :=<>\"/;@.-_").constData());
            FUZZ_CHECK(false);
        }
    }
}

QString text(const QByteArray& bytes) { return QString::fromUtf8(bytes); }

}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the layout; the rest are fields split at 0xFF (no UTF-8 byte):
    // subject, sender name, recipient name, message, then up to two attachment names.
    const int flags = data[0];
    const QList<QByteArray> fields = fuzz::bytes(data + 1, size - 1).split('\xff');
    const auto field = [&fields](qsizetype i) { return i < fields.size() ? text(fields.at(i)) : QString(); };

    MessageInput in;
    in.from = QStringLiteral("news@example.org");
    in.subject = field(0);
    in.fromDisplayName = field(1);
    in.recipients = {QStringLiteral("clienti@example.org")};
    in.recipientNames = {field(2)};
    in.mime = !(flags & 1);
    in.asHTML = flags & 2;
    in.receipt = flags & 4;
    in.textAlternative = flags & 8;
    in.messageId = QStringLiteral("20250115080703250.Kq3Tz0bW8xYcLm2Pd5Hs@pc01.example.org");
    in.date = QStringLiteral("Wed, 15 Jan 2025 09:07:03 +0100");
    in.boundary = QStringLiteral("----_=_NextPart_000_0000B268.0243ACCF");

    QStringList names;
    // Attachment names are names of files: at most 255 bytes.
    for (qsizetype i = 4; i < std::min<qsizetype>(fields.size(), 6); ++i) {
        QString name = field(i);
        while (name.toUtf8().size() > 255)
            name.chop(1);
        names << name;
    }
    // The engine's order: the text is prepared when set, references are embedded at the send.
    const EmbeddedMessage embedded =
        EmbedAttachedFiles(PrepareMessageText(field(3)), in.asHTML && in.mime, names, QVector<bool>(names.size(), false));
    const EncodedMessageText encoded = EncodeMessageText(embedded.text);
    in.messageBytes = encoded.bytes;
    in.messageCharset = encoded.charset;
    in.eightBit = encoded.eightBit;
    if (in.textAlternative) {
        const EncodedMessageText plain = EncodeMessageText(PrepareMessageText(field(3)));
        in.alternativeBytes = plain.bytes;
        in.alternativeCharset = plain.charset;
        in.alternativeEightBit = plain.eightBit;
    }
    in.embedding = embedded.embedded;
    for (qsizetype i = 0; i < names.size(); ++i)
        in.attachments.append({attachedFile(int(i)), names.at(i), embedded.flags.value(i)});

    const ComposedMessage message = ComposeMessage(in);
    const QByteArray wire = wireBytes(message);

    // CR LF only, lines of at most 998 bytes, the only lone "." the terminator.
    FUZZ_CHECK(wire.endsWith("\r\n.\r\n"));
    qsizetype start = 0;
    for (qsizetype i = 0; i < wire.size(); ++i) {
        if (wire.at(i) == '\r') {
            FUZZ_CHECK(i + 1 < wire.size() && wire.at(i + 1) == '\n');
            const qsizetype length = i - start;
            if (length > kMaxLineLength)
                std::fprintf(stderr, "long line: %s\n", wire.mid(start, 120).toPercentEncoding(" :=<>\"/;@.-_").constData());
            FUZZ_CHECK(length <= kMaxLineLength);
            if (length == 1 && wire.at(start) == '.')
                FUZZ_CHECK(i + 2 == wire.size());
            ++i;
            start = i + 1;
        } else {
            FUZZ_CHECK(wire.at(i) != '\n');
        }
    }

    checkHeaderBlock(message.header, true);
    for (const MessagePart& part : message.parts)
        if (in.mime && !part.header.isEmpty())
            checkHeaderBlock(part.header, part.header.startsWith("--"));

    // The parts parse back: a delimiter line opens each, the closing delimiter ends them.
    if (in.mime && !in.attachments.isEmpty()) {
        const QByteArray delimiter = "\r\n--" + in.boundary.toLatin1() + "\r\n";
        qsizetype opened = 0;
        for (qsizetype at = wire.indexOf(delimiter); at >= 0; at = wire.indexOf(delimiter, at + 1))
            ++opened;
        FUZZ_CHECK(opened >= message.parts.size());
        FUZZ_CHECK(wire.contains("\r\n--" + in.boundary.toLatin1() + "--\r\n"));
        // An embedded file's Content-ID is printable ASCII without blanks.
        for (qsizetype at = wire.indexOf("Content-ID: <"); at >= 0; at = wire.indexOf("Content-ID: <", at + 1)) {
            const qsizetype end = wire.indexOf("\r\n", at);
            const QByteArray id = wire.mid(at + 13, end - at - 14);
            FUZZ_CHECK(wire.at(end - 1) == '>');
            for (const char c : id)
                FUZZ_CHECK(c > 32 && c < 127 && c != '<' && c != '>');
        }
    }
    return 0;
}
