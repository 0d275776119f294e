#pragma once

#include <QLocale>

class QTranslator;

// The language of Qt's own texts in the window (file dialogs, standard buttons, the text fields'
// menus): the language the system asks for messages, or Italian when that is Italian or not
// known (the C locale), since every other text of the window is Italian.
QLocale QtTextsLocale(const QLocale& system = QLocale::system());

// Loads Qt's base translation for QtTextsLocale(system), qtbase_<language>.qm from Qt's
// translations folder, and installs it in the application, which owns it. Returns it, or
// nullptr when Qt has no translation for that language (its texts then stay English).
QTranslator* InstallQtTranslation(const QLocale& system = QLocale::system());
