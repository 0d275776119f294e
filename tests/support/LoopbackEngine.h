#pragma once

#include "engine/clsSendMail.h"
#include "tests/support/ScriptedTcpControl.h"
#include "tests/support/SessionProbe.h"

#include <QString>

// What differs between the engines the tests point at a server on this machine.
struct LoopbackSettings {
    int connectTimeout = 2;
    int messageTimeout = 0; // 0 keeps the engine's own
    bool addressValidation = true;
    QString host = QStringLiteral("127.0.0.1");
    QString from = QStringLiteral("user@example.org");
};

// An engine on the real platform, its settings in a folder of its own, that talks to a server
// on a loopback port: no host validation, one connection attempt and time-outs of seconds, so a
// server that fails a test never holds it for the engine's default waits.
struct LoopbackEngine {
    explicit LoopbackEngine(int port, const LoopbackSettings& settings = {})
        : mail(setup.platform), probe(mail), events(mail)
    {
        mail.setSMTPHostValidation(clsSendMail::NoHostValidation);
        if (!settings.addressValidation)
            mail.setEmailAddressValidation(clsSendMail::NoAddressValidation);
        mail.setSMTPHost(settings.host);
        mail.setSMTPPort(port);
        mail.setConnectTimeout(settings.connectTimeout);
        mail.setConnectRetry(1);
        if (settings.messageTimeout > 0)
            mail.setMessageTimeout(settings.messageTimeout);
        mail.setFrom(settings.from);
    }

    IsolatedPlatform setup;
    clsSendMail mail;
    SessionProbe probe;
    EngineEvents events;
};
