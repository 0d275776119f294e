#pragma once

#include <QString>

#include <cstdint>
#include <optional>

// Host names and IPv4 addresses as the system's resolver knows them. Addresses are 32-bit
// numbers in network byte order: the first dotted number is the first byte in memory.
namespace NameLookup {

// This machine's host name, or empty text when the system cannot tell it.
QString localHostName();

// The first IPv4 address of a host name (a dotted address is taken as it stands).
// Names under the special-use domain "invalid" never resolve and are not sent to a resolver.
std::optional<std::uint32_t> forwardIPv4(const QString& name);

// The host name registered for an address, or empty text when there is none.
QString reverseName(std::uint32_t address);

// The address of dotted text as inet_addr reads it; nothing when the text is no address
// (255.255.255.255 included, which inet_addr cannot tell from a failure).
std::optional<std::uint32_t> parseAddress(const QString& text);

}
