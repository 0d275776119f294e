#pragma once

#include "platform/Clock.h"
#include "platform/Desktop.h"
#include "platform/EventPump.h"
#include "platform/FileDialog.h"
#include "platform/MessageBox.h"
#include "platform/SettingsStore.h"
#include "platform/TcpControl.h"

#include <functional>
#include <memory>

// The services a constructor takes. real() gives the ones that talk to this machine;
// tests replace what they must control.
struct Platform {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<EventPump> pump;
    std::function<std::unique_ptr<TcpControl>()> makeTcpControl;
    std::shared_ptr<MessageBox> messageBox;
    std::shared_ptr<FileDialog> fileDialog;
    std::shared_ptr<Desktop> desktop;

    static Platform real();
};
