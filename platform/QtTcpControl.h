#pragma once

#include "platform/TcpControl.h"

#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

#include <memory>

// The TCP control over QTcpSocket, or QSslSocket when the connection may be encrypted; plain
// until StartEncryption. State: 0 closed, 7 connected
// (also while a TLS handshake runs), 9 after a failure until the next Close or Connect; the
// connecting states in between as Qt reports them.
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
    void SendDataMore(const QByteArray& bytes) override;
    QString GetData() override;
    void Close() override;
    void StartEncryption(const QString& peerName, const QByteArray& extraCertificates) override;
    bool WaitForArrival(int maxMs) override;
    void SetTlsWanted(bool wanted) override;

private:
    void makeSocket(bool tls);
    bool encryptionStarted() const;
    qint64 writeDirect(const QByteArray& bytes, bool more = false);
    void sendBytes(const QByteArray& bytes, bool more);
    static void acknowledgeAtOnce(int descriptor);
    bool readDirect(int maxMs);
    void reportArrival();
    void reportTlsError(const QString& description, int number = TlsError);

    std::unique_ptr<QTcpSocket> m_socket;
    // The socket as a QSslSocket, null while it is a plain one.
    QSslSocket* m_ssl = nullptr;
    // A socket replaced by one that can encrypt, kept until the next replacement.
    std::unique_ptr<QTcpSocket> m_retired;
    // Whether the next connection may be encrypted.
    bool m_tlsWanted = true;
    QString m_remoteHost;
    int m_remotePort = 0;
    bool m_failed = false;
    bool m_closing = false;
    // Between StartEncryption and the end of its handshake.
    bool m_handshaking = false;
    // Inside WaitForArrival, whose end without data the socket reports as a time-out error.
    bool m_waiting = false;
    // Inside a DataArrival handler, which is not entered again.
    bool m_reporting = false;
    // Counts GetData calls, to tell a handler that read from one that did not.
    quint64 m_reads = 0;
    // Read straight from the descriptor and not yet fetched by GetData; older than anything
    // in the socket's own buffer.
    QByteArray m_received;
    // Counts Connect and Close calls, so a late report finds out its connection is gone.
    quint64 m_connection = 0;
    // The reasons Qt gave for not trusting the server, for the error that ends the handshake.
    QStringList m_verifyErrors;
};
