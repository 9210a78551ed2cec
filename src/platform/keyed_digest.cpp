// SipHash-2-4 as its authors define it: two rounds a word, four to finish.
#include "platform/keyed_digest.h"

#include <bit>
#include <cstring>

namespace {

// One mixing round over the four state words, using additions, rotations and exclusive-ors only.
void sip_round(std::uint64_t (&v)[4])
{
    v[0] += v[1];
    v[1] = std::rotl(v[1], 13) ^ v[0];
    v[0] = std::rotl(v[0], 32);
    v[2] += v[3];
    v[3] = std::rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = std::rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = std::rotl(v[1], 17) ^ v[2];
    v[2] = std::rotl(v[2], 32);
}

void take_word(std::uint64_t (&v)[4], std::uint64_t word)
{
    // Each word is mixed into v[3] before the two rounds and into v[0] after them.
    v[3] ^= word;
    sip_round(v);
    sip_round(v);
    v[0] ^= word;
}

// Eight bytes as a little-endian word, whatever the processor's order.
std::uint64_t word_at(const unsigned char* p)
{
    std::uint64_t word = 0;
    // Bytes 01 02 03 04 05 06 07 08 give 0x0807060504030201 on any processor.
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | p[i];
    return word;
}

}  // namespace

KeyedDigest start_digest(DigestKey key)
{
    return KeyedDigest{{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du, key.k0 ^ 0x6c7967656e657261u,
                        key.k1 ^ 0x7465646279746573u},
                       0,
                       0};
}

void add_to_digest(KeyedDigest& digest, const unsigned char* bytes, std::size_t count)
{
    // held counts bytes already in pending. After 13 bytes it is 5, so a 3-byte call completes
    // that word first.
    std::size_t held = digest.length % 8;
    digest.length += count;
    // Fill the word begun by an earlier call.
    while (held != 0 && count > 0) {
        digest.pending |= static_cast<std::uint64_t>(*bytes++) << (8 * held);
        --count;
        if (++held == 8) {
            take_word(digest.v, digest.pending);
            digest.pending = 0;
            held = 0;
        }
    }
    for (; count >= 8; bytes += 8, count -= 8)
        take_word(digest.v, word_at(bytes));
    // If count is 0 here, the loop does nothing. Otherwise held is 0 at this point, so the
    // leftover bytes fill pending from the lowest byte up.
    for (std::size_t i = 0; i < count; ++i)
        digest.pending |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
}

std::uint64_t finish_digest(const KeyedDigest& digest)
{
    std::uint64_t v[4];
    std::memcpy(v, digest.v, sizeof v);
    // Works on a copy so the digest can still be extended. The last word holds the pending bytes
    // with the low eight bits of the length in its top byte.
    take_word(v, digest.pending | (digest.length << 56));
    v[2] ^= 0xff;
    for (int i = 0; i < 4; ++i)
        sip_round(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}
