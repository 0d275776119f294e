/*
 * Plays the network side for an engine under test: the engine's calls are recorded and passed to
 * optional callbacks, and the test raises the matching events itself. Connect() leaves the state
 * at Connecting until connectNow() or fail() moves it on.
 */
#include "ScriptedTcpControl.h"

#include "platform/Ansi.h"
#include "platform/SettingsStore.h"

void ScriptedTcpControl::Connect()
{
    ++connectCalls;
    state = Connecting;
    if (onConnect)
        onConnect();
}

void ScriptedTcpControl::SendData(const QString& text)
{
    sent += text;
    if (onSend)
        onSend(text);
}

void ScriptedTcpControl::SendData(const QByteArray& bytes) { SendData(Ansi::toUnicode(bytes)); }

// Swapping with an empty string hands over everything that has come and empties the buffer, so no
// text is read twice.
QString ScriptedTcpControl::GetData()
{
    ++getDataCalls;
    QString data;
    data.swap(incoming);
    return data;
}

void ScriptedTcpControl::Close()
{
    ++closeCalls;
    state = Closed;
}

void ScriptedTcpControl::StartEncryption(const QString& peerName, const QByteArray&)
{
    encryptionPeerNames << peerName;
    if (onStartEncryption)
        onStartEncryption();
}

void ScriptedTcpControl::encryptNow() { emit EncryptedEvent(); }

// The text is stored before the event, so a handler can call GetData() at once. The size covers
// all unread text: "220 " and then "ready\r\n" report 4 and then 11.
void ScriptedTcpControl::deliver(const QString& text)
{
    incoming += text;
    emit DataArrival(incoming.size());
}

void ScriptedTcpControl::connectNow()
{
    state = Connected;
    emit ConnectEvent();
}

void ScriptedTcpControl::fail(const QString& description)
{
    state = Error;
    emit ErrorEvent(10061, description);
}

void ScriptedTcpControl::reportProgress(qint64 sent, qint64 queued) { emit SendProgress(sent, queued); }

ScriptedPlatform::ScriptedPlatform()
{
    platform = EngineServices::real();
    platform.settings = std::make_shared<IniSettingsStore>(m_settings.path());
    // The factory holds the shared slot, not this object, so copies of platform still report their
    // control here. The slot doesn't own the control, and a later one replaces it.
    auto slot = m_control;
    platform.makeTcpControl = [slot] {
        auto control = std::make_unique<ScriptedTcpControl>();
        *slot = control.get();
        return std::unique_ptr<TcpControl>(std::move(control));
    };
    // A scripted control has no server behind it to ask whether it speaks TLS.
    platform.makeTlsProbe = nullptr;
}

IsolatedPlatform::IsolatedPlatform()
{
    platform = EngineServices::real();
    platform.settings = std::make_shared<IniSettingsStore>(m_settings.path());
}
