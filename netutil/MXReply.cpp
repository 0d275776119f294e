/*
 * Builds the DNS question for a domain's mail exchangers and reads the answer records of the
 * reply. A domain goes through IsQueryableDomain first, since BuildMXQuery encodes whatever it is
 * given without checking lengths. ParseMXAnswers then walks the reply from the question onwards,
 * with ReadDomainName reading each name and moving the position past it. Positions are checked
 * against the reply's size before bytes are read, and the first malformed name or record ends the
 * parse with an error text and no exchangers.
 */
#include "netutil/MXReply.h"

#include "platform/Ansi.h"

#include <QList>
#include <QStringList>
#include <algorithm>

namespace modMXQuery {

namespace {

constexpr int kMaxLabel = 63;
// As text without the final dot: 253 characters plus the first length byte and the final zero make
// the 255 bytes of kMaxNameBytes.
constexpr int kMaxDomainText = 253;
// A name in a message: length bytes and labels, with the final zero byte.
constexpr int kMaxNameBytes = 255;
constexpr std::uint16_t kTypeMX = 15;
constexpr std::uint16_t kClassIN = 1;

const QString kNamePastEnd = QStringLiteral("Malformed MX reply: a name runs past the end of the reply");
const QString kPointerLoop = QStringLiteral("Malformed MX reply: a name's compression pointers run in a loop");
const QString kNameTooLong = QStringLiteral("Malformed MX reply: a name is longer than 255 bytes");
const QString kLabelKind = QStringLiteral("Malformed MX reply: a label length between 64 and 191");
const QString kRecordPastEnd = QStringLiteral("Malformed MX reply: an answer record runs past the end of the reply");
const QString kMXRecordShape = QStringLiteral("Malformed MX reply: an MX record does not hold its exchanger's name");

unsigned char byteAt(const QByteArray& bytes, qsizetype position)
{
    return static_cast<unsigned char>(bytes.at(position));
}

// Empty text counts as blank too, so the root name, which has no labels, is no exchanger.
bool onlyBlanks(const QString& text)
{
    for (const QChar c : text)
        if (c != u' ')
            return false;
    return true;
}

void appendNumber16(QByteArray& bytes, std::uint16_t value)
{
    bytes.append(static_cast<char>(value >> 8));
    bytes.append(static_cast<char>(value & 0xff));
}

}

// "a.bc" becomes the bytes 1, a, 2, b, c. The final zero is left to BuildMXQuery.
QByteArray EncodeDomainName(const QString& domain)
{
    QByteArray encoded;
    for (const QString& label : domain.split(u'.')) {
        const QByteArray bytes = Ansi::fromUnicode(label);
        encoded.append(static_cast<char>(bytes.size() & 0xff));
        encoded.append(bytes);
    }
    return encoded;
}

bool IsQueryableDomain(const QString& domain)
{
    if (domain.isEmpty() || domain.size() > kMaxDomainText)
        return false;
    // An empty label, as in "a..b" or after a trailing dot, would encode as a zero byte and end
    // the name early.
    for (const QString& label : domain.split(u'.'))
        if (label.isEmpty() || label.size() > kMaxLabel)
            return false;
    return true;
}

QByteArray BuildMXQuery(const QString& domain, std::uint16_t identifier)
{
    QByteArray message;
    appendNumber16(message, identifier);
    // The two flag bytes: a standard query with recursion desired.
    message.append('\x01');
    message.append('\x00');
    // One question and no records in the other three sections. This completes the 12-byte header,
    // so the question starts at position 12.
    appendNumber16(message, 1);
    appendNumber16(message, 0);
    appendNumber16(message, 0);
    appendNumber16(message, 0);
    message.append(EncodeDomainName(domain));
    message.append('\x00');
    appendNumber16(message, kTypeMX);
    appendNumber16(message, kClassIN);
    return message;
}

// High byte first: 0x01, 0x02 gives 258. There is no bounds check here; the caller must make sure
// that both bytes lie inside the reply.
std::uint16_t ReadNumber16(const QByteArray& reply, qsizetype position)
{
    return static_cast<std::uint16_t>((byteAt(reply, position) << 8) | byteAt(reply, position + 1));
}

QString ReadDomainName(const QByteArray& reply, qsizetype& position, QString& name)
{
    const qsizetype size = reply.size();
    qsizetype at = position;
    // Where reading resumes for the caller. It is set once, at the final zero or the first
    // pointer, because labels reached through a pointer lie elsewhere in the reply.
    qsizetype after = -1;
    qsizetype jumps = 0;
    // Starts at 1 for the final zero byte.
    int nameBytes = 1;
    QStringList labels;
    for (;;) {
        // Checked on every round, because a pointer can lead past the end and the caller's
        // position may be out of range.
        if (at < 0 || at >= size)
            return kNamePastEnd;
        const unsigned char length = byteAt(reply, at);
        if (length == 0) {
            if (after < 0)
                after = at + 1;
            break;
        }
        if ((length & 0xC0) == 0xC0) {
            if (at + 1 >= size)
                return kNamePastEnd;
            if (after < 0)
                after = at + 2;
            // Every pointer sits at its own position in the reply: more jumps than positions
            // means one has been visited twice.
            if (++jumps > size)
                return kPointerLoop;
            // The low 14 bits are a position from the start of the message: 0xC0, 0x0C leads to
            // 12.
            at = ((length & 0x3F) << 8) | byteAt(reply, at + 1);
            continue;
        }
        // Pointers are handled above, so what remains over 63 has just one of the top two bits
        // set.
        if (length > kMaxLabel)
            return kLabelKind;
        if (at + 1 + length > size)
            return kNamePastEnd;
        nameBytes += 1 + length;
        if (nameBytes > kMaxNameBytes)
            return kNameTooLong;
        labels << Ansi::toUnicode(reply.constData() + at + 1, length);
        at += 1 + length;
    }
    // Reached only on success, so a refused name changes neither argument. The text is appended to
    // what name already holds.
    name += labels.join(u'.');
    position = after;
    return {};
}

MXAnswers ParseMXAnswers(const QByteArray& reply, qsizetype position, int answerCount)
{
    MXAnswers result;
    // Every named exchanger with its preference, in the order of the records.
    QList<std::pair<std::uint16_t, QString>> named;
    bool seen = false;
    std::uint16_t best = 0;
    const qsizetype size = reply.size();

    QString question;
    if (QString error = ReadDomainName(reply, position, question); !error.isEmpty())
        return {{}, error, {}};
    // Skips the question's type and class. Exactly one question is expected; if this passes the
    // end, reading the first owner name reports it.
    position += 4;

    for (; answerCount > 0; --answerCount) {
        QString owner;
        if (QString error = ReadDomainName(reply, position, owner); !error.isEmpty())
            return {{}, error, {}};
        // Type, class, time to live and the data's length, then the data.
        if (position + 10 > size)
            return {{}, kRecordPastEnd, {}};
        const std::uint16_t type = ReadNumber16(reply, position);
        const qsizetype dataStart = position + 10;
        const qsizetype dataEnd = dataStart + ReadNumber16(reply, position + 8);
        if (dataEnd > size)
            return {{}, kRecordPastEnd, {}};
        if (type == kTypeMX) {
            // Two bytes of preference and at least one byte of name.
            if (dataEnd - dataStart < 3)
                return {{}, kMXRecordShape, {}};
            const std::uint16_t preference = ReadNumber16(reply, dataStart);
            qsizetype at = dataStart + 2;
            QString exchanger;
            if (QString error = ReadDomainName(reply, at, exchanger); !error.isEmpty())
                return {{}, error, {}};
            // The name must end within its own record, though its pointers may lead outside it.
            if (at > dataEnd)
                return {{}, kMXRecordShape, {}};
            // The strict comparison keeps the earlier record among equals, matching the stable
            // sort below, so exchanger is also the first entry of exchangers.
            if (!onlyBlanks(exchanger) && (!seen || preference < best)) {
                seen = true;
                best = preference;
                result.exchanger = exchanger;
            }
            if (!onlyBlanks(exchanger))
                named.append({preference, exchanger});
        }
        // Moves by the stated data length, which skips records of other types and any bytes left
        // after an exchanger's name.
        position = dataEnd;
    }
    // The earlier record keeps its place among those of the same preference.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // In sorted order, a repeated exchanger keeps its lowest preference: 20 a, 10 b, 10 a gives b,
    // a. Names that differ only in case count as different.
    for (const auto& [preference, exchanger] : named)
        if (!result.exchangers.contains(exchanger))
            result.exchangers.append(exchanger);
    return result;
}

}
