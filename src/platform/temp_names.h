// Temporary names for member files, where a system cannot write a file with no name at all: the
// name a member's file has beside its final one until it is whole. Every system makes them the
// same way, so that one README line tells how to spot one left behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr char TEMP_PREFIX[] = ".unbundle-";  // README: how to spot a leftover
inline constexpr std::size_t TEMP_RANDOM_CHARS = 12;  // base-32 digits: 60 bits
inline constexpr std::size_t TEMP_NAME_SIZE = sizeof TEMP_PREFIX - 1 + TEMP_RANDOM_CHARS + 1;
// With 60 random bits even one clash is rare; a run of them means the folder answers "exists" for
// another reason, and trying on would not help.
inline constexpr int TEMP_NAME_ATTEMPTS = 64;

struct TempNames {
    std::uint64_t seed;  // different in each run: the process and the time
    std::uint64_t made;
};

// Writes the next name, with its zero byte, to `out`. Creating the file exclusively decides
// whether the name is free; the name only has to make clashes rare.
inline void make_temp_name(TempNames& names, char (&out)[TEMP_NAME_SIZE])
{
    std::uint64_t x = names.seed ^ (++names.made * 0x9E3779B97F4A7C15u);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    static_assert(sizeof digits - 1 == 32, "five bits a character");
    std::memcpy(out, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    char* p = out + sizeof TEMP_PREFIX - 1;
    for (std::size_t i = 0; i < TEMP_RANDOM_CHARS; ++i, x >>= 5)
        *p++ = digits[x & 31];
    *p = '\0';
}
