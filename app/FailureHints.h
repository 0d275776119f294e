#pragma once

#include <QString>

// The engine explains a failure in English; for the failures a user mends in the server
// options, the window adds what to do in Italian.

// The Italian hint for the engine's explanation, or empty text when it has none.
QString ItalianHint(const QString& explanation);

// The explanation followed by its Italian hint on a line of its own, when it has one.
QString WithItalianHint(const QString& explanation);
