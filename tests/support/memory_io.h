// The reader's two ends in memory, for the tests that feed it: a ByteSource serving a string in
// pieces of a chosen size, and a ByteSink collecting what it is given into a string.
#pragma once

#include "bundle/bundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>

// Hands out `data` at most `piece` bytes per read (by default as much as the reader asks for);
// then 0, or -1 with `fail_errno` if set.
struct MemorySource {
    std::string data;
    std::size_t piece = std::numeric_limits<std::size_t>::max();
    int fail_errno = 0;
    std::size_t at = 0;
    int reads_after_end = 0;
};

inline std::ptrdiff_t read_memory(void* context, unsigned char* buf, std::size_t cap)
{
    auto& s = *static_cast<MemorySource*>(context);
    std::size_t n = std::min({cap, s.piece, s.data.size() - s.at});
    if (n == 0) {
        ++s.reads_after_end;
        if (s.fail_errno != 0) {
            errno = s.fail_errno;
            return -1;
        }
        return 0;
    }
    std::copy_n(s.data.data() + s.at, n, buf);
    s.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

inline ByteSource memory_source(MemorySource& source)
{
    return ByteSource{read_memory, &source};
}

inline void append_to_string(void* context, const unsigned char* bytes, std::size_t count)
{
    ASSERT_GT(count, 0u) << "a sink is never given an empty piece";
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// A sink that appends each piece to `out`.
inline ByteSink string_sink(std::string& out)
{
    return ByteSink{append_to_string, &out};
}
