#pragma once

#include "desktop/Desktop.h"
#include "desktop/FileDialog.h"
#include "desktop/MessageBox.h"

#include <memory>

// The services of the windows: message boxes, file dialogs and the desktop's viewer. real()
// gives Qt's; tests replace what they must watch.
struct GuiServices {
    std::shared_ptr<MessageBox> messageBox;
    std::shared_ptr<FileDialog> fileDialog;
    std::shared_ptr<Desktop> desktop;

    static GuiServices real();
};
