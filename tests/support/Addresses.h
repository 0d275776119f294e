#pragma once

#include <cstdint>
#include <cstring>

// The 32-bit IPv4 address whose bytes in memory are a, b, c, d (network byte order).
inline std::uint32_t addressOf(unsigned char a, unsigned char b, unsigned char c, unsigned char d)
{
    const unsigned char bytes[4] = { a, b, c, d };
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}
