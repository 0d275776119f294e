#include "platform/TcpControl.h"

#include <QTimer>

void TcpControl::StartEncryption(const QString&, const QByteArray&)
{
    // Reported as an event, like the outcome of a real handshake.
    QTimer::singleShot(0, this, [this] {
        emit ErrorEvent(TlsError, QStringLiteral("This connection cannot be encrypted"));
    });
}

bool TcpControl::WaitForArrival(int)
{
    return false;
}
