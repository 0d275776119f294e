#include "platform/QtTcpControl.h"

#include "platform/Ansi.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

namespace {

bool isTlsError(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::SslHandshakeFailedError || error == QAbstractSocket::SslInternalError
        || error == QAbstractSocket::SslInvalidUserDataError;
}

}

QtTcpControl::QtTcpControl(QObject* parent) : TcpControl(parent)
{
    connect(&m_socket, &QSslSocket::connected, this, [this] {
        // Without it small commands wait for delayed acknowledgements.
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit ConnectEvent();
    });
    connect(&m_socket, &QSslSocket::readyRead, this,
            [this] { emit DataArrival(m_socket.bytesAvailable()); });
    connect(&m_socket, &QSslSocket::bytesWritten, this,
            [this](qint64 written) { emit SendProgress(written, m_socket.bytesToWrite()); });
    // Only the peer's close is an event; our own Close is not reported back.
    connect(&m_socket, &QSslSocket::disconnected, this, [this] {
        if (!m_closing)
            emit CloseEvent();
    });
    connect(&m_socket, &QSslSocket::encrypted, this, [this] {
        m_handshaking = false;
        emit EncryptedEvent();
    });
    connect(&m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the handshake fails after this, and these are its reasons.
        for (const QSslError& error : errors)
            if (!m_verifyErrors.contains(error.errorString()))
                m_verifyErrors << error.errorString();
    });
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_closing)
            return;
        if (m_handshaking) {
            if (!m_verifyErrors.isEmpty())
                reportTlsError(m_verifyErrors.join(QStringLiteral("; ")));
            else if (error == QAbstractSocket::RemoteHostClosedError)
                reportTlsError(QStringLiteral("The server closed the connection during the handshake"));
            else
                reportTlsError(m_socket.errorString());
            return;
        }
        // A peer that hangs up is a close, reported by disconnected(), not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError)
            return;
        m_failed = true;
        emit ErrorEvent(isTlsError(error) ? TlsError : static_cast<int>(error), m_socket.errorString());
    });
}

// A handshake that failed leaves nothing worth keeping: the connection is dropped at once, so
// not a byte more goes out on it, encrypted or not.
void QtTcpControl::reportTlsError(const QString& description)
{
    m_handshaking = false;
    m_closing = true;
    m_socket.abort();
    m_closing = false;
    m_failed = true;
    emit ErrorEvent(TlsError, description);
}

void QtTcpControl::StartEncryption(const QString& peerName, const QByteArray& extraCertificates)
{
    QString refusal;
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        refusal = QStringLiteral("The connection is not open");
    else if (m_handshaking || m_socket.mode() != QSslSocket::UnencryptedMode)
        refusal = QStringLiteral("The connection is already encrypted");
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
    m_socket.setSslConfiguration(configuration);
    // Connect trims the host name; the name the certificate must hold is trimmed the same way.
    m_socket.setPeerVerifyName(peerName.trimmed());
    m_verifyErrors.clear();
    m_handshaking = true;
    m_socket.startClientEncryption();
}

QtTcpControl::~QtTcpControl()
{
    m_socket.blockSignals(true);
    m_socket.abort();
}

int QtTcpControl::State() const
{
    switch (m_socket.state()) {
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
    const QHostAddress local = m_socket.localAddress();
    bool isV4 = false;
    const quint32 v4 = local.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : QString();
}

void QtTcpControl::Connect()
{
    ++m_connection;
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
    m_socket.connectToHost(m_remoteHost.trimmed(), static_cast<quint16>(m_remotePort));
}

void QtTcpControl::SendData(const QString& text)
{
    SendData(Ansi::fromUnicode(text));
}

void QtTcpControl::SendData(const QByteArray& bytes)
{
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.write(bytes);
}

QString QtTcpControl::GetData()
{
    return Ansi::toUnicode(m_socket.readAll());
}

void QtTcpControl::Close()
{
    ++m_connection;
    m_failed = false;
    m_handshaking = false;
    m_closing = true;
    // abort() drops what is still queued; a goodbye written just before must still go out.
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.flush();
    m_socket.abort();
    m_closing = false;
}
