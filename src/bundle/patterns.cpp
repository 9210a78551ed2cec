#include "bundle/patterns.h"

#include "bundle/names.h"

#include <cstdint>

namespace {

// Walks the components of a path, separated as `rules` separate them, skipping the empty ones and
// ".": each call gives the next, or an empty view at the end.
struct Components {
    std::string_view path;
    NameRules rules;
    std::size_t at = 0;

    std::string_view next()
    {
        while (at < path.size()) {
            std::size_t slash = find_separator(path, at, rules);
            std::size_t end = slash == std::string_view::npos ? path.size() : slash;
            std::string_view component = path.substr(at, end - at);
            at = end == path.size() ? end : end + 1;
            if (!component.empty() && component != ".")
                return component;
        }
        return {};
    }

    // Where the component next() gives starts; path.size() when none is left.
    std::size_t next_start()
    {
        std::size_t saved = at;
        std::string_view component = next();
        std::size_t start = component.empty() ? path.size() : static_cast<std::size_t>(component.data() - path.data());
        at = saved;
        return start;
    }
};

// Bytes outside well-formed UTF-8 get values of their own, apart from every code point, so that
// a stray byte matches only itself.
constexpr std::uint32_t STRAY_BYTE = 0x110000;

// The character at s[i] (one a pattern or a name holds), its length in `length`.
std::uint32_t take_char(std::string_view s, std::size_t i, std::size_t& length)
{
    std::uint32_t code = 0;
    length = decode_utf8(s, i, code);
    if (length == 0) {
        length = 1;
        code = STRAY_BYTE + static_cast<unsigned char>(s[i]);
    }
    return code;
}

constexpr std::size_t NO_MATCH = std::string_view::npos;

// The set that `set` opens with its "[": how many bytes of it the set takes when it holds `c`,
// NO_MATCH when it does not, or 0 when no "]" closes it (then "[" is an ordinary character).
std::size_t match_set(std::string_view set, std::uint32_t c)
{
    std::size_t k = 1;
    bool negated = k < set.size() && (set[k] == '!' || set[k] == '^');
    if (negated)
        ++k;
    bool held = false;
    for (bool first = true;; first = false) {
        if (k >= set.size())
            return 0;
        if (set[k] == ']' && !first)
            break;
        std::size_t length = 0;
        std::uint32_t low = take_char(set, k, length);
        k += length;
        std::uint32_t high = low;
        if (k + 1 < set.size() && set[k] == '-' && set[k + 1] != ']') {
            high = take_char(set, k + 1, length);
            k += 1 + length;
        }
        held = held || (low <= c && c <= high);
    }
    return held != negated ? k + 1 : NO_MATCH;
}

// Where the pattern goes on after its element at pattern[i] (not "*") takes character `c`, or
// NO_MATCH.
std::size_t match_one(std::string_view pattern, std::size_t i, std::uint32_t c)
{
    if (pattern[i] == '?')
        return i + 1;
    if (pattern[i] == '[') {
        std::size_t taken = match_set(pattern.substr(i), c);
        if (taken != 0)
            return taken == NO_MATCH ? NO_MATCH : i + taken;
    }
    std::size_t length = 0;
    return take_char(pattern, i, length) == c ? i + length : NO_MATCH;
}

// The usual glob match with one "*" remembered: on a mismatch, the last "*" takes one more
// character and the match resumes after it. An earlier "*" never needs to take more, since the
// last one can take whatever it would have; so no step is retried twice from the same place.
bool glob_matches(std::string_view pattern, std::string_view text)
{
    std::size_t p = 0;  // in the pattern
    std::size_t t = 0;  // in the text
    std::size_t star_p = NO_MATCH;  // just after the last "*" met, if any
    std::size_t star_t = 0;         // where the text goes on after what that "*" takes
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*')
                ++p;
            star_p = p;
            star_t = t;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t c = take_char(text, t, length);
        std::size_t after = p < pattern.size() ? match_one(pattern, p, c) : NO_MATCH;
        if (after != NO_MATCH) {
            p = after;
            t += length;
            continue;
        }
        if (star_p == NO_MATCH)
            return false;
        (void)take_char(text, star_t, length);  // only its length: the "*" takes it
        star_t += length;
        t = star_t;
        p = star_p;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool component_matches(std::string_view pattern, std::string_view component)
{
    return pattern == component || glob_matches(pattern, component);
}

// A walk of a path's components that holds the one it stands at (empty at the end).
struct Cursor {
    Components walk;
    std::string_view current;
};

Cursor first_component(std::string_view path, NameRules rules)
{
    Cursor cursor{{path, rules}, {}};
    cursor.current = cursor.walk.next();
    return cursor;
}

void step(Cursor& cursor)
{
    cursor.current = cursor.walk.next();
}

// The pattern component that stands for any number of folders, none too.
constexpr std::string_view ANY_FOLDERS = "**";

// What follows the last component of the path a pattern is held against.
enum class NameEnd {
    file,     // nothing: a member's whole name, whose last component is its file
    folders,  // more beneath: the whole folders a cut name is known to lie in
    open      // anything, or nothing known: a cut name's known folders, when what may follow counts
};

// Whether a pattern is held against a name from its start: it has a separator before its last
// character (trailing ones are gone), as "src/*.c", "/build" and "./build" have. Any other is held
// against the name at any depth, as if after "**/".
bool is_anchored(const MemberPattern& pattern)
{
    return find_separator(pattern.path, 0, pattern.rules) != std::string_view::npos;
}

// Whether the pattern matches `name` or a folder `name` lies in: its components match the name's
// leading ones in turn, each "**" taking any number of them. On a mismatch the last "**" met (an
// unanchored pattern starts after one) takes one more component and matching resumes after it,
// as the last "*" does within a component (glob_matches): an earlier "**" never needs to take
// more, so each pair of components is compared at most once per "**", and the cost stays within
// (pattern length) x (name length).
bool pattern_matches(const MemberPattern& pattern, std::string_view name, NameEnd end)
{
    Cursor want = first_component(pattern.path, pattern.rules);
    Cursor have = first_component(name, pattern.rules);
    bool starred = !is_anchored(pattern);
    Cursor star_want = want;
    Cursor star_have = have;
    for (;;) {
        if (want.current == ANY_FOLDERS) {
            step(want);
            starred = true;
            star_want = want;
            star_have = have;
            continue;
        }
        if (want.current.empty()) {
            // Each component matched: the name itself, or a folder with more beneath it.
            if (!have.current.empty() || end != NameEnd::file || !pattern.folder_only)
                return true;
        } else if (have.current.empty()) {
            if (end == NameEnd::open)
                return true;  // what follows may hold the rest of the pattern
        } else if (component_matches(want.current, have.current)) {
            step(want);
            step(have);
            continue;
        }
        if (!starred || star_have.current.empty())
            return false;
        step(star_have);
        want = star_want;
        have = star_have;
    }
}

// The folders a cut name is known to lie in: the whole components of its known start, which all
// name folders, as more of the name follows. The last, cut one may go on in any way.
std::string_view known_folders(std::string_view start, NameRules rules)
{
    return start.substr(0, final_component_start(start, rules));
}

}  // namespace

const char* pattern_problem(std::string_view text, NameRules rules)
{
    if (text.empty())
        return "the pattern is empty";
    Components components{text, rules};
    for (std::string_view c = components.next(); !c.empty(); c = components.next()) {
        if (c == "..")
            return "a \"..\" component matches no member name";
    }
    return nullptr;
}

MemberPattern read_member_pattern(std::string_view text, NameRules rules)
{
    std::size_t last = text.find_last_not_of(name_separators(rules));
    std::string_view path = last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
    // "a/**" is what lies beneath a, as "a/" is; "**" alone is every member.
    const std::size_t last_start = final_component_start(path, rules);
    const bool ends_in_any_folders = last_start > 0 && path.substr(last_start) == ANY_FOLDERS;
    return MemberPattern{path, (!path.empty() && path.size() < text.size()) || ends_in_any_folders, rules};
}

bool pattern_matches(const MemberPattern& pattern, std::string_view name)
{
    return pattern_matches(pattern, name, NameEnd::file);
}

bool pattern_may_select_cut(const MemberPattern& pattern, std::string_view start)
{
    return pattern_matches(pattern, known_folders(start, pattern.rules), NameEnd::open);
}

bool pattern_excludes_cut(const MemberPattern& pattern, std::string_view start)
{
    return pattern_matches(pattern, known_folders(start, pattern.rules), NameEnd::folders);
}

std::optional<std::string_view> strip_leading_folders(std::string_view name, std::size_t count, NameRules rules)
{
    if (count == 0)
        return name;
    Components components{name, rules};
    for (std::size_t k = 0; k < count; ++k) {
        if (components.next().empty())
            return std::nullopt;
    }
    std::size_t start = components.next_start();
    if (start == name.size())
        return std::nullopt;
    return name.substr(start);
}
