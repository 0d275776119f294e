#include "platform/QtTcpControl.h"

#include "platform/Ansi.h"

#include <QHostAddress>
#include <QTimer>

QtTcpControl::QtTcpControl(QObject* parent) : TcpControl(parent)
{
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        // Without it small commands wait for delayed acknowledgements.
        m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit ConnectEvent();
    });
    connect(&m_socket, &QTcpSocket::readyRead, this,
            [this] { emit DataArrival(m_socket.bytesAvailable()); });
    connect(&m_socket, &QTcpSocket::bytesWritten, this,
            [this](qint64 written) { emit SendProgress(written, m_socket.bytesToWrite()); });
    // Only the peer's close is an event; our own Close is not reported back.
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        if (!m_closing)
            emit CloseEvent();
    });
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A peer that hangs up is a close, reported by disconnected(), not a failure.
        if (error == QAbstractSocket::RemoteHostClosedError || m_closing)
            return;
        m_failed = true;
        emit ErrorEvent(static_cast<int>(error), m_socket.errorString());
    });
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
    m_failed = false;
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
    m_failed = false;
    m_closing = true;
    // abort() drops what is still queued; a goodbye written just before must still go out.
    if (m_socket.state() == QAbstractSocket::ConnectedState)
        m_socket.flush();
    m_socket.abort();
    m_closing = false;
}
