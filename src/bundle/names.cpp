/*
 * Checks whether a member name can be unpacked as itself, under POSIX rules (only '/' separates)
 * or Windows rules ('/' and '\\' both separate). check_member_name first runs the checks both
 * systems share: empty, absolute, network path, drive, "..", and a name ending in a directory.
 * Under Windows rules it then runs check_for_windows. describe_name_problem turns the first
 * problem found into a "refused: " message. check_name_oddity finds names that are only worth a
 * warning, and decode_utf8 is the UTF-8 decoder that the validity check relies on.
 */
#include "bundle/names.h"

#include "bundle/bytes.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_valid_utf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t code = 0;
        // A zero length means a malformed sequence, so a single bad byte fails the whole name; an
        // empty string counts as valid.
        std::size_t length = decode_utf8(s, i, code);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool is_separator(char c, NameRules rules)
{
    return name_separators(rules).find(c) != std::string_view::npos;
}

// Calls visit(component) for each component of `name` in turn, the empty ones too, until it
// returns a problem; that problem, or NameProblem::none.
template <typename Visit>
NameProblem each_component(std::string_view name, NameRules rules, Visit visit)
{
    for (std::size_t start = 0;;) {
        // When no separator is left, end is npos and substr takes the rest, so the last component
        // is visited too; "a//b/" visits "a", "", "b" and "".
        std::size_t end = find_separator(name, start, rules);
        if (NameProblem problem = visit(name.substr(start, end - start)); problem != NameProblem::none)
            return problem;
        if (end == std::string_view::npos)
            return NameProblem::none;
        start = end + 1;
    }
}

bool is_ascii_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // Only ASCII letters are folded, so bytes of a UTF-8 sequence are compared exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether Windows takes `component` for a device: the part before its first dot (or colon, as in
// "CON:"), blanks after it dropped, is a device name in any case. COM and LPT take a digit 1-9, or
// a superscript 1, 2 or 3 (which Windows counts as digits there).
bool is_device_name(std::string_view component)
{
    // Without a dot or colon, substr(0, npos) keeps the whole component; "con.txt" gives "con",
    // and "CON .log" gives "CON " and then "CON", since only spaces are trimmed here.
    std::string_view base = component.substr(0, component.find_first_of(".:"));
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    constexpr std::string_view devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::any_of(std::begin(devices), std::end(devices),
                    [&](std::string_view device) { return equal_ignoring_ascii_case(base, device); }))
        return true;
    // A bare "COM" is shorter than 4 and passes; "COM10" leaves "10", whose two bytes are not one
    // digit.
    if (base.size() < 4 || !(equal_ignoring_ascii_case(base.substr(0, 3), "COM") ||
                             equal_ignoring_ascii_case(base.substr(0, 3), "LPT")))
        return false;
    std::string_view number = base.substr(3);
    bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
    // Each superscript is a two-byte UTF-8 sequence, so the rest of the name is compared byte for
    // byte.
    bool superscript = number == "\xc2\xb9" || number == "\xc2\xb2" || number == "\xc2\xb3";
    return digit || superscript;
}

bool is_forbidden_on_windows(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || std::string_view("<>\"|?*").find(c) != std::string_view::npos;
}

// What Windows alone refuses in a name that passed the rules both systems share, in the order the
// head of names.h gives.
NameProblem check_for_windows(std::string_view name)
{
    bool device = false;
    bool dropped_end = false;
    // The visitor always returns none, so every component is seen and both flags collect over the
    // whole name; the checks below then decide the order in which problems are reported.
    each_component(name, NameRules::windows, [&](std::string_view component) {
        device = device || is_device_name(component);
        // "." stays: it names the folder it stands in, on Windows as elsewhere.
        bool dot_or_blank = !component.empty() && (component.back() == '.' || component.back() == ' ');
        dropped_end = dropped_end || (dot_or_blank && component != ".");
        return NameProblem::none;
    });
    if (device)
        return NameProblem::device_name;
    // A leading "C:" was already refused as a drive by check_member_name, so any colon left here
    // would name a stream, as in "a:b".
    if (name.find(':') != std::string_view::npos)
        return NameProblem::stream;
    if (std::any_of(name.begin(), name.end(), is_forbidden_on_windows))
        return NameProblem::forbidden_character;
    if (dropped_end)
        return NameProblem::trailing_dot_or_blank;
    return is_valid_utf8(name) ? NameProblem::none : NameProblem::not_utf8;
}

}  // namespace

std::string_view name_separators(NameRules rules)
{
    return rules == NameRules::windows ? "/\\" : "/";
}

std::size_t final_component_start(std::string_view name, NameRules rules)
{
    // Both branches give the index just past the last separator, or 0 when there is none;
    // "dir/file.txt" gives 4.
    if (rules == NameRules::posix) {
        const auto* begin = reinterpret_cast<const unsigned char*>(name.data());
        const unsigned char* end = begin + name.size();
        const unsigned char* slash = find_last_byte(begin, end, '/');
        return slash == end ? 0 : static_cast<std::size_t>(slash - begin) + 1;
    }
    std::size_t last = name.find_last_of(name_separators(rules));
    return last == std::string_view::npos ? 0 : last + 1;
}

std::string portable_name(std::string_view name, NameRules rules)
{
    std::string portable(name);
    // Under POSIX rules only '/' is a separator, so the name comes back unchanged; under Windows
    // rules "a\\b" becomes "a/b".
    std::replace_if(portable.begin(), portable.end(), [rules](char c) { return is_separator(c, rules); }, '/');
    return portable;
}

NameProblem check_member_name(std::string_view name, NameRules rules)
{
    if (name.empty())
        return NameProblem::empty;
    bool windows = rules == NameRules::windows;
    // Checked before the absolute test, since "\\\\server\\share" also begins with a separator and
    // would otherwise be reported as absolute.
    if (windows && name.size() >= 2 && is_separator(name[0], rules) && is_separator(name[1], rules))
        return NameProblem::network_or_device_path;
    if (is_separator(name.front(), rules))
        return NameProblem::absolute;
    // Any letter followed by a colon is refused, the relative form "C:x" as well as "C:\\x".
    if (windows && name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
        return NameProblem::drive;
    // ".." is checked before the final component, so "a/.." is reported as parent_component rather
    // than names_directory.
    NameProblem problem = each_component(name, rules, [](std::string_view component) {
        return component == ".." ? NameProblem::parent_component : NameProblem::none;
    });
    if (problem != NameProblem::none)
        return problem;
    std::string_view last = name.substr(final_component_start(name, rules));
    // "a/" leaves an empty last component and "a/." leaves "."; a name that is only "." lands here
    // too.
    if (last.empty() || last == ".")
        return NameProblem::names_directory;
    return windows ? check_for_windows(name) : NameProblem::none;
}

const char* describe_name_problem(NameProblem problem)
{
    switch (problem) {
    case NameProblem::none:
        // none gives an empty string, not nullptr, so callers test the problem first, as
        // header_name_refusal does.
        return "";
    case NameProblem::empty:
        return "refused: the member name is empty";
    case NameProblem::absolute:
        return "refused: an absolute name would be written outside the folder it is unpacked into";
    case NameProblem::parent_component:
        return "refused: a \"..\" component would lead outside the folder it is unpacked into";
    case NameProblem::names_directory:
        return "refused: the name ends in \"/\" or \"/.\", so it names a directory, not a file";
    case NameProblem::network_or_device_path:
        return "refused: a name that begins with two separators is a network share or a device path, "
               "outside the folder it is unpacked into";
    case NameProblem::drive:
        return "refused: a name that begins with a drive (\"C:\") would be written outside the folder it is "
               "unpacked into";
    case NameProblem::device_name:
        return "refused: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9 and LPT1-9 name devices on Windows, "
               "with any extension";
    case NameProblem::stream:
        return "refused: a \":\" would name an alternate data stream on Windows, not a file";
    case NameProblem::forbidden_character:
        return "refused: Windows allows none of < > \" | ? * and no control character in a file name";
    case NameProblem::trailing_dot_or_blank:
        return "refused: Windows drops a dot or a blank at the end of a component, so the name would become "
               "another";
    case NameProblem::not_utf8:
        return "refused: the name is not valid UTF-8, so Windows has no form of it";
    }
    return "refused";
}

NameOddity check_name_oddity(std::string_view name, NameRules rules)
{
    const bool posix = rules == NameRules::posix;
    // Under Windows rules a drive is already refused by check_member_name and a backslash is a
    // separator, so these two are only warnings under POSIX rules.
    if (posix && name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')
        return NameOddity::drive_letter;
    if (posix && name.find('\\') != std::string_view::npos)
        return NameOddity::backslash;
    if (!name.empty() && is_blank(name.front()))
        return NameOddity::leading_blank;
    if (!name.empty() && is_blank(name.back()))
        return NameOddity::trailing_blank;
    // Stops at the first separator with a blank on either side; "a /b" and "a/ b" both give
    // inner_blank. Checks run in order, so a leading blank is reported before an inner one.
    for (std::size_t at = find_separator(name, 0, rules); at != std::string_view::npos;
         at = find_separator(name, at + 1, rules)) {
        bool before = at > 0 && is_blank(name[at - 1]);
        bool after = at + 1 < name.size() && is_blank(name[at + 1]);
        if (before || after)
            return NameOddity::inner_blank;
    }
    return NameOddity::none;
}

const char* describe_name_oddity(NameOddity oddity)
{
    switch (oddity) {
    case NameOddity::none:
        // Unlike describe_name_problem, none gives nullptr here, so a caller can print the result
        // only when it is non-null.
        return nullptr;
    case NameOddity::drive_letter:
        return "warning: the name begins with a drive letter (no drive here), kept as it stands";
    case NameOddity::backslash:
        return "warning: the name holds a backslash (no folder separator here), kept as it stands";
    case NameOddity::leading_blank:
        return "warning: the name begins with a blank, kept as it stands";
    case NameOddity::trailing_blank:
        return "warning: the name ends with a blank, kept as it stands";
    case NameOddity::inner_blank:
        return "warning: a blank stands beside a \"/\" in the name, kept as it stands";
    }
    return nullptr;
}

std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& code)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // s[i] is read without a bounds check, so callers pass i below s.size(), as the loops here do.
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t value;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    // The leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would
    // pass U+10FFFF; these, and continuation bytes 0x80-0xBF used as a lead, give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string is malformed.
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // For C3 A9, value starts at 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    // shortest is indexed by length; E0 80 80 decodes to 0, which is below 0x800, so it is
    // overlong and refused.
    bool overlong = value < shortest[length];
    // Surrogate code points cannot stand alone in UTF-8, so sequences such as ED A0 80 are
    // refused.
    bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    if (overlong || surrogate || value > 0x10FFFF)
        return 0;
    code = value;
    return length;
}
