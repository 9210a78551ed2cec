// A keyed digest of a stream of bytes (SipHash-2-4: 64 bits under a 128-bit key), for checking
// that bytes read back from a file another user may write into are the bytes compared before.
// Someone who does not know the key cannot make other bytes with the same digest, short of
// guessing one in 2^64; the key is drawn afresh from the system for each run (process.h).
// Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

struct DigestKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

struct KeyedDigest {
    std::uint64_t v[4];
    std::uint64_t pending;     // up to 7 bytes not yet taken in, lowest first
    std::uint64_t length;      // bytes given so far
};

// A digest of nothing yet, under `key`.
KeyedDigest start_digest(DigestKey key);
// Takes in `count` more bytes; any split of a stream gives the same digest.
void add_to_digest(KeyedDigest& digest, const unsigned char* bytes, std::size_t count);
// The digest of all bytes given; `digest` itself is left as it was.
std::uint64_t finish_digest(const KeyedDigest& digest);
