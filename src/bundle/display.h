// How a member name is shown to a person (what a name may be is names.h).
#pragma once

#include <string>
#include <string_view>

// The name as it may be printed to a terminal: printable ASCII and well-formed UTF-8 from U+00A0
// up stay, except the code points that would make the name look like another: format controls
// (general category Cf, such as U+202E or U+200B), every other default-ignorable code point (a
// variation selector, the combining grapheme joiner U+034F, the Hangul fillers, and those not yet
// assigned, such as U+2065 or U+E0000..U+E0FFF), the separators U+2028 and U+2029, and the
// noncharacters U+FDD0..U+FDEF, U+xFFFE and U+xFFFF. Each byte of those, and every other byte,
// becomes \xHH, and a backslash becomes \\ so that the escaped form cannot be mistaken for the
// name itself. Other unassigned code points and private-use ones stay.
std::string escape_name(std::string_view name);

// A name as messages and listings show it: escaped, and followed by "..." when it was cut short,
// so that a cut name cannot be read as the whole name of another member. ("..." after a name of
// the longest length a header line holds can only mean a cut: no whole name is that long.)
std::string show_name(std::string_view name, bool cut);
