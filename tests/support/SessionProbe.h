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

    // A wait for any condition, by the rules every wait of the dialogue keeps.
    bool wait(bool& flag, int timeout, bool failOnTimeout)
    {
        return m_mail.WaitForCondition([&flag] { return flag; }, timeout, failOnTimeout);
    }
    // As a step does: the next replies are owed to it, it waits for one and judges its code.
    void expectReply() { m_mail.ExpectReply(); }
    bool waitForReply(QString& reply, int timeout, bool failOnTimeout)
    {
        return m_mail.WaitForResponse(reply, timeout, failOnTimeout);
    }
    bool await(ReplyCodes accepted, int timeout, bool failOnTimeout, QString* reply = nullptr)
    {
        return m_mail.AwaitReply(accepted, timeout, failOnTimeout, reply);
    }
    bool command(const QString& text, ReplyCodes accepted, int timeout)
    {
        return m_mail.Command(text, accepted, timeout, true);
    }
    // The replies handed to the waiting step and not yet taken, in order.
    QStringList queued() const { return {m_mail.m_session.replies.begin(), m_mail.m_session.replies.end()}; }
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
