// Choosing members by name, as the command line asks: by PATTERN (which members to take), by
// --exclude=PATTERN (which to leave out), and by dropping leading folders from a name. Here,
// beside the format, so that listing, extracting and bundling judge a name the same way.
//
// A name and a pattern are both taken as paths: "/" separates components (so does "\" under the
// Windows rules, in the pattern and in the name alike: "src\a.c" selects "src/a.c"), and an empty
// component ("a//b") or "." ("./a", "a/./b") names no folder, so it is skipped: "./docs//x" is
// "docs/x".
// A pattern is matched one component at a time against the name's leading components. A pattern
// component matches a name component that equals it byte for byte, or that it matches as a glob:
//   *       any run of characters, the empty one too, also a leading "." (".*" is not needed);
//   ?       one character;
//   [set]   one character of the set: single characters and ranges "a-z"; "[!set]" and "[^set]"
//           one character not in it. A "]" first in the set is one of it, so is a "-" first or
//           last. A "[" with no "]" after it is an ordinary character.
// No glob character ever matches "/": components are matched apart. "**" is "*". A character is
// a well-formed UTF-8 sequence ("caf?" matches "café"), else one byte. Under the POSIX rules "\" is
// an ordinary character, for names from Windows (no escape character either way): to match "*",
// "?" or "[" as itself, put it in a set ("[*]") or give the name whole (equality counts).
//
// Matching goes back only to the last "*" met, never to earlier ones: a hostile pattern or name
// costs at most about (pattern length) x (name length) steps, never an exponential number.
#pragma once

#include "bundle/names.h"

#include <cstddef>
#include <optional>
#include <string_view>

// The matching rules for the command's --help to quote, one rule a line, in a user's words.
inline constexpr std::string_view PATTERN_RULES =
    "A PATTERN selects a member whose name is PATTERN, lies beneath PATTERN as a folder\n"
    "(docs selects docs/x.txt, not docsx), or matches PATTERN as a glob: * any run of\n"
    "characters, ? one character, [a-z] [!a-z] one character of a set or not. * and ?\n"
    "never match \"/\" (*.c selects a.c, not src/a.c); a glob that matches a folder\n"
    "selects everything beneath it (src/* selects src/sub/a.c). --exclude=PATTERN with\n"
    "no \"/\" is held against every folder and file name at any depth (--exclude='*.o',\n"
    "--exclude=.git); one with a \"/\" against the name from its start, like PATTERN.\n";

// Why PATTERN can select no member, for a usage error; nullptr when it can. An empty pattern (a
// typing mistake, "$UNSET") and one with a ".." component (no member name has one) are refused.
// A pattern of no components, such as "." or "/", stands for the top folder: it selects every
// member.
const char* pattern_problem(std::string_view text, NameRules rules = SYSTEM_NAME_RULES);

// A PATTERN as the rules read it, read once from the command line's text (which it points into,
// and must not outlive) and then held against every member.
struct MemberPattern {
    std::string_view path;  // the text less the separators it ends in
    bool folder_only;       // it ended in a separator after a component: only what lies beneath a folder
    NameRules rules = SYSTEM_NAME_RULES;  // what separates components, in the pattern and in the names
};

MemberPattern read_member_pattern(std::string_view text, NameRules rules = SYSTEM_NAME_RULES);

// Whether PATTERN selects member `name`: `name` has at least as many components as the pattern
// and each of the pattern's matches the name's in turn, so a pattern selects a file and anything
// beneath a folder. A pattern ending in "/" selects only beneath a folder ("docs/" selects
// "docs/x", not a file "docs"). A leading "/" in the pattern changes nothing: names have none.
bool pattern_selects(const MemberPattern& pattern, std::string_view name);

// Whether --exclude=PATTERN leaves member `name` out. A pattern with a "/" before its last
// character is anchored: it excludes what it would select. Any other pattern is held against
// every component of the name, so "*.o" excludes "a.o" and "src/b.o", and ".git" excludes
// ".git/config" and "sub/.git/HEAD"; ending in "/", only against the folders ("build/" excludes
// "build/x" and "a/build/y", not a file "build"). Write "/build" or "./build" to anchor one
// component at the top.
bool pattern_excludes(const MemberPattern& pattern, std::string_view name);

// A name too long for its header line is known only by its `start`: the components before its
// last separator there are whole folders it lies in, and the rest may go on in any way. It is
// judged by those folders alone, and refused only when it may be taken:
//   pattern_may_select_cut   false only when a folder it is known to lie in fails to match the
//                            pattern's component at that depth ("docs" cannot select "src/..."),
//                            true when the pattern goes deeper than the known folders;
//   pattern_excludes_cut     true only when its known folders alone are enough for --exclude
//                            (an anchored pattern matched whole by them, or any of them matching a
//                            pattern without a separator), false when it would take the rest.
bool pattern_may_select_cut(const MemberPattern& pattern, std::string_view start);
bool pattern_excludes_cut(const MemberPattern& pattern, std::string_view start);

// `name` without its first `count` folders, for --strip-components. Empty components and "."
// count for nothing, as above ("./a//b/c" less one folder is "b/c"); ".." counts like any folder
// name, and what remains starts at its first real component, otherwise unchanged. std::nullopt
// when nothing remains, the name having no more than `count` real components ("a/b" and "a/b/"
// less two): the member is left out. With `count` 0, `name` unchanged. The caller holds what
// remains to check_member_name, as it would the whole name.
std::optional<std::string_view> strip_leading_folders(std::string_view name, std::size_t count,
                                                      NameRules rules = SYSTEM_NAME_RULES);
