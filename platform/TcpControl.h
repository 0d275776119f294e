#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The engine's one TCP connection: members and events in the words of the mail engine.
// Text goes out and comes in as one Windows-1252 byte per character.
class TcpControl : public QObject {
    Q_OBJECT
public:
    enum StateCode { Closed = 0, Open = 1, Listening = 2, ConnectionPending = 3, ResolvingHost = 4,
                     HostResolved = 5, Connecting = 6, Connected = 7, Closing = 8, Error = 9 };

    // The number of an ErrorEvent about the TLS layer (a failed handshake, a certificate that
    // cannot be trusted); other numbers are the socket's own.
    static constexpr int TlsError = 1000;
    // The number of an ErrorEvent about a handshake the peer answered with something that is no
    // TLS at all, as a server speaking plain SMTP does.
    static constexpr int TlsNotSpoken = 1001;

    using QObject::QObject;
    ~TcpControl() override = default;

    virtual int State() const = 0;
    virtual QString RemoteHost() const = 0;
    virtual void setRemoteHost(const QString& host) = 0;
    virtual int RemotePort() const = 0;
    virtual void setRemotePort(int port) = 0;
    // Dotted IPv4 text of this end of the connection, empty when unknown.
    virtual QString LocalIP() const = 0;
    // Starts connecting and returns at once; Connect or Error reports the outcome.
    virtual void Connect() = 0;
    virtual void SendData(const QString& text) = 0;
    virtual void SendData(const QByteArray& bytes) = 0;
    // Sends bytes that more bytes follow at once (the pieces of a message before its end): a
    // control may hold them back until the next SendData, so that the peer is woken once for
    // the whole instead of once for each piece. The next SendData sends everything.
    virtual void SendDataMore(const QByteArray& bytes) { SendData(bytes); }
    // Everything received and not yet read; removes it from the control.
    virtual QString GetData() = 0;
    virtual void Close() = 0;
    // Starts TLS on the open connection and returns at once; EncryptedEvent, or ErrorEvent with
    // the number TlsError, reports the outcome. The server's chain is checked against the
    // system's trusted certificates plus extraCertificates (PEM text), its name against
    // peerName; there is no way to skip the check. A control without TLS reports an error.
    virtual void StartEncryption(const QString& peerName, const QByteArray& extraCertificates);
    // Waits at most maxMs milliseconds for data on the open connection, reporting what comes
    // (DataArrival, CloseEvent, ErrorEvent) before it returns; no other event runs meanwhile.
    // True when something was reported. False when nothing came in time, and at once, without
    // waiting, when the control cannot wait by itself (no open connection, a handshake under
    // way, data still queued to go out, data not yet read): the event loop does the wait then.
    // The base control never waits by itself.
    virtual bool WaitForArrival(int maxMs);
    // Whether the connections from the next Connect on may be encrypted (StartEncryption). A
    // control told they will not may leave its TLS layer unloaded, and then refuses
    // StartEncryption with an ErrorEvent. Until told, a control assumes they may.
    virtual void SetTlsWanted(bool) {}

signals:
    void ConnectEvent();
    void CloseEvent();
    void DataArrival(qint64 bytesTotal);
    void ErrorEvent(int number, const QString& Description);
    void SendProgress(qint64 bytesSent, qint64 bytesRemaining);
    // The TLS handshake is done; from now on data goes out and comes in encrypted.
    void EncryptedEvent();
};
