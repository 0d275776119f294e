/*
 * Sends one ICMP echo request and waits for the reply that belongs to it. send() opens a socket
 * for each call, builds the packet by hand, then polls until a matching reply or the deadline,
 * skipping packets that do not match. The kind of socket decides how a reply is read: a raw one
 * delivers the IP header too and needs the identifier compared. The sequence counter is the one
 * state shared between calls.
 */
#include "platform/IcmpEcho.h"

#include <QRandomGenerator>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace IcmpEcho {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kEchoRequest = 8;
constexpr int kHeaderSize = 8;

// Closes the socket on every way out.
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Owned by this object, which is why copying is deleted: two copies would close the same
    // descriptor twice.
    int fd = -1;
    bool raw = false;
};

// The datagram socket is tried first since it can work without special rights; raw tells send()
// which packet layout to expect.
bool open(Socket& socket)
{
    socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (socket.fd >= 0)
        return true;
    socket.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    socket.raw = true;
    return socket.fd >= 0;
}

// The Internet checksum: the complement of the one's-complement sum of big-endian 16-bit words. A
// request header with identifier 1, sequence 2 and no data sums to 0x0800 + 1 + 2 = 0x0803, giving
// 0xf7fc.
std::uint16_t checksum(const QByteArray& bytes)
{
    std::uint32_t sum = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype n = bytes.size();
    for (; n > 1; p += 2, n -= 2)
        sum += static_cast<std::uint32_t>((p[0] << 8) | p[1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n == 1)
        sum += static_cast<std::uint32_t>(p[0] << 8);
    // Carries are added back in until the sum fits 16 bits: 0x1fffe becomes 0xfffe + 1 = 0xffff.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t readWord(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void putWord(QByteArray& bytes, int at, std::uint16_t value)
{
    bytes[at] = static_cast<char>(value >> 8);
    bytes[at + 1] = static_cast<char>(value & 0xff);
}

// 240.0.0.0/4, the limited broadcast included, names no host: nothing is sent there, as on
// systems whose stacks do not route it.
bool isReserved(std::uint32_t address)
{
    unsigned char first = 0;
    // The address is in network byte order, so its first byte in memory is the first dotted number
    // on any host.
    std::memcpy(&first, &address, 1);
    return first >= 240;
}

std::uint16_t nextSequence()
{
    // Starts at a random number and is atomic, so calls in different threads draw different
    // values; the cast wraps it after 65535.
    static std::atomic<std::uint32_t> sequence { QRandomGenerator::global()->generate() };
    return static_cast<std::uint16_t>(sequence.fetch_add(1));
}

}

bool available()
{
    Socket socket;
    return open(socket);
}

IcmpEchoReply send(std::uint32_t address, const QByteArray& data, int timeoutMs)
{
    IcmpEchoReply reply;
    reply.status = GeneralFailure;
    if (isReserved(address) || data.size() > 65000)
        return reply;

    Socket socket;
    if (!open(socket))
        return reply;

    // A datagram socket gets its identifier from the kernel, which also routes only our
    // replies to it; a raw socket sees every ICMP packet, so it must match the identifier.
    const auto identifier = static_cast<std::uint16_t>(QRandomGenerator::global()->bounded(1, 65536));
    const std::uint16_t sequence = nextSequence();

    QByteArray packet(kHeaderSize, '\0');
    packet[0] = static_cast<char>(kEchoRequest);
    putWord(packet, 4, identifier);
    putWord(packet, 6, sequence);
    packet.append(data);
    // Must come last: the sum covers header and data, with the checksum field itself still zero.
    putWord(packet, 2, checksum(packet));

    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = address;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);

    if (::sendto(socket.fd, packet.constData(), static_cast<size_t>(packet.size()), 0,
                 reinterpret_cast<const sockaddr*>(&target), sizeof target)
        < 0)
        return reply;

    // Once the request is out, a missing reply is a timeout and no longer a general failure.
    reply.status = TimedOut;
    unsigned char buffer[65536];
    for (;;) {
        // Computed anew each round, so skipped packets and interrupted calls do not lengthen the
        // wait. Fractions of a millisecond are cut off, and a timeout of 0 or less returns
        // TimedOut without polling.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return reply;
        pollfd waiting { socket.fd, POLLIN, 0 };
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return reply;

        sockaddr_in from {};
        socklen_t fromLength = sizeof from;
        // Does not block even after poll() reported data, as the kernel may still discard the
        // packet; the loop then goes back to the deadline check.
        const ssize_t received = ::recvfrom(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            reply.status = GeneralFailure;
            return reply;
        }

        const unsigned char* icmp = buffer;
        qsizetype length = received;
        if (socket.raw) {
            if (length < 20)
                continue;
            // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20
            // bytes, and options make it longer.
            const int headerLength = (buffer[0] & 0x0f) * 4;
            if (headerLength < 20 || length < headerLength)
                continue;
            icmp += headerLength;
            length -= headerLength;
        }
        // Other ICMP messages end here, such as our own request seen by a raw socket when the
        // target is this machine.
        if (length < kHeaderSize || icmp[0] != kEchoReply || icmp[1] != 0)
            continue;
        if (readWord(icmp + 6) != sequence || (socket.raw && readWord(icmp + 4) != identifier))
            continue;

        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        reply.status = Success;
        reply.address = from.sin_addr.s_addr;
        reply.roundTripTime = static_cast<std::uint32_t>(elapsed);
        reply.data = QByteArray(reinterpret_cast<const char*>(icmp + kHeaderSize), length - kHeaderSize);
        reply.dataSize = static_cast<std::uint16_t>(reply.data.size());
        return reply;
    }
}

}
