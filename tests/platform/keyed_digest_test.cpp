// The keyed digest that checks bytes copied back from a file found equal: the published values of
// its algorithm, and the same digest however the bytes are split into calls.
#include "platform/keyed_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Key 00 01 .. 0f, messages 00 01 .. (n-1): the first values of the algorithm's own test table.
TEST(KeyedDigest, GivesThePublishedValues)
{
    const DigestKey key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
    const std::uint64_t expected[] = {0x726fdb47dd0e0e31u, 0x74f839c593dc67fdu, 0x0d6c8009d9a94f5au,
                                      0x85676696d7fb7e2du};
    std::vector<unsigned char> message;
    for (std::uint64_t value : expected) {
        KeyedDigest digest = start_digest(key);
        add_to_digest(digest, message.data(), message.size());
        EXPECT_EQ(finish_digest(digest), value) << message.size() << " bytes";
        message.push_back(static_cast<unsigned char>(message.size()));
    }
    message.resize(15);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<unsigned char>(i);
    KeyedDigest fifteen = start_digest(key);
    add_to_digest(fifteen, message.data(), message.size());
    EXPECT_EQ(finish_digest(fifteen), 0xa129ca6149be45e5u);
}

TEST(KeyedDigest, AnySplitGivesTheSameDigest)
{
    const DigestKey key{1, 2};
    std::vector<unsigned char> bytes(100);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    KeyedDigest whole = start_digest(key);
    add_to_digest(whole, bytes.data(), bytes.size());
    for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 64u}) {
        KeyedDigest pieces = start_digest(key);
        for (std::size_t at = 0; at < bytes.size(); at += step)
            add_to_digest(pieces, bytes.data() + at, std::min(step, bytes.size() - at));
        EXPECT_EQ(finish_digest(pieces), finish_digest(whole)) << "pieces of " << step;
    }
    // A byte changed, or one more byte, changes it.
    bytes[50] ^= 1;
    KeyedDigest changed = start_digest(key);
    add_to_digest(changed, bytes.data(), bytes.size());
    EXPECT_NE(finish_digest(changed), finish_digest(whole));
    KeyedDigest longer = whole;
    add_to_digest(longer, bytes.data(), 1);
    EXPECT_NE(finish_digest(longer), finish_digest(whole));
}

}  // namespace
