#include "platform/QtTcpControl.h"

#include "platform/Ansi.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace {

// How long a wait for data looks at the socket before it sleeps.
constexpr qint64 kLookNanoseconds = 50'000;

// OpenSSL's reasons for a first record that is no TLS record: plain text such as a server's
// "220" greeting reads as a wrong version or an impossible length.
bool answeredInPlainText(const QString& description)
{
    for (const char* reason : {"wrong version number", "packet length too long", "unknown protocol", "http request"})
        if (description.contains(QLatin1StringView(reason), Qt::CaseInsensitive))
            return true;
    return false;
}

bool isTlsError(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError
        || error == QAbstractSocket::SslInvalidUserDataError;
}

}

QtTcpControl::QtTcpControl(QObject* parent) : TcpControl(parent) { makeSocket(false); }

void QtTcpControl::SetTlsWanted(bool wanted) { m_tlsWanted = wanted; }

// A plain socket costs nothing of the TLS layer: loading it (the library, the system's
// certificate store) takes longer than a whole plain session's start. A socket that can encrypt
// is made only for a connection that may be encrypted, and kept once made. The socket it
// replaces is kept until the next replacement, as its last signal may still be on the stack.
void QtTcpControl::makeSocket(bool tls)
{
    if (m_socket) {
        m_socket->blockSignals(true);
        m_socket->abort();
    }
    m_retired = std::move(m_socket);
    if (tls) {
        auto ssl = std::make_unique<QSslSocket>();
        m_ssl = ssl.get();
        m_socket = std::move(ssl);
    } else {
        m_ssl = nullptr;
        m_socket = std::make_unique<QTcpSocket>();
    }
    QTcpSocket* socket = m_socket.get();
    connect(socket, &QTcpSocket::connected, this, [this] {
        // Without it small commands wait for delayed acknowledgements.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit ConnectEvent();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] {
        if (!m_reporting)
            reportArrival();
    });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        const qint64 remaining = m_socket->bytesToWrite();
        if (remaining == 0 && m_socket->socketDescriptor() >= 0)
            acknowledgeAtOnce(static_cast<int>(m_socket->socketDescriptor()));
        emit SendProgress(written, remaining);
    });
    // Only the peer's close is an event; our own Close is not reported back.
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        if (!m_closing)
            emit CloseEvent();
    });
    if (m_ssl) {
        connect(m_ssl, &QSslSocket::encrypted, this, [this] {
            m_handshaking = false;
            emit EncryptedEvent();
        });
        connect(m_ssl, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
            // Never ignored: the handshake fails after this, and these are its reasons.
            for (const QSslError& error : errors)
                if (!m_verifyErrors.contains(error.errorString()))
                    m_verifyErrors << error.errorString();
        });
    }
    connect(socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_closing)
            return;
        // A wait of WaitForArrival that ended without data is no failure of the connection.
        if (m_waiting && error == QAbstractSocket::SocketTimeoutError)
            return;
        if (m_handshaking) {
            if (!m_verifyErrors.isEmpty())
                reportTlsError(m_verifyErrors.join(QStringLiteral("; ")));
            else if (error == QAbstractSocket::RemoteHostClosedError)
                reportTlsError(QStringLiteral("The server closed the connection during the handshake"));
            else
                reportTlsError(m_socket->errorString(), answeredInPlainText(m_socket->errorString()) ? TlsNotSpoken : TlsError);
            return;
        }
        // A peer that hangs up is a close, reported by disconnected(), not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;
        m_failed = true;
        emit ErrorEvent(isTlsError(error) ? TlsError : static_cast<int>(error), m_socket->errorString());
    });
}

bool QtTcpControl::encryptionStarted() const { return m_ssl && m_ssl->mode() != QSslSocket::UnencryptedMode; }

// A handshake that failed leaves nothing worth keeping: the connection is dropped at once, so
// not a byte more goes out on it, encrypted or not.
void QtTcpControl::reportTlsError(const QString& description, int number)
{
    m_handshaking = false;
    m_closing = true;
    m_socket->abort();
    m_closing = false;
    m_failed = true;
    emit ErrorEvent(number, description);
}

void QtTcpControl::StartEncryption(const QString& peerName, const QByteArray& extraCertificates)
{
    QString refusal;
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        refusal = QStringLiteral("The connection is not open");
    else if (m_handshaking || encryptionStarted())
        refusal = QStringLiteral("The connection is already encrypted");
    else if (!m_ssl)
        refusal = QStringLiteral("The connection was opened without TLS");
    else if (!QSslSocket::supportsSsl())
        refusal = QStringLiteral("TLS is not available on this system");
    if (!refusal.isEmpty()) {
        // Reported as an event, unless the connection has been closed or replaced meanwhile.
        QTimer::singleShot(0, this, [this, refusal, connection = m_connection] {
            if (connection == m_connection)
                emit ErrorEvent(TlsError, refusal);
        });
        return;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> authorities = QSslConfiguration::systemCaCertificates();
    authorities += QSslCertificate::fromData(extraCertificates, QSsl::Pem);
    configuration.setCaCertificates(authorities);
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    configuration.setProtocol(QSsl::SecureProtocols);
    m_ssl->setSslConfiguration(configuration);
    // Connect trims the host name; the name the certificate must hold is trimmed the same way.
    m_ssl->setPeerVerifyName(peerName.trimmed());
    m_verifyErrors.clear();
    // What came in plain text after the go-ahead is nobody's word: it is dropped.
    m_received.clear();
    m_handshaking = true;
    m_ssl->startClientEncryption();
}

QtTcpControl::~QtTcpControl()
{
    m_socket->blockSignals(true);
    m_socket->abort();
}

int QtTcpControl::State() const
{
    switch (m_socket->state()) {
    case QAbstractSocket::UnconnectedState:
        return m_failed ? Error : Closed;
    case QAbstractSocket::HostLookupState:
        return ResolvingHost;
    case QAbstractSocket::ConnectingState:
        return Connecting;
    case QAbstractSocket::ConnectedState:
        return Connected;
    case QAbstractSocket::BoundState:
        return Open;
    case QAbstractSocket::ListeningState:
        return Listening;
    case QAbstractSocket::ClosingState:
        return Closing;
    }
    return Error;
}

QString QtTcpControl::RemoteHost() const { return m_remoteHost; }
void QtTcpControl::setRemoteHost(const QString& host) { m_remoteHost = host; }
int QtTcpControl::RemotePort() const { return m_remotePort; }
void QtTcpControl::setRemotePort(int port) { m_remotePort = port; }

QString QtTcpControl::LocalIP() const
{
    const QHostAddress local = m_socket->localAddress();
    bool isV4 = false;
    const quint32 v4 = local.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : QString();
}

void QtTcpControl::Connect()
{
    ++m_connection;
    m_received.clear();
    m_failed = false;
    m_handshaking = false;
    if (m_remotePort < 1 || m_remotePort > 65535) {
        // Reported as an event, like every other outcome of a connection attempt.
        m_failed = true;
        QTimer::singleShot(0, this, [this] {
            emit ErrorEvent(static_cast<int>(QAbstractSocket::UnsupportedSocketOperationError),
                            QStringLiteral("Invalid remote port"));
        });
        return;
    }
    if (m_tlsWanted && !m_ssl)
        makeSocket(true);
    m_socket->connectToHost(m_remoteHost.trimmed(), static_cast<quint16>(m_remotePort));
}

void QtTcpControl::SendData(const QString& text)
{
    SendData(Ansi::fromUnicode(text));
}

void QtTcpControl::SendData(const QByteArray& bytes)
{
    sendBytes(bytes, false);
}

void QtTcpControl::SendDataMore(const QByteArray& bytes)
{
    sendBytes(bytes, true);
}

void QtTcpControl::sendBytes(const QByteArray& bytes, bool more)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 direct = writeDirect(bytes, more);
    if (direct < bytes.size())
        m_socket->write(bytes.constData() + direct, bytes.size() - direct);
    // What the kernel took is reported at once, as the socket reports a flush; the rest
    // is reported by the socket when it goes out. Bytes that joined the queue are reported
    // too, with nothing sent: the socket says nothing while the kernel takes nothing, and a
    // sender that paces itself by the queue must see it grow.
    if (direct > 0 || direct < bytes.size())
        emit SendProgress(direct, m_socket->bytesToWrite());
}

// A client that writes soon after it read is taken by the kernel for an interactive one, whose
// acknowledgements wait to ride on its next data. A pipelining server that answers in two
// writes (the reply to a message's ".", then those to the next commands) is then held back by
// its own Nagle wait until that acknowledgement comes, 40 ms later, since the client writes
// nothing more while it waits for those replies. After each complete write the connection is
// told to acknowledge what comes at once.
void QtTcpControl::acknowledgeAtOnce(int descriptor)
{
    const int on = 1;
    ::setsockopt(descriptor, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// A command handed to the socket's buffer goes out only on the next pass of the event loop, and
// switching the write notifier on and off for it wakes the loop twice: a cost paid for every
// command of a mail. While nothing is queued, the bytes go straight to the kernel instead; what
// it does not take joins the socket's buffer, so the order on the wire is kept. A failing write
// leaves everything to the socket, which then reports the failure as usual. Only a plain
// connection is written this way: once encryption has been asked for, everything goes through
// the socket, which encrypts it. Pieces that more follow at once go with MSG_MORE: the kernel
// keeps them until the write that ends them, and the server is woken once for the whole.
qint64 QtTcpControl::writeDirect(const QByteArray& bytes, bool more)
{
    if (bytes.isEmpty() || m_socket->bytesToWrite() > 0 || m_handshaking || encryptionStarted())
        return 0;
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor < 0)
        return 0;
    ssize_t written;
    do {
        written = ::send(static_cast<int>(descriptor), bytes.constData(), static_cast<size_t>(bytes.size()),
                         MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    } while (written < 0 && errno == EINTR);
    if (written > 0 && !more)
        acknowledgeAtOnce(static_cast<int>(descriptor));
    return written < 0 ? 0 : static_cast<qint64>(written);
}

// The engine's handler reads everything that came, also what arrives while it runs: it is not
// entered again from inside itself, as it may be waiting for more of the server's words.
void QtTcpControl::reportArrival()
{
    m_reporting = true;
    const quint64 readsBefore = m_reads;
    try {
        emit DataArrival(m_received.size() + m_socket->bytesAvailable());
    } catch (...) {
    }
    m_reporting = false;
    // Bytes that came while the handler ran (a handler that answers a challenge and lets
    // events run meanwhile) get no readyRead of their own: report them once more. A handler
    // that read nothing is not asked again, so unread data cannot make this spin.
    if (m_reads != readsBefore && (!m_received.isEmpty() || m_socket->bytesAvailable() > 0)) {
        const quint64 connection = m_connection;
        QTimer::singleShot(0, this, [this, connection] {
            if (connection == m_connection && !m_reporting && (!m_received.isEmpty() || m_socket->bytesAvailable() > 0))
                reportArrival();
        });
    }
}

// A reply that is waited for here costs one poll of the socket instead of a pass of the event
// loop. Only a connection with nothing queued to go out is waited on: the socket's own wait
// would otherwise spend its whole time flushing, and the queue's progress is the event loop's
// to report. A connection being encrypted is left to the event loop as well, which runs the
// handshake.
bool QtTcpControl::WaitForArrival(int maxMs)
{
    if (m_waiting || m_reporting || m_socket->state() != QAbstractSocket::ConnectedState || m_handshaking
        || m_socket->bytesToWrite() > 0 || m_socket->bytesAvailable() > 0 || !m_received.isEmpty())
        return false;
    if (maxMs < 1)
        maxMs = 1;
    if (!encryptionStarted())
        return readDirect(maxMs);
    if (!m_ssl->isEncrypted())
        return false;
    m_waiting = true;
    const bool arrived = m_socket->waitForReadyRead(maxMs);
    m_waiting = false;
    // A connection that ended meanwhile has been reported as well.
    return arrived || m_socket->state() != QAbstractSocket::ConnectedState;
}

// On a plain connection the reply is read straight from the descriptor, as data is written
// to it: a poll and a read, without the socket's own look at the amount waiting. Only what the
// socket has not been told of is read this way, so the order of the bytes is kept. The end of
// the connection and its failures are not read here: they are left to the socket, which
// reports them in the event loop as usual.
bool QtTcpControl::readDirect(int maxMs)
{
    const qintptr descriptor = m_socket->socketDescriptor();
    if (descriptor < 0)
        return false;
    pollfd wanted{static_cast<int>(descriptor), POLLIN, 0};
    // For a moment the descriptor is only looked at, without sleeping: a server on this machine
    // or its network answers within it, and putting the thread to sleep and waking it again
    // costs more than the look (on a busy or virtual machine more than the whole round trip).
    QElapsedTimer spin;
    spin.start();
    int ready;
    do {
        ready = ::poll(&wanted, 1, 0);
    } while ((ready == 0 || (ready < 0 && errno == EINTR)) && spin.nsecsElapsed() < kLookNanoseconds);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        do {
            ready = ::poll(&wanted, 1, maxMs);
        } while (ready < 0 && errno == EINTR);
    }
    // A failure or hang-up is read and reported by the socket.
    if (ready < 0 || (wanted.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(wanted.revents & POLLIN))
        return false;
    char bytes[16384];
    ssize_t got;
    do {
        got = ::recv(static_cast<int>(descriptor), bytes, sizeof bytes, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return false;
    m_received.append(bytes, static_cast<qsizetype>(got));
    reportArrival();
    return true;
}

QString QtTcpControl::GetData()
{
    ++m_reads;
    if (m_received.isEmpty())
        return Ansi::toUnicode(m_socket->readAll());
    QByteArray bytes = std::exchange(m_received, QByteArray());
    bytes += m_socket->readAll();
    return Ansi::toUnicode(bytes);
}

void QtTcpControl::Close()
{
    ++m_connection;
    m_received.clear();
    m_failed = false;
    m_handshaking = false;
    m_closing = true;
    // abort() drops what is still queued; a goodbye written just before must still go out.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        m_socket->flush();
    m_socket->abort();
    m_closing = false;
}
