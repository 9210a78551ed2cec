#include "create/ignore_rules.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

void add_byte(ByteSet& set, unsigned char byte)
{
    set[byte >> 6] |= std::uint64_t{1} << (byte & 63);
}

bool has_byte(const ByteSet& set, unsigned char byte)
{
    return (set[byte >> 6] >> (byte & 63)) & 1;
}

// The classes of "[:name:]", over ASCII alone, as in the C locale (a byte of 0x80 or above is in
// none of them), each as the first and last bytes of its ranges.
struct ByteClass {
    std::string_view name;
    std::string_view ranges;
};

constexpr ByteClass BYTE_CLASSES[] = {
    {"alnum", "azAZ09"},
    {"alpha", "azAZ"},
    {"blank", "  \t\t"},
    {"cntrl", std::string_view("\0\x1f\x7f\x7f", 4)},
    {"digit", "09"},
    {"graph", "!~"},
    {"lower", "az"},
    {"print", " ~"},
    {"punct", "!/:@[`{~"},
    {"space", "\t\r  "},
    {"upper", "AZ"},
    {"xdigit", "09afAF"},
};

struct ByteRange {
    unsigned char first;
    unsigned char last;
};

// Adds the bytes from `range.first` to `range.last`; none when they stand the other way round.
void add_range(ByteSet& set, ByteRange range)
{
    for (unsigned c = range.first; c <= range.last; ++c)
        add_byte(set, static_cast<unsigned char>(c));
}

// False for a name that is no class.
bool add_class(ByteSet& set, std::string_view name)
{
    for (const ByteClass& one : BYTE_CLASSES) {
        if (one.name != name)
            continue;
        for (std::size_t i = 0; i + 1 < one.ranges.size(); i += 2)
            add_range(set, {static_cast<unsigned char>(one.ranges[i]), static_cast<unsigned char>(one.ranges[i + 1])});
        return true;
    }
    return false;
}

// Reads the byte at `pattern[at]`, or the one a "\" there makes plain, and moves `at` past it.
// False when the pattern ends first.
bool read_set_byte(std::string_view pattern, std::size_t& at, unsigned char& byte)
{
    if (at < pattern.size() && pattern[at] == '\\')
        ++at;
    if (at >= pattern.size())
        return false;
    byte = static_cast<unsigned char>(pattern[at++]);
    return true;
}

// Reads one member of a set at `pattern[at]` into `set`: a byte, a range "a-z" or a class
// "[:name:]"; moves `at` past it.
RuleProblem read_set_member(std::string_view pattern, std::size_t& at, ByteSet& set)
{
    if (pattern.substr(at).starts_with("[:")) {
        // "[:name:]" is a class when a ":" stands just before the first "]" after it; with no
        // "]" at all the set is never closed; otherwise the "[" is a byte of the set.
        const std::size_t close = pattern.find(']', at + 2);
        if (close == std::string_view::npos)
            return RuleProblem::unclosed_set;
        if (close > at + 2 && pattern[close - 1] == ':') {
            if (!add_class(set, pattern.substr(at + 2, close - 1 - (at + 2))))
                return RuleProblem::unknown_class;
            at = close + 1;
            return RuleProblem::none;
        }
    }
    ByteRange range{};
    if (!read_set_byte(pattern, at, range.first))
        return RuleProblem::unclosed_set;
    range.last = range.first;
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
        ++at;
        if (!read_set_byte(pattern, at, range.last))
            return RuleProblem::unclosed_set;
    }
    add_range(set, range);
    return RuleProblem::none;
}

// Reads the set that begins at the "[" at `pattern[at]` into `set`, and sets `at` just past its
// "]".
RuleProblem read_set(std::string_view pattern, std::size_t& at, ByteSet& set)
{
    std::size_t i = at + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated)
        ++i;
    for (bool first = true;; first = false) {
        if (i >= pattern.size())
            return RuleProblem::unclosed_set;
        if (pattern[i] == ']' && !first)
            break;
        if (RuleProblem problem = read_set_member(pattern, i, set); problem != RuleProblem::none)
            return problem;
    }
    if (negated)
        std::transform(set.begin(), set.end(), set.begin(), [](std::uint64_t word) { return ~word; });
    set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));  // no set matches "/"
    at = i + 1;
    return RuleProblem::none;
}

bool ends_in_skip(const std::vector<GlobStep>& steps)
{
    const std::size_t n = steps.size();
    return n >= 3 && steps[n - 3].op == GlobOp::skip && steps[n - 3].argument == n;
}

void push(IgnoreRule& rule, GlobOp op, unsigned char byte = 0, std::uint32_t argument = 0)
{
    rule.steps.push_back(GlobStep{op, byte, argument});
}

// Compiles the run of "*" at `pattern[at]`, and moves `at` past it (and past the "/" of "**/").
void compile_stars(std::string_view pattern, std::size_t& at, IgnoreRule& rule)
{
    const std::size_t size = pattern.size();
    const std::size_t end = std::min(pattern.find_first_not_of('*', at), size);
    const bool whole_component =
        end - at >= 2 && (at == 0 || pattern[at - 1] == '/') && (end == size || pattern[end] == '/');
    at = end;
    if (whole_component && end == size) {
        push(rule, GlobOp::any_run);
    } else if (whole_component) {
        // "**/**/" is "**/": one is as many folders as two.
        if (!ends_in_skip(rule.steps)) {
            push(rule, GlobOp::skip, 0, static_cast<std::uint32_t>(rule.steps.size() + 3));
            push(rule, GlobOp::any_run);
            push(rule, GlobOp::byte, '/');
        }
        ++at;
    } else if (rule.steps.empty() || rule.steps.back().op != GlobOp::star) {
        push(rule, GlobOp::star);
    }
}

// The fewest bytes a match of `steps` takes.
std::size_t least_length(const std::vector<GlobStep>& steps)
{
    std::size_t least = 0;
    for (std::size_t i = 0; i < steps.size();) {
        const GlobStep& step = steps[i];
        if (step.op == GlobOp::skip) {
            i = step.argument;  // what it jumps over need not be there
            continue;
        }
        if (step.op == GlobOp::byte || step.op == GlobOp::any_byte || step.op == GlobOp::set)
            ++least;
        ++i;
    }
    return least;
}

RuleProblem compile_pattern(std::string_view pattern, IgnoreRule& rule)
{
    for (std::size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= pattern.size())
                return RuleProblem::trailing_backslash;
            push(rule, GlobOp::byte, static_cast<unsigned char>(pattern[i + 1]));
            i += 2;
        } else if (c == '*') {
            compile_stars(pattern, i, rule);
        } else if (c == '?') {
            push(rule, GlobOp::any_byte);
            ++i;
        } else if (c == '[') {
            ByteSet set{};
            if (RuleProblem problem = read_set(pattern, i, set); problem != RuleProblem::none)
                return problem;
            push(rule, GlobOp::set, 0, static_cast<std::uint32_t>(rule.sets.size()));
            rule.sets.push_back(set);
        } else {
            push(rule, GlobOp::byte, static_cast<unsigned char>(c));
            ++i;
        }
    }
    rule.least_length = least_length(rule.steps);
    return RuleProblem::none;
}

// The line less its trailing blanks, but for one escaped by a "\".
std::string_view trim_trailing_blanks(std::string_view line)
{
    std::size_t keep = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ')
            continue;
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        keep = i + 1;
    }
    return line.substr(0, keep);
}

// The positions a pattern can be at, one bit a step and one for "matched"; on the stack for the
// patterns of everyday files, on the heap for longer ones.
struct Positions {
    static constexpr std::size_t SMALL = 4;
    std::size_t words;
    std::uint64_t small[SMALL * 2];
    std::vector<std::uint64_t> heap;
    std::uint64_t* now;
    std::uint64_t* next;
};

// Room for `count` positions, twice: where the pattern is, and where it goes next. Not copied:
// it points into itself.
void make_room(Positions& positions, std::size_t count)
{
    positions.words = (count + 63) / 64;
    std::uint64_t* room = positions.small;
    if (positions.words > Positions::SMALL) {
        positions.heap.resize(positions.words * 2);
        room = positions.heap.data();
    }
    positions.now = room;
    positions.next = room + positions.words;
    std::fill(positions.now, positions.now + positions.words, 0);
}

bool is_at(const std::uint64_t* bits, std::size_t i)
{
    return (bits[i >> 6] >> (i & 63)) & 1;
}

void put_at(std::uint64_t* bits, std::size_t i)
{
    bits[i >> 6] |= std::uint64_t{1} << (i & 63);
}

// Adds every position reachable from those in `bits` without taking a byte. Every such move goes
// forward, so one pass in order reaches them all.
void follow_empty_moves(const std::vector<GlobStep>& steps, std::uint64_t* bits)
{
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!is_at(bits, i))
            continue;
        const GlobStep& step = steps[i];
        if (step.op == GlobOp::star || step.op == GlobOp::any_run) {
            put_at(bits, i + 1);
        } else if (step.op == GlobOp::skip) {
            put_at(bits, i + 1);
            put_at(bits, step.argument);
        }
    }
}

// Where step `i` goes on `byte`: a step, or SIZE_MAX for nowhere.
std::size_t step_on(const IgnoreRule& rule, std::size_t i, unsigned char byte)
{
    constexpr std::size_t NOWHERE = SIZE_MAX;
    const GlobStep& step = rule.steps[i];
    switch (step.op) {
    case GlobOp::byte:
        return byte == step.byte ? i + 1 : NOWHERE;
    case GlobOp::any_byte:
        return byte != '/' ? i + 1 : NOWHERE;
    case GlobOp::set:
        return has_byte(rule.sets[step.argument], byte) ? i + 1 : NOWHERE;
    case GlobOp::star:
        return byte != '/' ? i : NOWHERE;
    case GlobOp::any_run:
        return i;
    case GlobOp::skip:
        break;
    }
    return NOWHERE;
}

// Moves every position on `byte`, from `positions.now` into `positions.next` (cleared first).
// Returns whether any position is left.
bool take_byte(const IgnoreRule& rule, Positions& positions, unsigned char byte)
{
    const std::size_t end = rule.steps.size();
    const std::size_t words = positions.words;
    const std::uint64_t* now = positions.now;
    std::uint64_t* next = positions.next;
    std::fill(next, next + words, 0);
    bool any = false;
    for (std::size_t word = 0; word < words; ++word) {
        for (std::uint64_t bits = now[word]; bits != 0; bits &= bits - 1) {
            const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            if (i == end)
                continue;
            const std::size_t to = step_on(rule, i, byte);
            if (to <= end) {
                put_at(next, to);
                any = true;
            }
        }
    }
    return any;
}

bool glob_matches(const IgnoreRule& rule, std::string_view text)
{
    const std::size_t end = rule.steps.size();
    Positions positions;
    make_room(positions, end + 1);
    put_at(positions.now, 0);
    follow_empty_moves(rule.steps, positions.now);
    for (const char c : text) {
        if (!take_byte(rule, positions, static_cast<unsigned char>(c)))
            return false;
        follow_empty_moves(rule.steps, positions.next);
        std::swap(positions.now, positions.next);
    }
    return is_at(positions.now, end);
}

}  // namespace

const char* describe_rule_problem(RuleProblem problem)
{
    switch (problem) {
    case RuleProblem::trailing_backslash:
        return "a \"\\\" ends the pattern";
    case RuleProblem::unclosed_set:
        return "a \"[\" has no \"]\"";
    case RuleProblem::unknown_class:
        return "no class has the name in \"[:name:]\"";
    case RuleProblem::none:
    case RuleProblem::no_rule:
        break;
    }
    return "no problem";
}

RuleProblem read_ignore_rule(std::string_view line, IgnoreRule& rule)
{
    rule = IgnoreRule{};
    if (line.empty() || line.front() == '#')
        return RuleProblem::no_rule;
    std::string_view pattern = trim_trailing_blanks(line);
    if (pattern.starts_with('!')) {
        rule.negated = true;
        pattern.remove_prefix(1);
    }
    if (pattern.ends_with('/')) {
        rule.folders_only = true;
        pattern.remove_suffix(1);
    }
    rule.anchored = pattern.find('/') != std::string_view::npos;
    if (pattern.starts_with('/'))
        pattern.remove_prefix(1);
    if (pattern.empty())
        return RuleProblem::no_rule;
    return compile_pattern(pattern, rule);
}

bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_folder)
{
    if (rule.folders_only && !is_folder)
        return false;
    std::string_view subject = path;
    if (!rule.anchored) {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string_view::npos)
            subject.remove_prefix(slash + 1);
    }
    return subject.size() >= rule.least_length && glob_matches(rule, subject);
}

void read_ignore_file(std::string_view text, IgnoreFile& file, std::vector<RuleFault>& faults)
{
    if (text.starts_with(BYTE_ORDER_MARK))
        text.remove_prefix(BYTE_ORDER_MARK.size());
    std::uint64_t number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        IgnoreRule rule;
        RuleProblem problem = read_ignore_rule(line, rule);
        if (problem == RuleProblem::none)
            file.rules.push_back(std::move(rule));
        else if (problem != RuleProblem::no_rule)
            faults.push_back(RuleFault{number, problem});
    }
}

bool ignored_by(std::span<const IgnoreFile> files, std::string_view name, bool is_folder)
{
    std::string joined;
    for (auto file = files.rbegin(); file != files.rend(); ++file) {
        std::string_view path = name.substr(std::min(file->base, name.size()));
        if (!file->prefix.empty()) {
            joined = file->prefix;
            joined += path;
            path = joined;
        }
        for (auto rule = file->rules.rbegin(); rule != file->rules.rend(); ++rule) {
            if (rule_matches(*rule, path, is_folder))
                return !rule->negated;
        }
    }
    return false;
}
