/*
 * Sends and receives IPv4 datagrams through one descriptor that the constructor opens and the
 * destructor closes. If opening fails the descriptor stays negative, and connecting, sending and
 * receiving then fail at once. connectTo comes before send, which passes no destination of its
 * own.
 */
#include "platform/UdpSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

UdpSocket::UdpSocket() : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

UdpSocket::~UdpSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool UdpSocket::connectTo(std::uint32_t address, std::uint16_t port)
{
    if (m_fd < 0)
        return false;
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    // Already in network byte order, so only the port is converted.
    peer.sin_addr.s_addr = address;
    return ::connect(m_fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

qint64 UdpSocket::send(const QByteArray& datagram)
{
    if (m_fd < 0)
        return -1;
    ssize_t sent;
    do
        sent = ::send(m_fd, datagram.constData(), static_cast<size_t>(datagram.size()), MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
}

UdpSocket::Result UdpSocket::receive(QByteArray& datagram, std::uint32_t& fromAddress, std::uint16_t& fromPort,
                                     int maxSize, const QDeadlineTimer& deadline)
{
    if (m_fd < 0 || maxSize <= 0)
        return Result::Failed;
    for (;;) {
        pollfd entry {m_fd, POLLIN, 0};
        const qint64 remaining = deadline.remainingTime();
        // Long waits are split: with 150000 ms left, poll waits 60000, 60000, then 30000, which
        // also keeps the 64-bit remainder within poll's int.
        const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<qint64>(remaining, 0, 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Result::Failed;
        if (ready == 0) {
            // An empty poll may only mean that one slice ended, so the deadline decides.
            if (deadline.hasExpired())
                return Result::TimedOut;
            continue;
        }
        datagram.resize(maxSize);
        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        // Readiness can prove false, for example after a bad checksum; without MSG_DONTWAIT this
        // read could then block past the deadline.
        const ssize_t got = ::recvfrom(m_fd, datagram.data(), static_cast<size_t>(maxSize), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0) {
            datagram.clear();
            return Result::Failed;
        }
        // An empty datagram gives size 0 and still counts as received.
        datagram.resize(got);
        fromAddress = from.sin_addr.s_addr;
        fromPort = ntohs(from.sin_port);
        return Result::Datagram;
    }
}
