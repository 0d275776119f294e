#pragma once

#include <QString>

// The message text as the engine sends it: lines that begin with "." get a second ".",
// and lines longer than 998 characters are broken after a blank where there is one.
QString PrepareMessageText(const QString& text);
