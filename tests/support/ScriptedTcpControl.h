#pragma once

#include "platform/EngineServices.h"
#include "platform/TcpControl.h"

#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// A TCP control the test drives by hand: it records what the engine does with it and raises
// the control's events when the test says so.
class ScriptedTcpControl : public TcpControl {
    Q_OBJECT
public:
    int State() const override { return state; }
    QString RemoteHost() const override { return remoteHost; }
    void setRemoteHost(const QString& host) override { remoteHost = host; }
    int RemotePort() const override { return remotePort; }
    void setRemotePort(int port) override { remotePort = port; }
    QString LocalIP() const override { return QStringLiteral("127.0.0.1"); }
    void Connect() override;
    void SendData(const QString& text) override;
    void SendData(const QByteArray& bytes) override;
    QString GetData() override;
    void Close() override;
    // Recorded; the test finishes the handshake with encryptNow() or fails it.
    void StartEncryption(const QString& peerName, const QByteArray& extraCertificates) override;

    // The peer's side: data arrives, the connection comes up, fails, or the engine's writes
    // are reported sent.
    void deliver(const QString& text);
    void connectNow();
    void fail(const QString& description);
    void reportProgress(qint64 sent, qint64 queued);
    void encryptNow();

    int state = Closed;
    QString remoteHost;
    int remotePort = 0;
    QString incoming;
    // Everything the engine wrote, in order.
    QString sent;
    int connectCalls = 0;
    int closeCalls = 0;
    int getDataCalls = 0;
    // The peer names StartEncryption was called with, in order.
    QStringList encryptionPeerNames;
    // Runs on each Connect and each SendData, after recording; lets a test answer.
    std::function<void()> onConnect;
    std::function<void(const QString& text)> onSend;
    std::function<void()> onStartEncryption;
};

// The real platform with its settings in a temporary folder and a ScriptedTcpControl as the
// engine's control; control() is set once an engine has been built on platform.
class ScriptedPlatform {
public:
    ScriptedPlatform();
    ScriptedTcpControl* control() const { return *m_control; }

    EngineServices platform;

private:
    QTemporaryDir m_settings;
    std::shared_ptr<ScriptedTcpControl*> m_control = std::make_shared<ScriptedTcpControl*>(nullptr);
};

// The real platform with its settings in a temporary folder, so tests never read or write
// the user's own settings.
class IsolatedPlatform {
public:
    IsolatedPlatform();
    EngineServices platform;

private:
    QTemporaryDir m_settings;
};
