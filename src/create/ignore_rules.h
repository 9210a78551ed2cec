// The rules of .gitignore files, as git reads and applies them: pure logic over bytes, so that
// they can be held against git itself on generated trees.
//
// A file is read a line at a time. A UTF-8 byte order mark at its start is dropped, and so is a
// CR at the end of a line. A blank line, or one that begins with "#", holds no rule. Trailing
// blanks are dropped unless the last one is escaped ("a\ " keeps one); tabs are kept.
//   !         first: the rule keeps what an earlier rule ignored ("\!" for a leading "!")
//   a/        last: only folders match (a link to a folder is no folder)
//   a/b, /a   a "/" anywhere but at the end anchors the rule to the file's folder: it is held
//             against the path from there ("/a" is "a" anchored); otherwise against the last
//             component alone, at any depth below the file's folder
//   * ?       any run of bytes but "/", one byte but "/" (a leading "." too)
//   [set]     one byte but "/" of the set: bytes, ranges "a-z", classes "[:alpha:]"; "[!set]",
//             "[^set]" one byte not in it; "]" first is one of it, "-" first or last too
//   **        a whole component: "**/a" a at any depth, "a/**" everything beneath a, "a/**/b" b
//             at any depth beneath a; elsewhere "**" is "*"
//   \x        x itself
// A rule that can match nothing (a "[" without its "]", an unknown class, a "\" at the end) is
// reported by its line and left out, which is what git's reading of it comes to.
//
// Which rule decides: the last one that matches, the rules of a deeper folder's file coming after
// those of its parents', and .git/info/exclude before them all. That a folder once ignored hides
// everything beneath it, whatever a later rule says, is the walk's part: it does not go in.
//
// Matching runs every pattern as a set of positions over the bytes of the path: at most (steps) x
// (path length) work, whatever a hostile file holds, and a rule that needs more bytes than the
// path has is passed over without running.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class GlobOp : std::uint8_t {
    byte,      // one byte, itself
    any_byte,  // "?"
    set,       // one byte of the set `argument`
    star,      // "*": zero or more bytes but "/"
    any_run,   // "**" as a component: zero or more bytes, "/" too
    skip,      // "**/": either go on, or jump to step `argument` (past the "/" that closes it)
};

struct GlobStep {
    GlobOp op;
    unsigned char byte;
    std::uint32_t argument;
};

using ByteSet = std::array<std::uint64_t, 4>;

struct IgnoreRule {
    std::vector<GlobStep> steps;
    std::vector<ByteSet> sets;
    std::size_t least_length;  // the fewest bytes a match can have
    bool negated;              // "!": keeps rather than ignores
    bool folders_only;         // ended in "/"
    bool anchored;             // held against the whole path from the file's folder
};

enum class RuleProblem {
    none,
    no_rule,             // blank, a comment, or nothing left once "!" and "/" are taken off
    trailing_backslash,  // a "\" with nothing after it
    unclosed_set,        // a "[" without its "]"
    unknown_class,       // "[:name:]" with a name no class has
};

// Why such a rule matches nothing, in a user's words: for RuleProblem values but none and no_rule.
const char* describe_rule_problem(RuleProblem problem);

// Reads one line (without its line feed, CR or not) into `rule`. Returns RuleProblem::none when
// `rule` now holds a rule; otherwise `rule` is unspecified.
RuleProblem read_ignore_rule(std::string_view line, IgnoreRule& rule);

// Whether `rule` matches `path`, taken from the rule file's folder ("a/b", no leading "/"), which is
// a folder when `is_folder`. The negation is not looked at here.
bool rule_matches(const IgnoreRule& rule, std::string_view path, bool is_folder);

// The rules of one file, and where the paths they are held against begin: a name checked against
// them is taken from `base` on, after `prefix` (for a file in a folder above the one walked: the
// path from its folder down to there, ending in "/"; otherwise empty).
struct IgnoreFile {
    std::vector<IgnoreRule> rules;
    std::size_t base;
    std::string prefix;
};

struct RuleFault {
    std::uint64_t line;
    RuleProblem problem;
};

// Reads the rules of a whole file, `text`, into `file.rules` (appended); each line that holds a
// rule that can match nothing goes into `faults`, in order.
void read_ignore_file(std::string_view text, IgnoreFile& file, std::vector<RuleFault>& faults);

// Whether `name` (a folder when `is_folder`) is ignored by the rules of `files`, given from the
// least to the most specific (.git/info/exclude, then the .gitignore files from the top folder
// down), each holding for names below its `base`: the last rule that matches decides; none, and
// it is not. A name shorter than a file's `base` is a caller's mistake.
bool ignored_by(std::span<const IgnoreFile> files, std::string_view name, bool is_folder);
