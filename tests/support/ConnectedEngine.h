#pragma once

#include "engine/clsSendMail.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"
#include "tests/support/SimulatedTime.h"

#include <QString>
#include <QTimer>
#include <memory>

inline EngineServices withClock(EngineServices platform, const std::shared_ptr<SimulatedClock>& clock)
{
    if (clock) {
        platform.clock = clock;
        platform.pump = std::make_shared<SimulatedPump>(clock);
    }
    return platform;
}

// An engine on a scripted control that is already connected. With a simulated clock its waits
// take no real time, and their length is read off the clock.
struct ConnectedEngine {
    explicit ConnectedEngine(const std::shared_ptr<SimulatedClock>& clock = nullptr)
        : mail(withClock(setup.platform, clock)), probe(mail), events(mail)
    {
        control = setup.control();
        control->state = TcpControl::Connected;
        mail.setUsername(QStringLiteral("alice"));
        mail.setPassword(QStringLiteral("s3cret-pw"));
        // The server says goodbye when the session closes. The engine's destructor closes it
        // after the probe and the rest of this fixture are gone, so the answer uses only what
        // the engine itself owns.
        const bool* closing = &probe.state().closing;
        ScriptedTcpControl* peer = control;
        control->onSend = [peer, closing](const QString& text) {
            if (text == u"QUIT\r\n" && *closing)
                QTimer::singleShot(0, peer, [peer] { peer->deliver(QStringLiteral("221 bye\r\n")); });
        };
    }
    ScriptedPlatform setup;
    clsSendMail mail;
    SessionProbe probe;
    EngineEvents events;
    ScriptedTcpControl* control = nullptr;
};
