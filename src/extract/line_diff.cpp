// Myers' search for a shortest edit script (An O(ND) Difference Algorithm, 1986), the linear-space
// form: find the middle snake of the whole, then of each half, marking the lines removed and added.
#include "extract/line_diff.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// A text and where each of its lines starts; starts.back() is its end.
struct Text {
    std::string_view bytes;
    std::vector<std::uint32_t> starts;

    std::size_t lines() const { return starts.size() - 1; }
    std::string_view line(std::size_t i) const { return bytes.substr(starts[i], starts[i + 1] - starts[i]); }
};

// False past DIFF_LINE_LIMIT lines.
bool split_lines(std::string_view bytes, Text& text)
{
    text.bytes = bytes;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (text.starts.size() == DIFF_LINE_LIMIT)
            return false;
        text.starts.push_back(static_cast<std::uint32_t>(at));
        const void* feed = std::memchr(bytes.data() + at, '\n', bytes.size() - at);
        at = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data()) + 1 : bytes.size();
    }
    text.starts.push_back(static_cast<std::uint32_t>(bytes.size()));
    return true;
}

// The lines between the common head and tail of two texts: old [head, head + n) against new
// [head, head + m).
struct Middle {
    std::size_t head;
    std::size_t n;
    std::size_t m;
};

// The lines common to both ends cost one comparison each and take no part in the search.
Middle find_middle(const Text& old_text, const Text& new_text)
{
    const std::size_t old_lines = old_text.lines();
    const std::size_t new_lines = new_text.lines();
    std::size_t head = 0;
    while (head < old_lines && head < new_lines && old_text.line(head) == new_text.line(head))
        ++head;
    const std::size_t most = std::min(old_lines, new_lines) - head;
    std::size_t tail = 0;
    while (tail < most && old_text.line(old_lines - 1 - tail) == new_text.line(new_lines - 1 - tail))
        ++tail;
    return Middle{head, old_lines - head - tail, new_lines - head - tail};
}

// Equal lines get equal numbers, so that the search compares words, not bytes: a line's number is
// the place, among the old middle lines then the new, of the first line equal to it, found in an
// open table of those places by hash; one allocation of a word a slot.
std::vector<std::uint32_t> number_lines(const Text& old_text, const Text& new_text, const Middle& middle)
{
    const std::size_t total = middle.n + middle.m;
    auto middle_line = [&](std::uint32_t place) {
        return place < middle.n ? old_text.line(middle.head + place) : new_text.line(middle.head + place - middle.n);
    };
    std::size_t capacity = 16;
    while (capacity < 2 * total)
        capacity *= 2;
    constexpr std::uint32_t EMPTY = UINT32_MAX;
    std::vector<std::uint32_t> table(capacity, EMPTY);
    std::vector<std::uint32_t> numbers(total);
    for (std::uint32_t place = 0; place < total; ++place) {
        const std::string_view line = middle_line(place);
        std::size_t at = std::hash<std::string_view>{}(line) & (capacity - 1);
        while (table[at] != EMPTY && middle_line(table[at]) != line)
            at = (at + 1) & (capacity - 1);
        if (table[at] == EMPTY)
            table[at] = place;
        numbers[place] = table[at];
    }
    return numbers;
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

// Part of the search: a[a0, a1) against b[b0, b1).
struct Range {
    std::int64_t a0, a1, b0, b1;
};

struct Snake {
    std::int64_t x, y, u, v;
};

// Where one round of a search stands: diagonal k after d edits, in an n by m range.
struct Diagonal {
    std::int64_t k, d, n, m;
};

// One diagonal of one round of a search: the furthest x on it, from the round before, then on
// along the run of lines that `equal(x, y)` finds equal; `v` keeps it. `start` is where the run
// began. False once the budget is spent.
template <typename Equal>
bool reach(Search& s, std::int64_t* v, const Diagonal& at, const Equal& equal, std::int64_t& start)
{
    const std::int64_t k = at.k;
    std::int64_t x = (k == -at.d || (k != at.d && v[k - 1] < v[k + 1])) ? v[k + 1] : v[k - 1] + 1;
    start = x;
    while (x < at.n && x - k < at.m && equal(x, x - k))
        ++x;
    const std::uint64_t cost = static_cast<std::uint64_t>(x - start) + 1;
    if (cost > s.budget)
        return false;
    s.budget -= cost;
    v[k] = x;
    return true;
}

// The middle snake of a range whose two sides are non-empty and differ at both ends: the forward
// search from the start and the backward one from the ends, a round each in turn, until they meet.
// False once the budget is spent.
bool middle_snake(Search& s, const Range& r, Snake& snake)
{
    const std::int64_t n = r.a1 - r.a0;
    const std::int64_t m = r.b1 - r.b0;
    const std::int64_t delta = n - m;
    const bool odd = (delta & 1) != 0;
    std::int64_t* vf = s.forward.data() + s.origin;
    std::int64_t* vb = s.backward.data() + s.origin;  // x counted from the ends, on diagonal delta - k
    auto forward_equal = [&](std::int64_t x, std::int64_t y) { return s.a[r.a0 + x] == s.b[r.b0 + y]; };
    auto backward_equal = [&](std::int64_t x, std::int64_t y) { return s.a[r.a1 - 1 - x] == s.b[r.b1 - 1 - y]; };
    vf[1] = 0;
    vb[1] = 0;
    for (std::int64_t d = 0; d <= (n + m + 1) / 2; ++d) {
        std::int64_t start = 0;
        for (std::int64_t k = -d; k <= d; k += 2) {
            if (!reach(s, vf, Diagonal{k, d, n, m}, forward_equal, start))
                return false;
            const bool met = odd && delta - k >= -(d - 1) && delta - k <= d - 1 && vf[k] + vb[delta - k] >= n;
            if (met) {
                snake = Snake{start, start - k, vf[k], vf[k] - k};
                return true;
            }
        }
        for (std::int64_t kr = -d; kr <= d; kr += 2) {
            if (!reach(s, vb, Diagonal{kr, d, n, m}, backward_equal, start))
                return false;
            const bool met = !odd && delta - kr >= -d && delta - kr <= d && vf[delta - kr] + vb[kr] >= n;
            if (met) {
                snake = Snake{n - vb[kr], m - (vb[kr] - kr), n - start, m - (start - kr)};
                return true;
            }
        }
    }
    return false;  // not reached: the two searches meet by (n + m + 1) / 2
}

// Marks what turns the range's old side into its new side. False once the budget is spent.
bool compare(Search& s, Range r)
{
    while (r.a0 < r.a1 && r.b0 < r.b1 && s.a[r.a0] == s.b[r.b0]) {
        ++r.a0;
        ++r.b0;
    }
    while (r.a0 < r.a1 && r.b0 < r.b1 && s.a[r.a1 - 1] == s.b[r.b1 - 1]) {
        --r.a1;
        --r.b1;
    }
    if (r.a0 == r.a1) {
        for (std::int64_t j = r.b0; j < r.b1; ++j)
            s.added[static_cast<std::size_t>(j)] = true;
        return true;
    }
    if (r.b0 == r.b1) {
        for (std::int64_t i = r.a0; i < r.a1; ++i)
            s.removed[static_cast<std::size_t>(i)] = true;
        return true;
    }
    Snake snake{};
    if (!middle_snake(s, r, snake))
        return false;
    return compare(s, Range{r.a0, r.a0 + snake.x, r.b0, r.b0 + snake.y}) &&
           compare(s, Range{r.a0 + snake.u, r.a1, r.b0 + snake.v, r.b1});
}

// One run of changed lines: old [i0, i1) gives way to new [j0, j1).
struct Change {
    std::size_t i0, i1, j0, j1;
};

// The runs of changes the search marked, in the numbering of the whole texts, counted.
std::vector<Change> collect_changes(const std::vector<bool>& removed, const std::vector<bool>& added,
                                    std::size_t head, LineCounts& counts)
{
    std::vector<Change> changes;
    const std::size_t n = removed.size();
    const std::size_t m = added.size();
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
        if ((i >= n || !removed[i]) && (j >= m || !added[j])) {
            ++i;
            ++j;
            continue;
        }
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
    }
    return changes;
}

// One line of a hunk, in `color` (and the colours' reset after it, if any).
void put_line(std::string& out, char sign, const DiffColors& colors, std::string_view color, std::string_view line)
{
    out += color;
    out += sign;
    const bool fed = !line.empty() && line.back() == '\n';
    out.append(line.data(), fed ? line.size() - 1 : line.size());
    if (!color.empty())
        out += colors.reset;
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

// The hunk of changes [first, last], with its context.
void write_hunk(const Text& old_text, const Text& new_text, const Change* first, const Change* last,
                const DiffColors& colors, std::string& hunks)
{
    const std::size_t before = std::min(DIFF_CONTEXT, first->i0);
    const std::size_t after = std::min(DIFF_CONTEXT, old_text.lines() - last->i1);
    const std::size_t i_start = first->i0 - before;
    const std::size_t j_start = first->j0 - before;
    const std::size_t i_end = last->i1 + after;
    const std::size_t j_end = last->j1 + after;
    hunks += colors.fragment;
    hunks += "@@ -";
    hunks += hunk_range(i_start, i_end - i_start);
    hunks += " +";
    hunks += hunk_range(j_start, j_end - j_start);
    hunks += " @@";
    hunks += colors.reset;
    hunks += '\n';
    std::size_t i = i_start;
    for (const Change* c = first; c <= last; ++c) {
        for (; i < c->i0; ++i)
            put_line(hunks, ' ', colors, {}, old_text.line(i));
        for (; i < c->i1; ++i)
            put_line(hunks, '-', colors, colors.removed, old_text.line(i));
        for (std::size_t j = c->j0; j < c->j1; ++j)
            put_line(hunks, '+', colors, colors.added, new_text.line(j));
    }
    for (; i < i_end; ++i)
        put_line(hunks, ' ', colors, {}, old_text.line(i));
}

}  // namespace

bool diff_lines(std::string_view old_bytes, std::string_view new_bytes, const DiffColors& colors, std::string& hunks,
                LineCounts& counts)
{
    counts = LineCounts{0, 0};
    Text old_text;
    Text new_text;
    if (old_bytes.size() > DIFF_HOLD_LIMIT || new_bytes.size() > DIFF_HOLD_LIMIT || !split_lines(old_bytes, old_text) ||
        !split_lines(new_bytes, new_text))
        return false;
    const Middle middle = find_middle(old_text, new_text);
    if (middle.n == 0 && middle.m == 0)
        return true;

    const std::vector<std::uint32_t> numbers = number_lines(old_text, new_text, middle);
    std::vector<bool> removed(middle.n);
    std::vector<bool> added(middle.m);
    const std::size_t diagonals = middle.n + middle.m + 3;
    Search search{numbers.data(),
                  numbers.data() + middle.n,
                  removed,
                  added,
                  std::vector<std::int64_t>(2 * diagonals + 1),
                  std::vector<std::int64_t>(2 * diagonals + 1),
                  static_cast<std::int64_t>(diagonals),
                  DIFF_COST_LIMIT};
    if (!compare(search, Range{0, static_cast<std::int64_t>(middle.n), 0, static_cast<std::int64_t>(middle.m)}))
        return false;

    const std::vector<Change> changes = collect_changes(removed, added, middle.head, counts);
    // Changes closer than twice the context share a hunk.
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t last = first;
        while (last + 1 < changes.size() && changes[last + 1].i0 - changes[last].i1 <= 2 * DIFF_CONTEXT)
            ++last;
        write_hunk(old_text, new_text, &changes[first], &changes[last], colors, hunks);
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
