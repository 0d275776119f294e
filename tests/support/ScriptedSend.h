#pragma once

#include "engine/clsSendMail.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/TestPlatform.h"

#include <QCoreApplication>
#include <QTimer>
#include <functional>
#include <memory>

// Lets queued events run and moves the fixed clock's seconds by each wait's full length, so
// that a time-out takes no real time.
class AdvancingPump : public EventPump {
public:
    explicit AdvancingPump(std::shared_ptr<FixedClock> clock) : m_clock(std::move(clock)) {}
    void processOnce() override { QCoreApplication::processEvents(); }
    void waitForEvents(int maxMs) override
    {
        QCoreApplication::processEvents();
        m_clock->seconds += maxMs / 1000.0;
    }

private:
    std::shared_ptr<FixedClock> m_clock;
};

// An engine whose control plays a server that accepts every command and leaves QUIT
// unanswered, on a fixed clock (15 January 2025, 09:07:03.250 local time at +0100), with
// validation off: for what the engine does while it streams a message, above all when that
// fails. Every write is reported sent at once, with queued bytes still waiting.
struct ScriptedSend {
    ScriptedSend() : clock(std::make_shared<FixedClock>())
    {
        scripted.platform.pump = std::make_shared<AdvancingPump>(clock);
        clock->current = QDateTime(QDate(2025, 1, 15), QTime(9, 7, 3, 250));
        clock->seconds = 9 * 3600 + 7 * 60 + 3.25;
        clock->bias = -60;
        scripted.platform.clock = clock;
        mail = std::make_unique<clsSendMail>(scripted.platform);
        events = std::make_unique<EngineEvents>(*mail);
        ScriptedTcpControl* peer = control();
        peer->onConnect = [peer] {
            QTimer::singleShot(0, peer, [peer] {
                peer->connectNow();
                peer->deliver(QStringLiteral("220 ready\r\n"));
            });
        };
        peer->onSend = [this](const QString& text) { serve(text); };
        mail->setSMTPHostValidation(clsSendMail::NoHostValidation);
        mail->setEmailAddressValidation(clsSendMail::NoAddressValidation);
        mail->setSMTPHost(QStringLiteral("127.0.0.1"));
        mail->setConnectRetry(1);
        mail->setFrom(QStringLiteral("news@example.org"));
        mail->setBccRecipient(QStringLiteral("a@example.org"));
    }
    ScriptedTcpControl* control() const { return scripted.control(); }
    // Sends the mail; true when the engine reported success.
    bool send()
    {
        mail->Send();
        return events->successes > 0;
    }

    std::shared_ptr<FixedClock> clock;
    ScriptedPlatform scripted;
    std::unique_ptr<clsSendMail> mail;
    std::unique_ptr<EngineEvents> events;
    // What each write leaves queued, as the control reports it.
    qint64 queued = 0;
    // Runs after the server has seen each write.
    std::function<void(const QString& text)> onWrite;

private:
    void serve(const QString& text)
    {
        control()->reportProgress(text.size(), queued);
        m_pending += text;
        qsizetype start = 0;
        for (qsizetype end = m_pending.indexOf(QStringLiteral("\r\n")); end >= 0;
             end = m_pending.indexOf(QStringLiteral("\r\n"), start)) {
            const QStringView line = QStringView(m_pending).mid(start, end - start);
            start = end + 2;
            QString reply;
            if (m_inData) {
                if (line == u".") {
                    m_inData = false;
                    reply = QStringLiteral("250 queued\r\n");
                }
            } else if (line.startsWith(u"DATA")) {
                m_inData = true;
                reply = QStringLiteral("354 go on\r\n");
            } else if (!line.startsWith(u"QUIT")) {
                reply = QStringLiteral("250 ok\r\n");
            }
            if (!reply.isEmpty()) {
                ScriptedTcpControl* peer = control();
                QTimer::singleShot(0, peer, [peer, reply] { peer->deliver(reply); });
            }
        }
        m_pending.remove(0, start);
        if (onWrite)
            onWrite(text);
    }

    QString m_pending;
    bool m_inData = false;
};
