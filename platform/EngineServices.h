#pragma once

#include "platform/Clock.h"
#include "platform/EventPump.h"
#include "platform/SettingsStore.h"
#include "platform/TcpControl.h"
#include "platform/TlsProbe.h"

#include <functional>
#include <memory>

// The services the mail engine takes: its settings store, clock, event pump and a maker of
// TCP controls (each engine owns its own control), and a maker of TLS probes for a server that
// stays silent (none: no probe is made). real() gives the ones that talk to this machine; tests
// replace what they must control.
struct EngineServices {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<EventPump> pump;
    std::function<std::unique_ptr<TcpControl>()> makeTcpControl;
    std::function<std::unique_ptr<TlsProbe>()> makeTlsProbe;

    static EngineServices real();
};
