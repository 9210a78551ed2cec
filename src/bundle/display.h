// How a member name is shown to a person (what a name may be is names.h).
#pragma once

#include "bundle/names.h"

#include <string>
#include <string_view>

// The name as it may be printed to a terminal: printable ASCII and well-formed UTF-8 from U+00A0
// up stay, except the code points that would make the name look like another: format controls
// (general category Cf, such as U+202E or U+200B), every other default-ignorable code point (a
// variation selector, the combining grapheme joiner U+034F, the Hangul fillers, and those not yet
// assigned, such as U+2065 or U+E0000..U+E0FFF), every character that shows as a blank but is
// not U+0020 (the space separators such as U+00A0, U+2002 and U+3000, and U+2800), the
// separators U+2028 and U+2029, and the noncharacters U+FDD0..U+FDEF, U+xFFFE and U+xFFFF. Each
// byte of those, and every other byte, becomes \xHH, and a backslash becomes \\ so that the
// escaped form cannot be mistaken for the name itself. Other unassigned code points and private-use ones stay.
std::string escape_name(std::string_view name);

// A path the user gave (an operand, a folder, a pattern, a file met in a folder the user named),
// as messages show it: as escape_name shows a name, but under the Windows rules a "\" stays as
// typed, since there it is the separator the user wrote ("cannot unpack into 'C:\work\copy'"),
// not a byte that could pass for an escape. A name read from a bundle is shown by escape_name.
std::string show_path(std::string_view path, NameRules rules = SYSTEM_NAME_RULES);

// A name as messages and listings show it: escaped, and followed by "..." when it was cut short,
// so that a cut name cannot be read as the whole name of another member. ("..." after a name of
// the longest length a header line holds can only mean a cut: no whole name is that long.)
std::string show_name(std::string_view name, bool cut);
