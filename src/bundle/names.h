// What a member name may be (how one is shown is display.h).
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
#include <cstdint>
#include <string>
#include <string_view>

enum class NameRules { posix, windows };

// The rules of the system the program is built for.
#ifdef _WIN32
inline constexpr NameRules SYSTEM_NAME_RULES = NameRules::windows;
#else
inline constexpr NameRules SYSTEM_NAME_RULES = NameRules::posix;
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

NameProblem check_member_name(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// The bytes that separate a name's components under `rules`: "/", or "/" and "\" on Windows.
std::string_view name_separators(NameRules rules);

// The first separator in `name` at or after `from`, or std::string_view::npos. Names are looked at
// for every member: this finds one "/" in one memchr, where find_first_of would call memchr for
// every byte of the name.
inline std::size_t find_separator(std::string_view name, std::size_t from, NameRules rules = SYSTEM_NAME_RULES)
{
    return rules == NameRules::posix ? name.find('/', from) : name.find_first_of("/\\", from);
}

// Where the last component of `name` begins: just after its last separator, or 0 when it has
// none. name.substr(0, start) is the folder part, with its last separator; the rest is the
// component that names the file.
std::size_t final_component_start(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// The name with each of its separators under `rules` written as "/", which every system takes
// as one: the form a bundle carries, so that a name given as "src\\a.txt" on Windows comes back
// as a file in a folder everywhere.
std::string portable_name(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// Why a name is refused, for "unbundle: NAME: REASON"; "" for NameProblem::none.
const char* describe_name_problem(NameProblem problem);

// Something about an accepted name that the format keeps as it stands but that makes a file its
// writer may not have meant. In the order checked, so that one warning tells the most surprising
// thing (the first two only under the POSIX rules, where "/" alone separates folders; the Windows
// rules take a backslash as a separator and refuse a drive):
//   drive_letter    it begins with a letter and ":" ("C:\x", "C:/x"): no drive here, so "C:" is
//                   a folder or part of the file's name;
//   backslash       it holds a "\" ("src\x.c", from a bundle made on Windows): one file whose
//                   name holds a backslash, not a file in a folder;
//   leading_blank   it begins with a blank, a space or a tab ("### README.md", a Markdown habit);
//   trailing_blank  it ends with one;
//   inner_blank     one stands beside a separator ("docs /a", "a/ b"): a folder or the file's
//                   own name begins or ends with it.
// Such a member is written as named, with a warning beside it. A name is judged as bytes: a blank
// is a space or a tab, a drive letter an ASCII letter.
enum class NameOddity { none, drive_letter, backslash, leading_blank, trailing_blank, inner_blank };

NameOddity check_name_oddity(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// The warning for "unbundle: NAME: WARNING"; nullptr for NameOddity::none.
const char* describe_name_oddity(NameOddity oddity);

// Decodes the character at s[i] (i < s.size()): returns its length, 1 for an ASCII byte and 2 to
// 4 for a well-formed UTF-8 sequence, with its code point in `code`; 0 for any other byte (a
// stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut off by the end).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& code);
