// Line differences in the unified form that git prints and that `git apply` and `patch -p1` read
// back: pure, over two texts held in memory.
//
// A line is its bytes up to and with its line feed; the last line of a text may lack one, and then
// it differs from the same line with one (the hunk says "\ No newline at end of file" after it).
// A carriage return is an ordinary byte of its line. Hunks carry DIFF_CONTEXT lines of context on
// each side, and two changes closer than twice that share a hunk.
//
// The cost is bounded whatever the texts: lines common to both ends are dropped first, the rest is
// compared as line numbers (equal lines, equal numbers) by Myers' O(ND) search in linear space,
// and the search gives up past DIFF_COST_LIMIT steps (two unrelated files of 100,000 lines each
// get there in a few tenths of a second). Texts past DIFF_HOLD_LIMIT bytes or DIFF_LINE_LIMIT
// lines are not compared at all: the caller says that they differ, with their sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t DIFF_CONTEXT = 3;
// The most bytes of each text held to be compared.
inline constexpr std::size_t DIFF_HOLD_LIMIT = std::size_t{64} << 20;
// The most lines of each text: each costs a few words of bookkeeping.
inline constexpr std::size_t DIFF_LINE_LIMIT = std::size_t{1} << 21;
// Steps of the search (a diagonal tried, or a line compared along one) before it gives up.
inline constexpr std::uint64_t DIFF_COST_LIMIT = 40'000'000;

// The escape sequences that colour a diff; all empty for none.
struct DiffColors {
    std::string_view meta;      // header lines
    std::string_view fragment;  // @@ lines
    std::string_view removed;
    std::string_view added;
    std::string_view reset;
};

inline constexpr DiffColors NO_COLORS{};
inline constexpr DiffColors TERMINAL_COLORS{"\033[1m", "\033[36m", "\033[31m", "\033[32m", "\033[m"};

struct LineCounts {
    std::uint64_t added;
    std::uint64_t removed;
};

// Appends to `hunks` the hunks that turn `old_bytes` into `new_bytes` (nothing when they are equal)
// and fills `counts`. Returns false, `hunks` untouched, when either text is past the limits or the
// search passed its cost bound.
bool diff_lines(std::string_view old_bytes, std::string_view new_bytes, const DiffColors& colors, std::string& hunks,
                LineCounts& counts);

// `path` as a diff header names it: as it is, or in double quotes with C escapes when it holds a
// control byte, a double quote, a backslash, or a byte past 0x7E, so that no such byte reaches a
// terminal and `git apply` reads the name back.
std::string quote_diff_path(std::string_view path);
