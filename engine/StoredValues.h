#pragma once

#include <QString>

// The text forms in which the engine keeps numbers and flags in its settings store.
namespace StoredValues {
// One blank before a number that is not negative, "-" before one that is: " 25", "-5".
QString signedNumber(int value);
// The decimal digits alone: "100".
QString plainNumber(int value);
// "-1" for true, "0" for false.
QString flag(bool value);

// A number from its decimal digits, with a sign and blanks around them allowed;
// anything else gives the default.
int readNumber(const QString& text, int defaultValue);
// True from "True" or a non-zero number, false from "False" or 0, letter case ignored;
// anything else gives the default.
bool readFlag(const QString& text, bool defaultValue);
}
