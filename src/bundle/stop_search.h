// The search that bodies spend their time in, for both roads: the first byte that stops a run of
// plain data lines. Internal to src/bundle/ (the two body readers): not part of the format's
// interface. Defined here whole, templates and all, so that each road's file gets its own copy to
// inline, as when both lived in one file: a call across files for every stop would cost more than
// the search saves on short runs.
#pragma once

#include "bundle/bundle.h"
#include "bundle/bytes.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define UNBUNDLE_X86_VECTORS 1
#else
#define UNBUNDLE_X86_VECTORS 0
#endif

namespace reader_parts {

// A stop is a CR, a zero byte, or a '#' that begins a line (one after an LF); with `quoted`, a
// QUOTE that begins a line too. The two searches are one, instanced twice, so that bundles without
// the quoting declaration never pay for the extra comparison. p[-1] must be readable. One pass
// looks for all the stop bytes at once, a vector at a time where the processor has vectors:
// searching for each separately, and again after every '#' inside a line, cost more than copying
// the bytes.
template <bool quoted>
const unsigned char* find_stop_bytes(const unsigned char* p, const unsigned char* to)
{
    for (; p < to; ++p) {
        if (*p == CR || *p == 0 || ((*p == '#' || (quoted && *p == QUOTE)) && p[-1] == LF))
            return p;
    }
    return to;
}

#if UNBUNDLE_X86_VECTORS
template <bool quoted>
const unsigned char* find_stop_sse2(const unsigned char* p, const unsigned char* to)
{
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    const __m128i hash = _mm_set1_epi8('#');
    [[maybe_unused]] const __m128i quote = _mm_set1_epi8(QUOTE);
    const __m128i zero = _mm_setzero_si128();
    for (; to - p >= 16; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        __m128i line_head = _mm_cmpeq_epi8(here, hash);
        if constexpr (quoted)
            line_head = _mm_or_si128(line_head, _mm_cmpeq_epi8(here, quote));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(here, zero)),
                                    _mm_and_si128(line_head, _mm_cmpeq_epi8(before, lf)));
        if (int mask = _mm_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_stop_bytes<quoted>(p, to);
}

template <bool quoted>
__attribute__((target("avx2"))) const unsigned char* find_stop_avx2(const unsigned char* p, const unsigned char* to)
{
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i hash = _mm256_set1_epi8('#');
    [[maybe_unused]] const __m256i quote = _mm256_set1_epi8(QUOTE);
    const __m256i zero = _mm256_setzero_si256();
    for (; to - p >= 32; p += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
        __m256i line_head = _mm256_cmpeq_epi8(here, hash);
        if constexpr (quoted)
            line_head = _mm256_or_si256(line_head, _mm256_cmpeq_epi8(here, quote));
        __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(here, zero)),
                                       _mm256_and_si256(line_head, _mm256_cmpeq_epi8(before, lf)));
        if (int mask = _mm256_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_stop_sse2<quoted>(p, to);
}
#endif

// The first stop in [from, to). `from` itself stops only as a CR or a zero byte: it is inside,
// or the first byte of, a line already known as data.
template <bool quoted>
inline const unsigned char* find_stop(const unsigned char* from, const unsigned char* to)
{
    if (from == to || *from == CR || *from == 0)
        return from;
#if UNBUNDLE_X86_VECTORS
    // Static: the processor cannot change while the program runs, and this runs for every stop.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? find_stop_avx2<quoted>(from + 1, to) : find_stop_sse2<quoted>(from + 1, to);
#else
    return find_stop_bytes<quoted>(from + 1, to);
#endif
}

// For dropping CRs in place (reader.cpp): moves the bytes from `from` down to `to` up to the first
// stop in [from, to_end) as find_stop<false> finds it, and returns that stop, `to` advanced past
// what it moved. `to` must lie below `from`, so that a byte is read before anything is written
// over it, and the byte before each one read is still the input's own (`from`[-1] included).
#if UNBUNDLE_X86_VECTORS
// Fewer than 32 bytes, down: every byte read before any written.
inline void move_short(unsigned char* to, const unsigned char* from, std::size_t n)
{
    auto two = [&](auto word) {
        decltype(word) head;
        decltype(word) tail;
        std::memcpy(&head, from, sizeof head);
        std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
        std::memcpy(to, &head, sizeof head);
        std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    };
    if (n >= 16)
        two(__m128i{});
    else if (n >= 8)
        two(std::uint64_t{});
    else if (n >= 4)
        two(std::uint32_t{});
    else
        for (std::size_t i = 0; i < n; ++i)
            to[i] = from[i];
}

// The search and the move in one pass: a vector with no stop in it is stored where it goes as it
// is; the store reaches no byte not yet read, for `to` lies at least one byte below.
__attribute__((target("avx2"))) inline const unsigned char* move_to_stop_avx2(const unsigned char* p,
                                                                           const unsigned char* end,
                                                                           unsigned char*& moved_to)
{
    unsigned char* to = moved_to;  // in a register, not through the reference
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i hash = _mm256_set1_epi8('#');
    const __m256i zero = _mm256_setzero_si256();
    for (; end - p >= 32; p += 32, to += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
        __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(here, zero)),
                                       _mm256_and_si256(_mm256_cmpeq_epi8(here, hash), _mm256_cmpeq_epi8(before, lf)));
        if (int mask = _mm256_movemask_epi8(stop)) {
            const auto k = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            move_short(to, p, k);
            moved_to = to + k;
            return p + k;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), here);
    }
    const unsigned char* stop = find_stop_bytes<false>(p, end);
    move_short(to, p, static_cast<std::size_t>(stop - p));
    moved_to = to + (stop - p);
    return stop;
}
#endif

inline const unsigned char* move_to_stop(const unsigned char* from, const unsigned char* to_end, unsigned char*& to)
{
    if (from == to_end || *from == CR || *from == 0)
        return from;
#if UNBUNDLE_X86_VECTORS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        *to++ = *from;  // `from` itself is inside a line
        return move_to_stop_avx2(from + 1, to_end, to);
    }
#endif
    const unsigned char* stop = find_stop<false>(from, to_end);
    std::memmove(to, from, static_cast<std::size_t>(stop - from));
    to += stop - from;
    return stop;
}

}  // namespace reader_parts
