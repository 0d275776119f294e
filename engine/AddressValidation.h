#pragma once

#include <QString>

// Purely textual checks of addresses and host names; nothing is looked up.

// Exactly one "@" and an acceptable domain after it; the part before "@" is not examined.
// A text holding a control character is never an address.
bool IsValidEmailAddress(const QString& AddressString);
// True when the text holds a control character (below 32, 127, or from 128 to 159): in an
// address it would end or split the command the address stands in.
bool HoldsControlCharacter(const QString& text);
// A dotted IPv4 address, or a text with at least one "." whose final label occurs in the
// top-level-domain list text (an empty final label counts as found).
bool IsValidDomain(const QString& domain);
// Four "."-separated numeric pieces, the first at most 239 and the others at most 255.
bool IsValidIPAddress(const QString& text);
