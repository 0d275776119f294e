/*
 * Converts IPv4 addresses between dotted text and 32-bit numbers, asks NameLookup for host names
 * and addresses, and judges a single ICMP echo. The numbers are copied byte for byte in both
 * directions, so the ping can compare its target directly with the address that replied.
 * GetIPHost, GetIPAddress and PingDotted bracket their work with StartSockets and StopSockets;
 * neither holds any state, so the pairs may nest.
 */
#include "netutil/HostUtils.h"

#include "platform/Ansi.h"
#include "platform/NameLookup.h"

#include <QRandomGenerator>
#include <QStringList>

#include <cstring>

namespace {

constexpr int kEchoDataSize = 32;
constexpr int kEchoTimeoutMs = 255;
// The reply record leaves room for this much echoed data; the rest of it stays zero.
constexpr int kReplyDataRoom = 250;
constexpr int kMaxHostNameLength = 256;

// Strips spaces only; tabs and other white space stay, unlike with QString::trimmed.
QString trimBlanks(const QString& text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == u' ')
        ++start;
    while (end > start && text.at(end - 1) == u' ')
        --end;
    return text.mid(start, end - start);
}

// The low byte of the piece's leading number, negative numbers in two's complement.
unsigned char pieceByte(const QString& piece)
{
    qsizetype i = 0;
    while (i < piece.size() && (piece.at(i) == u' ' || piece.at(i) == u'\t'))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece.at(i) == u'-' || piece.at(i) == u'+')) {
        negative = piece.at(i) == u'-';
        ++i;
    }
    unsigned int value = 0;
    // Masking after each digit gives the value modulo 256 without overflow, however long the
    // number: "300" goes 3, 30, 300 & 0xff = 44.
    for (; i < piece.size() && piece.at(i) >= u'0' && piece.at(i) <= u'9'; ++i)
        value = (value * 10 + static_cast<unsigned int>(piece.at(i).unicode() - u'0')) & 0xff;
    // "-1" becomes 0x100 - 1 = 255; the mask turns the 256 of "-0" back into 0.
    if (negative)
        value = (0x100 - value) & 0xff;
    return static_cast<unsigned char>(value);
}

QByteArray randomEchoData()
{
    QByteArray data(kEchoDataSize, '\0');
    // Zero is left out because PingDotted ends the echoed data at its first zero byte.
    for (char& c : data)
        c = static_cast<char>(QRandomGenerator::global()->bounded(1, 256));
    return data;
}

}

bool StartSockets() { return true; }

void StopSockets() {}

std::uint32_t AddressFromDotted(const QString& text)
{
    const QStringList pieces = text.split(u'.');
    if (pieces.size() != 4)
        return 0;
    unsigned char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = pieceByte(pieces.at(i));
    // Copying instead of shifting keeps the first number first in memory on any byte order.
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

QString DottedFromAddress(std::uint32_t address)
{
    unsigned char bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

QString HostNameFromAddress(const QString& address)
{
    const auto parsed = NameLookup::parseAddress(address);
    if (!parsed)
        return {};
    return trimBlanks(NameLookup::reverseName(*parsed).left(kMaxHostNameLength));
}

QString GetIPHost()
{
    if (!StartSockets())
        return {};
    const QString name = NameLookup::localHostName();
    StopSockets();
    return name;
}

QString GetIPAddress(const QString& sHostName)
{
    if (!StartSockets())
        return {};
    QString name = trimBlanks(sHostName.isEmpty() ? GetIPHost() : sHostName);
    // Blanks alone name the local machine, as an empty name does.
    if (name.isEmpty())
        name = GetIPHost();
    const auto address = NameLookup::forwardIPv4(name);
    StopSockets();
    return address ? DottedFromAddress(*address) : QString();
}

bool PingDotted(const QString& dottedAddress, QString& Address, QString& RoundTripTime, QString& DataSize,
                bool& DataMatch, const EchoRequest& echo)
{
    if (!StartSockets())
        return false;
    const QByteArray sent = randomEchoData();
    const std::uint32_t target = AddressFromDotted(dottedAddress);
    const IcmpEchoReply reply = echo ? echo(target, sent, kEchoTimeoutMs) : IcmpEcho::send(target, sent, kEchoTimeoutMs);

    // These three are set even when the ping fails; only the return value tells success.
    RoundTripTime = QString::number(reply.roundTripTime);
    Address = DottedFromAddress(reply.address);
    DataSize = QString::number(reply.dataSize) + QStringLiteral(" bytes");

    // The echoed data sits in a zero-filled area: it is compared up to its first zero byte.
    QByteArray room(kReplyDataRoom, '\0');
    std::memcpy(room.data(), reply.data.constData(),
                static_cast<size_t>(qMin<qsizetype>(reply.data.size(), kReplyDataRoom)));
    // The end is 0 when no data came back and -1 when 250 non-zero bytes fill the area; DataMatch
    // then keeps the caller's value. An echo cut to 10 bytes compares as different from the 32
    // sent.
    const qsizetype end = room.indexOf('\0');
    if (end > 0)
        DataMatch = Ansi::toUnicode(room.left(end)).compare(Ansi::toUnicode(sent), Qt::CaseInsensitive) == 0;

    // A successful status from another address does not count as an answer.
    const bool answered = reply.status == IcmpEcho::Success && reply.address == target;
    StopSockets();
    return answered;
}
