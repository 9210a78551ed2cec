// Choosing members by name, as the command line asks: by PATTERN (which members to take), by
// --exclude=PATTERN (which to leave out, in unbundle and in bundle alike), and by dropping leading
// folders from a name. Here, beside the format, so that listing, extracting and bundling judge a
// name the same way, by one rule.
//
// A name and a pattern are both taken as paths: "/" separates components (so does "\" under the
// Windows rules, in the pattern and in the name alike: "src\a.c" selects "src/a.c"), and an empty
// component ("a//b") or "." ("./a", "a/./b") names no folder, so it is skipped: "./docs//x" is
// "docs/x".
// A pattern matches a name when its components match the name's leading components in turn, or
// (without a separator but at its end) any run of them at any depth: so it matches the name
// itself or a folder the name lies in, and what lies beneath a folder is taken with it.
//   "docs"      docs, docs/x.txt, a/docs/y: no "/", so at any depth;
//   "/docs"     docs, docs/x.txt, not a/docs: a separator anchors it at the start of the name;
//   "src/*.c"   src/a.c, not a/src/a.c nor src/sub/a.c;
//   "docs/"     ending in a separator: only what lies beneath a folder, not a file docs;
//   "**"        as a whole component, any number of folders, none too: "**/x" is x at any
//               depth, "a/**/b" b anywhere beneath a, "a/**" what lies beneath a; "**" alone,
//               like "." or "/", every name.
// A pattern component matches a name component that equals it byte for byte, or that it matches
// as a glob:
//   *       any run of characters, the empty one too, also a leading "." (".*" is not needed);
//   ?       one character;
//   [set]   one character of the set: single characters and ranges "a-z"; "[!set]" and "[^set]"
//           one character not in it. A "]" first in the set is one of it, so is a "-" first or
//           last. A "[" with no "]" after it is an ordinary character.
// No glob character ever matches "/": components are matched apart. "**" within a component
// ("a**b") is "*". A character is a well-formed UTF-8 sequence ("caf?" matches "café"), else one
// byte. Under the POSIX rules "\" is an ordinary character, for names from Windows (no escape
// character either way): to match "*", "?" or "[" as itself, put it in a set ("[*]") or give the
// name whole (equality counts).
//
// Matching goes back only to the last "*" met within a component, and to the last "**" among
// components, never to earlier ones: a hostile pattern or name costs at most about
// (pattern length) x (name length) steps, never an exponential number.
#pragma once

#include "bundle/names.h"

#include <cstddef>
#include <optional>
#include <string_view>

// The matching rules for the command's --help to quote, one rule a line, in a user's words.
inline constexpr std::string_view PATTERN_RULES =
    "A PATTERN (and --exclude=PATTERN alike) takes a name that it matches, or that\n"
    "lies beneath a folder it matches. Without a \"/\" it is held against the name at\n"
    "any depth (docs takes docs/x and a/docs/y; *.h takes src/a.h); with one, from the\n"
    "start of the name (/docs, src/*.c); ending in \"/\", only folders. * is any run of\n"
    "characters, ? one character, [a-z] [!a-z] one character of a set or not: none of\n"
    "them crosses \"/\". ** as a whole component is any number of folders (**/x.txt,\n"
    "a/**/b, a/**). A name given whole always matches itself.\n";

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

// Whether PATTERN matches member `name`, by the rule above: a PATTERN selects, and an --exclude
// pattern leaves out, the members it matches. A leading "/" anchors the pattern: names have none.
bool pattern_matches(const MemberPattern& pattern, std::string_view name);

// A name too long for its header line is known only by its `start`: the components before its
// last separator there are whole folders it lies in, and the rest may go on in any way. It is
// judged by those folders alone, and refused only when it may be taken:
//   pattern_may_select_cut   false only when no name that begins with those folders can match
//                            ("/docs" cannot select "src/..."; "docs", unanchored, may match
//                            what follows), true when the pattern goes deeper than they do;
//   pattern_excludes_cut     true only when those folders alone are enough for a match (the
//                            pattern matches one of them, and so what lies beneath), false when
//                            it would take the rest.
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
