/*
 * Supplies the DNS side of the MX look-up tests: a dnsmasq child process, a thread that answers
 * with scripted datagrams, and a temporary resolver file the look-up is pointed at. Both peers
 * first pick a free loopback address, and leave the reason in their error text when they cannot
 * start. ResolverSetup changes settings shared by the whole process, so it has to live as long as
 * the look-ups that rely on it.
 */
#include "DnsPeers.h"

#include "netutil/modMXQuery.h"
#include "platform/DnsConfiguration.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns a bound socket that the caller must close, or -1 with errno saved in error before
// close() can change it. On success error is left untouched.
int bindUdp(const QString& address, int port, int& error)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.toLatin1().constData(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

}

QString freeDnsAddress(QString& reason)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        // bounded() excludes its upper limit, so the third number runs from 1 to 254 and the last
        // from 2 to 253.
        const QString address = QStringLiteral("127.53.%1.%2")
                                    .arg(QRandomGenerator::global()->bounded(1, 255))
                                    .arg(QRandomGenerator::global()->bounded(2, 254));
        int error = 0;
        const int fd = bindUdp(address, 53, error);
        // The socket was only a probe; it is closed so that the caller can bind the address
        // itself.
        if (fd >= 0) {
            ::close(fd);
            return address;
        }
        // A missing right to bind port 53 would fail alike on every address, so the search ends
        // here. Other errors, such as an address in use, cost just one of the fifty attempts.
        if (error == EACCES || error == EPERM) {
            reason = QStringLiteral("port 53 cannot be bound here (%1); the MX tests need it")
                         .arg(QString::fromLocal8Bit(std::strerror(error)));
            return {};
        }
    }
    reason = QStringLiteral("no loopback address with a free port 53");
    return {};
}

bool Dnsmasq::start(const QStringList& records)
{
    m_address = freeDnsAddress(m_error);
    if (m_address.isEmpty())
        return false;
    // Staying in the foreground keeps dnsmasq a direct child that stop() can end. The empty
    // configuration, --no-resolv and --no-hosts keep this machine's own settings out of the
    // answers, and --bind-interfaces makes it bind the one address instead of the wildcard.
    QStringList arguments{QStringLiteral("--keep-in-foreground"), QStringLiteral("--conf-file=/dev/null"),
                          QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"),
                          QStringLiteral("--bind-interfaces"), QStringLiteral("--listen-address=") + m_address,
                          QStringLiteral("--port=53"), QStringLiteral("--user=root"), QStringLiteral("--group=root"),
                          QStringLiteral("--pid-file="), QStringLiteral("--log-facility=-")};
    arguments << records;
    // The log goes to standard error, so the channels are merged for readAll() to put dnsmasq's
    // own complaint into the error text below.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral("/usr/sbin/dnsmasq"), arguments);
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("cannot start dnsmasq: ") + m_process.errorString();
        return false;
    }
    // It listens once its port can no longer be taken.
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        int error = 0;
        const int fd = bindUdp(m_address, 53, error);
        if (fd < 0 && error == EADDRINUSE)
            return true;
        // The bind worked, so dnsmasq does not hold the port yet; it must be given back before the
        // pause.
        if (fd >= 0)
            ::close(fd);
        QThread::msleep(20);
    }
    m_error = QStringLiteral("dnsmasq did not start listening: ") + QString::fromLocal8Bit(m_process.readAll());
    stop();
    return false;
}

void Dnsmasq::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}

bool ScriptedDnsPeer::start(Responder responder)
{
    m_responder = std::move(responder);
    m_address = freeDnsAddress(m_error);
    if (m_address.isEmpty())
        return false;
    int error = 0;
    m_fd = bindUdp(m_address, 53, error);
    if (m_fd < 0) {
        m_error = QStringLiteral("cannot bind %1:53: %2").arg(m_address, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    // The responder and the socket are set before the thread starts, because run() reads both
    // without taking the lock.
    m_stop = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

// The thread is joined before the socket is closed, since run() still uses it. An idle run() sees
// the flag within about 50 ms, when its poll times out. A second call, such as the destructor's,
// finds nothing left to do.
void ScriptedDnsPeer::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

QList<QByteArray> ScriptedDnsPeer::questions() const
{
    std::lock_guard lock(m_mutex);
    return m_questions;
}

void ScriptedDnsPeer::run()
{
    while (!m_stop) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0)
            continue;
        char buffer[4096];
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got < 0)
            continue;
        const QByteArray question(buffer, got);
        {
            // The question is recorded before it is answered, so a test that has its answer also
            // finds the question. The lock ends with this block, which lets a responder call
            // questions() without blocking itself.
            std::lock_guard lock(m_mutex);
            m_questions << question;
        }
        for (Datagram datagram : m_responder(question)) {
            const QString source = datagram.fromAddress.isEmpty() ? m_address : datagram.fromAddress;
            int fd = m_fd;
            int error = 0;
            // A datagram carries the address of the socket that sends it, so a reply from
            // elsewhere, say port 54, needs a socket bound there for the moment. If that bind
            // fails, this datagram is skipped and the next one is tried.
            if (source != m_address || datagram.fromPort != 53)
                fd = bindUdp(source, datagram.fromPort, error);
            if (fd < 0)
                continue;
            ::sendto(fd, datagram.bytes.constData(), static_cast<size_t>(datagram.bytes.size()), 0,
                     reinterpret_cast<const sockaddr*>(&from), sizeof from);
            if (fd != m_fd)
                ::close(fd);
        }
    }
}

ResolverSetup::ResolverSetup(const QByteArray& contents) : m_previousFile(DnsConfiguration::resolverFile())
{
    QFile file(path());
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
    file.close();
    DnsConfiguration::setResolverFile(path());
    // The reverse look-up of a test server never leaves this machine.
    modMXQuery::setSources({configuration(), [](const QString&) { return QString(); }});
    modMXQuery::resetState();
    modMXQuery::setReceiveLimit(2000);
}

// Only the resolver file returns to a remembered value; the sources and the receive limit go back
// to fixed ones.
ResolverSetup::~ResolverSetup()
{
    DnsConfiguration::setResolverFile(m_previousFile);
    modMXQuery::setSources({});
    modMXQuery::resetState();
    modMXQuery::setReceiveLimit(5000);
}

QString ResolverSetup::path() const { return m_dir.filePath(QStringLiteral("resolv.conf")); }

std::function<DnsConfiguration::Values()> ResolverSetup::configuration() const
{
    // The path is copied into the function, which can therefore outlive this object. The file is
    // read anew at each call, and one that cannot be opened counts as empty.
    return [file = path()] {
        QFile resolver(file);
        const QByteArray contents = resolver.open(QIODevice::ReadOnly) ? resolver.readAll() : QByteArray();
        return DnsConfiguration::parse(contents, QString());
    };
}
