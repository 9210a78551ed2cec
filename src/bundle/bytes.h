// The bytes the format gives a meaning to, and the search that every scan of them is built on.
// Shared by the reader and by bundle's check of what the reader would change, so that the two
// look for the same bytes the same way. Internal to the two: not part of the format's interface.
#pragma once

#include <cstddef>
#include <cstring>

inline constexpr unsigned char LF = '\n';
inline constexpr unsigned char CR = '\r';
inline constexpr unsigned char CTRL_Z = 0x1A;

// The first `byte` in [from, to), or `to` when there is none (also for an empty range).
inline const unsigned char* find_byte(const unsigned char* from, const unsigned char* to, unsigned char byte)
{
    const void* hit = std::memchr(from, byte, static_cast<std::size_t>(to - from));
    return hit ? static_cast<const unsigned char*>(hit) : to;
}
