#pragma once

#include "platform/IcmpEcho.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

// Host-name, address and ping services of the mail engine and of the DNS module.
// Addresses as numbers are in network byte order: the first dotted number is the first byte
// in memory.

// The socket service needs no start on this system: StartSockets always succeeds.
bool StartSockets();
void StopSockets();

// Four pieces joined by "." become the four bytes of the address, each piece's value modulo 256.
// Any other number of pieces gives 0. A piece is read as its leading decimal number (an optional
// sign after leading blanks); a piece without one counts as 0.
std::uint32_t AddressFromDotted(const QString& text);

// The four bytes of an address as dotted text (192.168.1.10).
QString DottedFromAddress(std::uint32_t address);

// The host name of a dotted address, or empty text; text that is no address is not looked up.
QString HostNameFromAddress(const QString& address);

// The local machine's host name, or empty text.
QString GetIPHost();

// The first IPv4 address of a host name as dotted text, or empty text. An empty name means the
// local machine; blanks around the name are ignored.
QString GetIPAddress(const QString& sHostName = {});

// One echo request as the ping sends it; tests may stand in for the real ICMP service.
using EchoRequest = std::function<IcmpEchoReply(std::uint32_t address, const QByteArray& data, int timeoutMs)>;

// The ping's echo to an address already in dotted text: 32 random non-zero bytes, 255 ms to
// answer. Sets Address, RoundTripTime and DataSize from the reply record and DataMatch when the
// echoed data can be compared; true when a successful reply came from that very address.
bool PingDotted(const QString& dottedAddress, QString& Address, QString& RoundTripTime, QString& DataSize,
                bool& DataMatch, const EchoRequest& echo = IcmpEcho::send);
