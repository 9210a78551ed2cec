// What a member name may be, and how one is shown to a person.
//
// A member name comes from the bundle, so it decides a path on the reader's machine. A member is
// written only beneath the folder it is extracted into: a name that is empty, absolute, or has a
// ".." component is refused before any file is touched, and so is one whose last component is
// empty or "." (it names a directory, not a file). Everything else about a name (blanks, case,
// backslashes, colons) is kept as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class NameProblem { none, empty, absolute, parent_component, names_directory };

NameProblem check_member_name(std::string_view name);

// Why a name is refused, for "unbundle: NAME: REASON"; "" for NameProblem::none.
const char* describe_name_problem(NameProblem problem);

// Something about an accepted name that the format keeps as it stands but that makes a file its
// writer may not have meant, on a POSIX system, where "/" alone separates folders. In the order
// checked, so that one warning tells the most surprising thing:
//   drive_letter    it begins with a letter and ":" ("C:\x", "C:/x"): no drive here, so "C:" is
//                   a folder or part of the file's name;
//   backslash       it holds a "\" ("src\x.c", from a bundle made on Windows): one file whose
//                   name holds a backslash, not a file in a folder;
//   leading_blank   it begins with a blank, a space or a tab ("### README.md", a Markdown habit);
//   trailing_blank  it ends with one;
//   inner_blank     one stands beside a "/" ("docs /a", "a/ b"): a folder or the file's own name
//                   begins or ends with it.
// Such a member is written as named, with a warning beside it. A name is judged as bytes: a blank
// is a space or a tab, a drive letter an ASCII letter.
enum class NameOddity { none, drive_letter, backslash, leading_blank, trailing_blank, inner_blank };

NameOddity check_name_oddity(std::string_view name);

// The warning for "unbundle: NAME: WARNING"; nullptr for NameOddity::none.
const char* describe_name_oddity(NameOddity oddity);

// Decodes the character at s[i] (i < s.size()): returns its length, 1 for an ASCII byte and 2 to
// 4 for a well-formed UTF-8 sequence, with its code point in `code`; 0 for any other byte (a
// stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut off by the end).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& code);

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
