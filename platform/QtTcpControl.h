#pragma once

#include "platform/TcpControl.h"

#include <QTcpSocket>

// The TCP control over QTcpSocket. State: 0 closed, 7 connected, 9 after a failure until the
// next Close or Connect; the connecting states in between as Qt reports them.
class QtTcpControl : public TcpControl {
    Q_OBJECT
public:
    explicit QtTcpControl(QObject* parent = nullptr);
    ~QtTcpControl() override;

    int State() const override;
    QString RemoteHost() const override;
    void setRemoteHost(const QString& host) override;
    int RemotePort() const override;
    void setRemotePort(int port) override;
    QString LocalIP() const override;
    void Connect() override;
    void SendData(const QString& text) override;
    void SendData(const QByteArray& bytes) override;
    QString GetData() override;
    void Close() override;

private:
    qint64 writeDirect(const QByteArray& bytes);

    QTcpSocket m_socket;
    QString m_remoteHost;
    int m_remotePort = 0;
    bool m_failed = false;
    bool m_closing = false;
};
