/*
 * Bundles the Qt implementations; copies of the returned struct share the same objects.
 */
#include "desktop/GuiServices.h"

GuiServices GuiServices::real()
{
    GuiServices g;
    g.messageBox = std::make_shared<QtMessageBox>();
    g.fileDialog = std::make_shared<QtFileDialog>();
    g.desktop = std::make_shared<QtDesktop>();
    return g;
}
