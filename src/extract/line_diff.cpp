// Myers' search for a shortest edit script (An O(ND) Difference Algorithm, 1986), the linear-space
// form: find the middle snake of the whole, then of each half, marking the lines removed and added.
#include "extract/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <functional>
#include <vector>

namespace {

// The start of each line of `text`, and its end; false past DIFF_LINE_LIMIT lines.
bool split_lines(std::string_view text, std::vector<std::uint32_t>& starts)
{
    starts.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        if (starts.size() == DIFF_LINE_LIMIT)
            return false;
        starts.push_back(static_cast<std::uint32_t>(at));
        const void* feed = std::memchr(text.data() + at, '\n', text.size() - at);
        at = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1 : text.size();
    }
    starts.push_back(static_cast<std::uint32_t>(text.size()));
    return true;
}

std::string_view line_at(std::string_view text, const std::vector<std::uint32_t>& starts, std::size_t i)
{
    return text.substr(starts[i], starts[i + 1] - starts[i]);
}

struct Search {
    const std::uint32_t* a;  // line numbers of the old text's middle
    const std::uint32_t* b;
    std::vector<bool>& removed;  // by old line, from the middle's start
    std::vector<bool>& added;
    std::vector<std::int64_t> forward;  // furthest x on each diagonal, offset by `origin`
    std::vector<std::int64_t> backward;
    std::int64_t origin;
    std::uint64_t budget;
};

struct Snake {
    std::int64_t x, y, u, v;
};

// The middle snake of a[a0, a1) against b[b0, b1), both non-empty and differing at both ends.
// False once the budget is spent.
bool middle_snake(Search& s, std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1, Snake& snake)
{
    const std::int64_t n = a1 - a0;
    const std::int64_t m = b1 - b0;
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    std::int64_t* vf = s.forward.data() + s.origin;
    std::int64_t* vb = s.backward.data() + s.origin;
    vf[1] = 0;
    vb[1] = 0;
    for (std::int64_t d = 0; d <= (n + m + 1) / 2; ++d) {
        for (std::int64_t k = -d; k <= d; k += 2) {
            std::int64_t x = (k == -d || (k != d && vf[k - 1] < vf[k + 1])) ? vf[k + 1] : vf[k - 1] + 1;
            std::int64_t y = x - k;
            const std::int64_t x0 = x;
            const std::int64_t y0 = y;
            while (x < n && y < m && s.a[a0 + x] == s.b[b0 + y]) {
                ++x;
                ++y;
            }
            const std::uint64_t cost = static_cast<std::uint64_t>(x - x0) + 1;
            if (cost > s.budget)
                return false;
            s.budget -= cost;
            vf[k] = x;
            const std::int64_t kr = delta - k;  // the same diagonal, counted from the ends
            if (odd && kr >= -(d - 1) && kr <= d - 1 && vf[k] + vb[kr] >= n) {
                snake = Snake{x0, y0, x, y};
                return true;
            }
        }
        for (std::int64_t kr = -d; kr <= d; kr += 2) {
            std::int64_t xr = (kr == -d || (kr != d && vb[kr - 1] < vb[kr + 1])) ? vb[kr + 1] : vb[kr - 1] + 1;
            std::int64_t yr = xr - kr;
            const std::int64_t xr0 = xr;
            const std::int64_t yr0 = yr;
            while (xr < n && yr < m && s.a[a1 - 1 - xr] == s.b[b1 - 1 - yr]) {
                ++xr;
                ++yr;
            }
            const std::uint64_t cost = static_cast<std::uint64_t>(xr - xr0) + 1;
            if (cost > s.budget)
                return false;
            s.budget -= cost;
            vb[kr] = xr;
            const std::int64_t k = delta - kr;
            if (!odd && k >= -d && k <= d && vf[k] + vb[kr] >= n) {
                snake = Snake{n - xr, m - yr, n - xr0, m - yr0};
                return true;
            }
        }
    }
    return false;  // not reached: the two searches meet by (n + m + 1) / 2
}

// Marks what turns a[a0, a1) into b[b0, b1). False once the budget is spent.
bool compare(Search& s, std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1)
{
    while (a0 < a1 && b0 < b1 && s.a[a0] == s.b[b0]) {
        ++a0;
        ++b0;
    }
    while (a0 < a1 && b0 < b1 && s.a[a1 - 1] == s.b[b1 - 1]) {
        --a1;
        --b1;
    }
    if (a0 == a1) {
        for (std::int64_t j = b0; j < b1; ++j)
            s.added[static_cast<std::size_t>(j)] = true;
        return true;
    }
    if (b0 == b1) {
        for (std::int64_t i = a0; i < a1; ++i)
            s.removed[static_cast<std::size_t>(i)] = true;
        return true;
    }
    Snake snake{};
    if (!middle_snake(s, a0, a1, b0, b1, snake))
        return false;
    return compare(s, a0, a0 + snake.x, b0, b0 + snake.y) && compare(s, a0 + snake.u, a1, b0 + snake.v, b1);
}

// One run of changed lines: old [i0, i1) gives way to new [j0, j1).
struct Change {
    std::size_t i0, i1, j0, j1;
};

void put_line(std::string& out, char sign, std::string_view color, std::string_view reset, std::string_view line)
{
    out += color;
    out += sign;
    const bool fed = !line.empty() && line.back() == '\n';
    out.append(line.data(), fed ? line.size() - 1 : line.size());
    out += reset;
    out += '\n';
    if (!fed)
        out += "\\ No newline at end of file\n";
}

// "start,count" as a hunk header has it: ",1" is left out, and an empty side names the line before.
std::string hunk_range(std::size_t start, std::size_t count)
{
    std::string range = std::to_string(count == 0 ? start : start + 1);
    if (count != 1) {
        range += ',';
        range += std::to_string(count);
    }
    return range;
}

}  // namespace

bool diff_lines(std::string_view old_text, std::string_view new_text, const DiffColors& colors, std::string& hunks,
                LineCounts& counts)
{
    counts = LineCounts{0, 0};
    if (old_text.size() > DIFF_HOLD_LIMIT || new_text.size() > DIFF_HOLD_LIMIT)
        return false;
    std::vector<std::uint32_t> old_starts;
    std::vector<std::uint32_t> new_starts;
    if (!split_lines(old_text, old_starts) || !split_lines(new_text, new_starts))
        return false;
    const std::size_t old_lines = old_starts.size() - 1;
    const std::size_t new_lines = new_starts.size() - 1;

    // The lines common to both ends cost one comparison each and take no part in the search.
    std::size_t head = 0;
    while (head < old_lines && head < new_lines &&
           line_at(old_text, old_starts, head) == line_at(new_text, new_starts, head))
        ++head;
    std::size_t tail = 0;
    while (tail < old_lines - head && tail < new_lines - head &&
           line_at(old_text, old_starts, old_lines - 1 - tail) == line_at(new_text, new_starts, new_lines - 1 - tail))
        ++tail;
    if (head == old_lines && head == new_lines)
        return true;

    // Equal lines get equal numbers, so that the search compares words, not bytes: a line's number
    // is the place, among the old middle lines then the new, of the first line equal to it, found
    // in an open table of those places by hash; one allocation of a word a slot.
    const std::size_t n = old_lines - head - tail;
    const std::size_t m = new_lines - head - tail;
    auto middle_line = [&](std::uint32_t place) {
        return place < n ? line_at(old_text, old_starts, head + place) : line_at(new_text, new_starts, head + place - n);
    };
    std::size_t capacity = 16;
    while (capacity < 2 * (n + m))
        capacity *= 2;
    constexpr std::uint32_t EMPTY = UINT32_MAX;
    std::vector<std::uint32_t> table(capacity, EMPTY);
    std::vector<std::uint32_t> numbers(n + m);
    for (std::uint32_t place = 0; place < n + m; ++place) {
        const std::string_view line = middle_line(place);
        std::size_t at = std::hash<std::string_view>{}(line) & (capacity - 1);
        while (table[at] != EMPTY && middle_line(table[at]) != line)
            at = (at + 1) & (capacity - 1);
        if (table[at] == EMPTY)
            table[at] = place;
        numbers[place] = table[at];
    }
    table = std::vector<std::uint32_t>();
    const std::uint32_t* a = numbers.data();
    const std::uint32_t* b = numbers.data() + n;

    std::vector<bool> removed(n);
    std::vector<bool> added(m);
    const std::size_t diagonals = n + m + 3;
    Search search{a,
                  b,
                  removed,
                  added,
                  std::vector<std::int64_t>(2 * diagonals + 1),
                  std::vector<std::int64_t>(2 * diagonals + 1),
                  static_cast<std::int64_t>(diagonals),
                  DIFF_COST_LIMIT};
    if (!compare(search, 0, static_cast<std::int64_t>(n), 0, static_cast<std::int64_t>(m)))
        return false;

    // The runs of changes, in the numbering of the whole texts.
    std::vector<Change> changes;
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
        if ((i < n && removed[i]) || (j < m && added[j])) {
            Change change{head + i, head + i, head + j, head + j};
            while (i < n && removed[i])
                ++i;
            while (j < m && added[j])
                ++j;
            change.i1 = head + i;
            change.j1 = head + j;
            counts.removed += change.i1 - change.i0;
            counts.added += change.j1 - change.j0;
            changes.push_back(change);
        } else {
            ++i;
            ++j;
        }
    }

    // Hunks: changes closer than twice the context share one.
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t last = first;
        while (last + 1 < changes.size() && changes[last + 1].i0 - changes[last].i1 <= 2 * DIFF_CONTEXT)
            ++last;
        const std::size_t before = std::min(DIFF_CONTEXT, changes[first].i0);
        const std::size_t after = std::min(DIFF_CONTEXT, old_lines - changes[last].i1);
        const std::size_t i_start = changes[first].i0 - before;
        const std::size_t j_start = changes[first].j0 - before;
        const std::size_t i_end = changes[last].i1 + after;
        const std::size_t j_end = changes[last].j1 + after;
        hunks += colors.fragment;
        hunks += "@@ -";
        hunks += hunk_range(i_start, i_end - i_start);
        hunks += " +";
        hunks += hunk_range(j_start, j_end - j_start);
        hunks += " @@";
        hunks += colors.reset;
        hunks += '\n';
        std::size_t i = i_start;
        for (std::size_t c = first; c <= last; ++c) {
            for (; i < changes[c].i0; ++i)
                put_line(hunks, ' ', {}, {}, line_at(old_text, old_starts, i));
            for (; i < changes[c].i1; ++i)
                put_line(hunks, '-', colors.removed, colors.reset, line_at(old_text, old_starts, i));
            for (std::size_t j = changes[c].j0; j < changes[c].j1; ++j)
                put_line(hunks, '+', colors.added, colors.reset, line_at(new_text, new_starts, j));
        }
        for (; i < i_end; ++i)
            put_line(hunks, ' ', {}, {}, line_at(old_text, old_starts, i));
        first = last + 1;
    }
    return true;
}

std::string quote_diff_path(std::string_view path)
{
    auto needs_quoting = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x7F; };
    if (std::none_of(path.begin(), path.end(), [&](char c) { return needs_quoting(static_cast<unsigned char>(c)); }))
        return std::string(path);
    std::string quoted = "\"";
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        const char* named = nullptr;
        switch (c) {
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\t': named = "\\t"; break;
        case '\n': named = "\\n"; break;
        case '\v': named = "\\v"; break;
        case '\f': named = "\\f"; break;
        case '\r': named = "\\r"; break;
        case '"': named = "\\\""; break;
        case '\\': named = "\\\\"; break;
        default: break;
        }
        if (named) {
            quoted += named;
        } else if (needs_quoting(c)) {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7))};
            quoted.append(octal, sizeof octal);
        } else {
            quoted += ch;
        }
    }
    quoted += '"';
    return quoted;
}
