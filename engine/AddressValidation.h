#pragma once

#include <QString>

// Purely textual checks of addresses and host names; nothing is looked up.
bool IsValidEmailAddress(const QString& AddressString);
bool IsValidDomain(const QString& domain);
bool IsValidIPAddress(const QString& text);
