#pragma once

#include <QByteArray>

#include <cstdint>

// What one echo request brought back. The record starts zero-filled: a request without a
// reply leaves the address 0.0.0.0, the round-trip time 0 and the data size 0.
struct IcmpEchoReply {
    std::uint32_t status = 0;        // IcmpEcho::Success when an echo reply arrived
    std::uint32_t address = 0;       // the replying host, network byte order
    std::uint32_t roundTripTime = 0; // milliseconds
    std::uint16_t dataSize = 0;      // bytes of echoed data
    QByteArray data;                 // the echoed data
};

namespace IcmpEcho {

// Status values, numbered as the Windows ICMP service numbers them.
enum Status : std::uint32_t {
    Success = 0,
    TimedOut = 11010,
    GeneralFailure = 11050,
};

// Sends one echo request carrying data to an IPv4 address (network byte order) and waits at
// most timeoutMs milliseconds for the matching reply. Uses an ICMP datagram socket where the
// system allows one (net.ipv4.ping_group_range), otherwise a raw socket (root or CAP_NET_RAW).
IcmpEchoReply send(std::uint32_t address, const QByteArray& data, int timeoutMs);

// Whether this process may open either kind of ICMP socket.
bool available();

}
