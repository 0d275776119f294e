#pragma once

#include "engine/clsSendMail.h"
#include "tests/support/ComposerProbe.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/TestPlatform.h"

#include <QCoreApplication>
#include <QStringList>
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

// An engine on a connected scripted control and a fixed clock (15 January 2025, 09:07:03.250
// local time at +0100), with validation off: what the composer writes is read off the control.
struct ComposerFixture {
    ComposerFixture() : clock(std::make_shared<FixedClock>())
    {
        scripted.platform.pump = std::make_shared<AdvancingPump>(clock);
        clock->current = QDateTime(QDate(2025, 1, 15), QTime(9, 7, 3, 250));
        clock->seconds = 9 * 3600 + 7 * 60 + 3.25;
        clock->bias = -60;
        scripted.platform.clock = clock;
        mail = std::make_unique<clsSendMail>(scripted.platform);
        composer = std::make_unique<ComposerProbe>(*mail);
        events = std::make_unique<EngineEvents>(*mail);
        control()->state = TcpControl::Connected;
        // Every write is reported sent at once, so the waits for progress end at once.
        control()->onSend = [this](const QString& text) { control()->reportProgress(text.size(), 0); };
        mail->setEmailAddressValidation(clsSendMail::NoAddressValidation);
    }
    ScriptedTcpControl* control() const { return scripted.control(); }
    // Everything sent so far, cut into lines at CR LF.
    QStringList lines() const { return control()->sent.split(QStringLiteral("\r\n")); }
    bool compose(bool embedded = false)
    {
        composer->fitDisplayNames();
        return composer->sendMessageData(embedded);
    }

    std::shared_ptr<FixedClock> clock;
    ScriptedPlatform scripted;
    std::unique_ptr<clsSendMail> mail;
    std::unique_ptr<ComposerProbe> composer;
    std::unique_ptr<EngineEvents> events;
};
