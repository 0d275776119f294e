/*
 * Fills the record with one settings store, clock and pump, while each call of a maker builds a
 * new object.
 */
#include "platform/EngineServices.h"

#include "platform/QtTcpControl.h"

EngineServices EngineServices::real()
{
    EngineServices s;
    s.settings = std::make_shared<IniSettingsStore>();
    s.clock = std::make_shared<SystemClock>();
    s.pump = std::make_shared<QtEventPump>();
    s.makeTcpControl = [] { return std::make_unique<QtTcpControl>(); };
    s.makeTlsProbe = [] { return std::make_unique<TlsProbe>(); };
    return s;
}
