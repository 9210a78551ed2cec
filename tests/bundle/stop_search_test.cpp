// The stop search's vector instances against the rule they must keep, byte for byte. On a
// processor with AVX2 the tool itself only ever runs the AVX2 instance, so the SSE2 one and the
// tails (a run shorter than a vector, a stop in the last bytes) are reached here alone.
#include "bundle/stop_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Search = const unsigned char* (*)(const unsigned char*, const unsigned char*);

template <bool quoted>
std::vector<Search> searches()
{
    std::vector<Search> all{reader_parts::find_stop_bytes<quoted>};
#if UNBUNDLE_X86_VECTORS
    all.push_back(reader_parts::find_stop_sse2<quoted>);
    if (__builtin_cpu_supports("avx2"))
        all.push_back(reader_parts::find_stop_avx2<quoted>);
#endif
    return all;
}

// One candidate byte at each place of a run of plain bytes, after an LF or after a plain byte:
// it stops the search exactly when the rule says, and nothing else does.
template <bool quoted>
void check_every_place()
{
    const unsigned char candidates[] = {CR, 0, '#', QUOTE, LF, 'x'};
    for (Search search : searches<quoted>()) {
        for (std::size_t length : {1, 15, 16, 17, 31, 32, 33, 70}) {
            for (unsigned char byte : candidates) {
                for (bool after_lf : {false, true}) {
                    for (std::size_t at = 1; at <= length; ++at) {
                        // buffer[0] is the byte before the search's start, which it may read.
                        std::vector<unsigned char> buffer(length + 1, 'a');
                        if (after_lf)
                            buffer[at - 1] = LF;
                        buffer[at] = byte;
                        const unsigned char* from = buffer.data() + 1;
                        const unsigned char* to = buffer.data() + buffer.size();
                        bool line_head = byte == '#' || (quoted && byte == QUOTE);
                        bool stops = byte == CR || byte == 0 || (line_head && after_lf);
                        EXPECT_EQ(search(from, to), stops ? buffer.data() + at : to)
                            << "quoted " << quoted << ", length " << length << ", byte " << int{byte}
                            << (after_lf ? " after an LF" : "") << ", at " << at;
                    }
                }
            }
        }
    }
}

TEST(StopSearch, StopsAtExactlyTheStopBytesInEveryInstance)
{
    check_every_place<false>();
    check_every_place<true>();
}

TEST(StopSearch, FirstStopWinsAndAnEmptyRangeHasNone)
{
    // A '#' after an LF, then a CR later: the earlier one is found, inside a vector and across two.
    std::vector<unsigned char> buffer(80, 'a');
    buffer[39] = LF;
    buffer[40] = '#';
    buffer[41] = CR;
    for (Search search : searches<true>()) {
        EXPECT_EQ(search(buffer.data() + 1, buffer.data() + buffer.size()), buffer.data() + 40);
        EXPECT_EQ(search(buffer.data() + 1, buffer.data() + 1), buffer.data() + 1);
    }
}

}  // namespace
