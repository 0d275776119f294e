#pragma once

#include <QByteArray>
#include <QDeadlineTimer>

#include <cstdint>

// One IPv4 datagram socket tied to one peer: a question goes out and answers are waited for
// without ever blocking past a deadline. Addresses are in network byte order.
class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // Ties the socket to the peer; the system then drops datagrams from anyone else and reports
    // a peer that does not listen as a failed receive.
    bool connectTo(std::uint32_t address, std::uint16_t port);
    // Bytes sent, or -1.
    qint64 send(const QByteArray& datagram);

    enum class Result { Datagram, TimedOut, Failed };
    // Waits until the deadline for one datagram, keeping at most maxSize bytes of it, and
    // tells where it came from.
    Result receive(QByteArray& datagram, std::uint32_t& fromAddress, std::uint16_t& fromPort, int maxSize,
                   const QDeadlineTimer& deadline);

private:
    int m_fd = -1;
};
