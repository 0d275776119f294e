#include "platform/TlsProbe.h"

#include <QSslConfiguration>

TlsProbe::TlsProbe(QObject* parent) : QObject(parent)
{
    connect(&m_socket, &QSslSocket::encrypted, this, [this] { finish(SpeaksTls); });
    // A refused connection, a reply that is no TLS record, or a close before the handshake ends.
    connect(&m_socket, &QSslSocket::errorOccurred, this, [this] { finish(NotTls); });
}

TlsProbe::~TlsProbe()
{
    m_socket.blockSignals(true);
    m_socket.abort();
}

void TlsProbe::start(const QString& host, int port)
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::SecureProtocols);
    m_socket.setSslConfiguration(configuration);
    m_outcome = Pending;
    m_socket.connectToHostEncrypted(host.trimmed(), static_cast<quint16>(port));
}

void TlsProbe::finish(Outcome outcome)
{
    if (m_outcome != Pending)
        return;
    m_outcome = outcome;
    // Dropped once the signal's handler has returned, never from inside the socket's own call.
    QMetaObject::invokeMethod(this, [this] { m_socket.abort(); }, Qt::QueuedConnection);
}
