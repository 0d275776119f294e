/*
 * Builds the set of services backed by Qt and this machine; copies of the record share them,
 * except TCP controls, which are made per call.
 */
#include "platform/Platform.h"

#include "platform/QtTcpControl.h"

Platform Platform::real()
{
    Platform p;
    p.settings = std::make_shared<IniSettingsStore>();
    p.clock = std::make_shared<SystemClock>();
    p.pump = std::make_shared<QtEventPump>();
    p.makeTcpControl = [] { return std::make_unique<QtTcpControl>(); };
    p.messageBox = std::make_shared<QtMessageBox>();
    p.fileDialog = std::make_shared<QtFileDialog>();
    p.desktop = std::make_shared<QtDesktop>();
    return p;
}
