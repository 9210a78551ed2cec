// What a member name may be, and how one is shown to a person.
//
// A member name comes from the bundle, so it decides a path on the reader's machine. A member is
// written only beneath the folder it is extracted into: a name that is empty, absolute, or has a
// ".." component is refused before any file is touched, and so is one whose last component is
// empty or "." (it names a directory, not a file). Everything else about a name (blanks, case,
// backslashes, colons) is kept as it stands.
//
// That is the whole rule on POSIX systems, where only "/" separates folders. Windows reads more
// into a name, so its rules refuse more, each with a reason of its own:
//   - "\" separates folders as "/" does, so every rule above holds for both;
//   - a name that begins with two separators ("\\server\share", "\\?\", "\\.\": a network
//     share or a device path), or with a drive ("C:\x", and "C:x", relative to C:'s current folder);
//   - a component that is a device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9 and
//     LPT1-LPT9 (also with the digits ¹ ² ³), in any case, with any extension and with blanks or
//     dots after it ("nul.txt", "Com1 .tar.gz", "sub/AUX.");
//   - ":" anywhere (it would name an alternate data stream of the file before it);
//   - the characters < > " | ? * and bytes 0-31, which no Windows file name holds;
//   - a component that ends in a dot or a blank: Windows drops them, so "a." would meet "a";
//   - a name that is not valid UTF-8, which has no UTF-16 form to be created under.
// Each name gets the most telling of its reasons: leaving the folder, then naming a directory,
// then a device, a stream, a character, a component's end, and last its encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum class NameRules { posix, windows };

// The rules of the system the program is built for.
#ifdef _WIN32
inline constexpr NameRules HOST_NAME_RULES = NameRules::windows;
#else
inline constexpr NameRules HOST_NAME_RULES = NameRules::posix;
#endif

enum class NameProblem {
    none,
    empty,
    absolute,
    parent_component,
    names_directory,
    // Windows only:
    network_or_device_path,
    drive,
    device_name,
    stream,
    forbidden_character,
    trailing_dot_or_blank,
    not_utf8,
};

NameProblem check_member_name(std::string_view name, NameRules rules = HOST_NAME_RULES);

// The bytes that separate a name's components under `rules`: "/", or "/" and "\" on Windows.
// For std::string_view::find_first_of and the like.
std::string_view name_separators(NameRules rules);

// Where the last component of `name` begins: just after its last separator, or 0 when it has
// none. name.substr(0, start) is the folder part, with its last separator; the rest is the
// component that names the file.
std::size_t final_component_start(std::string_view name, NameRules rules = HOST_NAME_RULES);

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
