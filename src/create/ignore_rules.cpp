#include "create/ignore_rules.h"

#include <algorithm>
#include <bit>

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

// The classes of "[:name:]", over ASCII alone, as in the C locale: a byte of 0x80 or above is in
// none of them. False for a name that is no class.
bool add_class(ByteSet& set, std::string_view name)
{
    bool (*test)(int) = nullptr;
    struct Class {
        std::string_view name;
        bool (*test)(int);
    };
    static const Class CLASSES[] = {
        {"alnum", [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }},
        {"alpha", [](int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }},
        {"blank", [](int c) { return c == ' ' || c == '\t'; }},
        {"cntrl", [](int c) { return c < 0x20 || c == 0x7F; }},
        {"digit", [](int c) { return c >= '0' && c <= '9'; }},
        {"graph", [](int c) { return c >= 0x21 && c <= 0x7E; }},
        {"lower", [](int c) { return c >= 'a' && c <= 'z'; }},
        {"print", [](int c) { return c >= 0x20 && c <= 0x7E; }},
        {"punct", [](int c) {
             return c >= 0x21 && c <= 0x7E && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
         }},
        {"space", [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
        {"upper", [](int c) { return c >= 'A' && c <= 'Z'; }},
        {"xdigit", [](int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
    };
    for (const Class& one : CLASSES) {
        if (one.name == name)
            test = one.test;
    }
    if (!test)
        return false;
    for (int c = 0; c < 0x80; ++c) {
        if (test(c))
            add_byte(set, static_cast<unsigned char>(c));
    }
    return true;
}

// Reads the set that begins at the "[" at `pattern[at]` into `set`, and sets `at` just past its
// "]".
RuleProblem read_set(std::string_view pattern, std::size_t& at, ByteSet& set)
{
    const std::size_t size = pattern.size();
    std::size_t i = at + 1;
    bool negated = false;
    if (i < size && (pattern[i] == '!' || pattern[i] == '^')) {
        negated = true;
        ++i;
    }
    for (bool first = true;; first = false) {
        if (i >= size)
            return RuleProblem::unclosed_set;
        unsigned char low = static_cast<unsigned char>(pattern[i]);
        if (low == ']' && !first) {
            ++i;
            break;
        }
        if (low == '\\') {
            if (i + 1 >= size)
                return RuleProblem::unclosed_set;
            low = static_cast<unsigned char>(pattern[i + 1]);
            i += 2;
        } else if (low == '[' && i + 1 < size && pattern[i + 1] == ':') {
            // "[:name:]" is a class when a ":" stands just before the first "]" after it; with
            // no "]" at all the set is never closed; otherwise the "[" is a byte of the set.
            const std::size_t close = pattern.find(']', i + 2);
            if (close == std::string_view::npos)
                return RuleProblem::unclosed_set;
            if (close > i + 2 && pattern[close - 1] == ':') {
                if (!add_class(set, pattern.substr(i + 2, close - 1 - (i + 2))))
                    return RuleProblem::unknown_class;
                i = close + 1;
                continue;
            }
            ++i;
        } else {
            ++i;
        }
        if (i + 1 < size && pattern[i] == '-' && pattern[i + 1] != ']') {
            unsigned char high = static_cast<unsigned char>(pattern[i + 1]);
            i += 2;
            if (high == '\\') {
                if (i >= size)
                    return RuleProblem::unclosed_set;
                high = static_cast<unsigned char>(pattern[i]);
                ++i;
            }
            for (unsigned c = low; c <= high; ++c)
                add_byte(set, static_cast<unsigned char>(c));
        } else {
            add_byte(set, low);
        }
    }
    if (negated) {
        for (std::uint64_t& word : set)
            word = ~word;
    }
    set['/' >> 6] &= ~(std::uint64_t{1} << ('/' & 63));  // no set matches "/"
    at = i;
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

RuleProblem compile_pattern(std::string_view pattern, IgnoreRule& rule)
{
    const std::size_t size = pattern.size();
    for (std::size_t i = 0; i < size;) {
        const char c = pattern[i];
        if (c == '\\') {
            if (i + 1 >= size)
                return RuleProblem::trailing_backslash;
            push(rule, GlobOp::byte, static_cast<unsigned char>(pattern[i + 1]));
            i += 2;
        } else if (c == '*') {
            std::size_t end = pattern.find_first_not_of('*', i);
            if (end == std::string_view::npos)
                end = size;
            const bool whole_component =
                end - i >= 2 && (i == 0 || pattern[i - 1] == '/') && (end == size || pattern[end] == '/');
            if (whole_component && end == size) {
                push(rule, GlobOp::any_run);
            } else if (whole_component) {
                // "**/**/" is "**/": one is as many folders as two.
                if (!ends_in_skip(rule.steps)) {
                    push(rule, GlobOp::skip, 0, static_cast<std::uint32_t>(rule.steps.size() + 3));
                    push(rule, GlobOp::any_run);
                    push(rule, GlobOp::byte, '/');
                }
                ++end;
            } else if (rule.steps.empty() || rule.steps.back().op != GlobOp::star) {
                push(rule, GlobOp::star);
            }
            i = end;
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
    std::size_t least = 0;
    for (std::size_t i = 0; i < rule.steps.size();) {
        const GlobStep& step = rule.steps[i];
        if (step.op == GlobOp::skip) {
            i = step.argument;  // what it jumps over need not be there
            continue;
        }
        if (step.op == GlobOp::byte || step.op == GlobOp::any_byte || step.op == GlobOp::set)
            ++least;
        ++i;
    }
    rule.least_length = least;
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
class Positions {
public:
    explicit Positions(std::size_t count) : words_((count + 63) / 64)
    {
        if (words_ > SMALL)
            heap_.resize(words_ * 2);
    }
    std::uint64_t* now() { return heap_.empty() ? small_ : heap_.data(); }
    std::uint64_t* next() { return heap_.empty() ? small_ + SMALL : heap_.data() + words_; }
    std::size_t words() const { return words_; }

private:
    static constexpr std::size_t SMALL = 4;
    std::size_t words_;
    std::uint64_t small_[SMALL * 2] = {};
    std::vector<std::uint64_t> heap_;
};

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

bool glob_matches(const IgnoreRule& rule, std::string_view text)
{
    const std::vector<GlobStep>& steps = rule.steps;
    const std::size_t end = steps.size();
    Positions positions(end + 1);
    std::uint64_t* now = positions.now();
    std::uint64_t* next = positions.next();
    const std::size_t words = positions.words();
    put_at(now, 0);
    follow_empty_moves(steps, now);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        std::fill(next, next + words, 0);
        bool any = false;
        for (std::size_t word = 0; word < words; ++word) {
            for (std::uint64_t bits = now[word]; bits != 0; bits &= bits - 1) {
                const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                if (i == end)
                    continue;
                const GlobStep& step = steps[i];
                std::size_t to = end + 1;  // none
                switch (step.op) {
                case GlobOp::byte:
                    to = byte == step.byte ? i + 1 : to;
                    break;
                case GlobOp::any_byte:
                    to = byte != '/' ? i + 1 : to;
                    break;
                case GlobOp::set:
                    to = has_byte(rule.sets[step.argument], byte) ? i + 1 : to;
                    break;
                case GlobOp::star:
                    to = byte != '/' ? i : to;
                    break;
                case GlobOp::any_run:
                    to = i;
                    break;
                case GlobOp::skip:
                    break;
                }
                if (to <= end) {
                    put_at(next, to);
                    any = true;
                }
            }
        }
        if (!any)
            return false;
        follow_empty_moves(steps, next);
        std::swap(now, next);
    }
    return is_at(now, end);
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
