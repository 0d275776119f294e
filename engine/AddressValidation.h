#pragma once

#include <QString>

// Purely textual checks of addresses and host names; nothing is looked up.

// Exactly one "@" and an acceptable domain after it; the part before "@" is not examined.
// A text holding a control character is never an address.
bool IsValidEmailAddress(const QString& AddressString);
// True when the text holds a control character (below 32, 127, or from 128 to 159): in an
// address it would end or split the command the address stands in.
bool HoldsControlCharacter(const QString& text);
// The stricter check of an address read from a list, where what passes goes into RCPT TO as it
// is: IsValidEmailAddress, and a local part that SMTP carries unquoted (dot-separated atoms of
// letters, digits, characters beyond ASCII and !#$%&'*+-/=?^_`{|}~) or a quoted string without
// control characters or ";"; a domain of letters, digits, characters beyond ASCII, "-" and
// non-empty "."-separated labels, or an address literal in brackets.
bool IsValidListAddress(const QString& address);
// A dotted IPv4 address, or a text with at least one "." whose final label occurs in the
// top-level-domain list text (an empty final label counts as found), or that ends in a suffix
// of the public-suffix list with a label before it.
bool IsValidDomain(const QString& domain);
// The address (or bare domain) with an international domain in its ASCII form (IDNA, as DNS
// and SMTP carry it): andre@città.it gives andre@xn--citt-3na.it. An ASCII domain, or one that
// has no ASCII form, comes back as it is.
QString AsciiDomainAddress(const QString& address);
// Whether the part before the last "@" holds a character outside ASCII, which a server takes
// only when it offers SMTPUTF8.
bool HoldsNonAsciiLocalPart(const QString& address);
// Four "."-separated numeric pieces, the first at most 239 and the others at most 255.
bool IsValidIPAddress(const QString& text);
