// The bytes the format gives a meaning to, and the search that every scan of them is built on.
// Shared by the reader and by bundle's check of what the reader would change, so that the two
// look for the same bytes the same way. Internal to the two: not part of the format's interface.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The last `byte` in [from, to), or `to` when there is none. Portable in place of memrchr, which
// neither Windows nor macOS has: eight bytes a step from the end, a byte at a time only within
// the word that holds one.
inline const unsigned char* find_last_byte(const unsigned char* from, const unsigned char* to, unsigned char byte)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto left = static_cast<std::size_t>(to - from);  // the bytes before from + left are still to look at
    for (std::uint64_t word = 0; left >= sizeof word; left -= sizeof word) {
        std::memcpy(&word, from + left - sizeof word, sizeof word);
        std::uint64_t x = word ^ (ones * byte);  // a zero byte where `byte` stands
        if (((x - ones) & ~x & highs) != 0)
            break;
    }
    while (left > 0) {
        if (from[--left] == byte)
            return from + left;
    }
    return to;
}
