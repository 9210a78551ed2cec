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

// How the pattern's components fare against those of a name, in turn.
enum class Reach {
    mismatch,     // one of them does not match the name's
    all_matched,  // each matched, and the name has at least as many
    name_ran_out  // each matched while the name had components, but it had fewer
};

Reach match_leading(const MemberPattern& pattern, Components& have)
{
    Components want{pattern.path, pattern.rules};
    for (std::string_view p = want.next(); !p.empty(); p = want.next()) {
        std::string_view n = have.next();
        if (n.empty())
            return Reach::name_ran_out;
        if (!component_matches(p, n))
            return Reach::mismatch;
    }
    return Reach::all_matched;
}

bool anchored_match(const MemberPattern& pattern, std::string_view name)
{
    Components have{name, pattern.rules};
    // Every component of the pattern matched; a folder pattern needs something beneath it.
    return match_leading(pattern, have) == Reach::all_matched && (!pattern.folder_only || !have.next().empty());
}

// Whether the pattern, given to --exclude, is held against the name from its start: it has a
// separator before its last character, or names the top folder.
bool is_anchored(const MemberPattern& pattern, std::string_view& single)
{
    if (find_separator(pattern.path, 0, pattern.rules) != std::string_view::npos)
        return true;
    single = Components{pattern.path, pattern.rules}.next();
    return single.empty();  // "." or "/": the top folder, above every member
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
    return MemberPattern{path, !path.empty() && path.size() < text.size(), rules};
}

bool pattern_selects(const MemberPattern& pattern, std::string_view name)
{
    return anchored_match(pattern, name);
}

bool pattern_excludes(const MemberPattern& pattern, std::string_view name)
{
    std::string_view single;
    if (is_anchored(pattern, single))
        return anchored_match(pattern, name);
    Components have{name, pattern.rules};
    for (std::string_view n = have.next(); !n.empty();) {
        std::string_view after = have.next();
        bool is_folder = !after.empty();
        if ((is_folder || !pattern.folder_only) && component_matches(single, n))
            return true;
        n = after;
    }
    return false;
}

bool pattern_may_select_cut(const MemberPattern& pattern, std::string_view start)
{
    Components have{known_folders(start, pattern.rules), pattern.rules};
    return match_leading(pattern, have) != Reach::mismatch;
}

bool pattern_excludes_cut(const MemberPattern& pattern, std::string_view start)
{
    std::string_view folders = known_folders(start, pattern.rules);
    Components have{folders, pattern.rules};
    std::string_view single;
    if (is_anchored(pattern, single))
        return match_leading(pattern, have) == Reach::all_matched;
    for (std::string_view n = have.next(); !n.empty(); n = have.next()) {
        if (component_matches(single, n))
            return true;
    }
    return false;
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
