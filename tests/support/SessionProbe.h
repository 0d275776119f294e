#pragma once

#include "engine/clsSendMail.h"

#include <QStringList>

// The tests' (and the round-trip benchmark's) way into the engine's session: its state, its
// waits and its closing, without making them part of the engine's public surface.
class SessionProbe {
public:
    explicit SessionProbe(clsSendMail& mail) : m_mail(mail) {}

    auto& state() { return m_mail.m_session; }
    TcpControl& control() { return *m_mail.sckMail; }
    void setPop3Port(int port) { m_mail.m_pop3Port = port; }

    bool wait(bool& flag, int timeout, bool failOnTimeout)
    {
        return m_mail.WaitForResponse(flag, timeout, failOnTimeout);
    }
    bool sendLine(const QString& text) { return m_mail.SendLine(text); }
    void addError(const QString& message) { m_mail.AddError(message); }
    void abortWithErrors() { m_mail.AbortWithErrors(); }
    void closeSession() { m_mail.CloseSession(); }

private:
    clsSendMail& m_mail;
};

// Every event an engine raises, in order.
// The object is the connections' context, so they end with it.
class EngineEvents : public QObject {
public:
    explicit EngineEvents(clsSendMail& mail)
    {
        connect(&mail, &clsSendMail::Status, this, [this](const QString& text) { statuses << text; });
        connect(&mail, &clsSendMail::SendFailed, this, [this](const QString& text) { failures << text; });
        connect(&mail, &clsSendMail::Progress, this, [this](int percent) { progress << percent; });
        connect(&mail, &clsSendMail::SendSuccesful, this, [this] { ++successes; });
    }

    QStringList statuses;
    QStringList failures;
    QList<int> progress;
    int successes = 0;
};
