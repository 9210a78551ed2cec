// What a member name may be, and how one is shown to a person.
//
// A member name comes from the bundle, so it decides a path on the reader's machine. A member is
// written only beneath the folder it is extracted into: a name that is empty, absolute, or has a
// ".." component is refused before any file is touched, and so is one whose last component is
// empty or "." (it names a directory, not a file). Everything else about a name (blanks, case,
// backslashes, colons) is kept as it stands.
#pragma once

#include <string>
#include <string_view>

enum class NameProblem { none, empty, absolute, parent_component, names_directory };

NameProblem check_member_name(std::string_view name);

// Why a name is refused, for "unbundle: NAME: REASON"; "" for NameProblem::none.
const char* describe_name_problem(NameProblem problem);

// The name as it may be printed to a terminal: printable ASCII and well-formed UTF-8 from U+00A0
// up stay, except the code points that would make the name look like another (format controls
// of general category Cf such as U+202E or U+200B, the separators U+2028 and U+2029, and the
// noncharacters U+FDD0..U+FDEF, U+xFFFE and U+xFFFF); each byte of those, and every other byte,
// becomes \xHH, and a backslash becomes \\ so that the escaped form cannot be mistaken for the
// name itself. Unassigned and private-use code points stay.
std::string escape_name(std::string_view name);

// A name as messages and listings show it: escaped, and followed by "..." when it was cut short,
// so that a cut name cannot be read as the whole name of another member. ("..." after a name of
// the longest length a header line holds can only mean a cut: no whole name is that long.)
std::string show_name(std::string_view name, bool cut);
