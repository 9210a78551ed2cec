#include "bundle/names.h"

#include <cstdint>
#include <iterator>

NameProblem check_member_name(std::string_view name)
{
    if (name.empty())
        return NameProblem::empty;
    if (name.front() == '/')
        return NameProblem::absolute;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string_view component = name.substr(start, slash - start);
        if (component == "..")
            return NameProblem::parent_component;
        if (slash == std::string_view::npos)
            return component.empty() || component == "." ? NameProblem::names_directory : NameProblem::none;
        start = slash + 1;
    }
}

const char* describe_name_problem(NameProblem problem)
{
    switch (problem) {
    case NameProblem::none:
        return "";
    case NameProblem::empty:
        return "refused: the member name is empty";
    case NameProblem::absolute:
        return "refused: an absolute name would be written outside the folder it is unpacked into";
    case NameProblem::parent_component:
        return "refused: a \"..\" component would lead outside the folder it is unpacked into";
    case NameProblem::names_directory:
        return "refused: the name ends in \"/\" or \"/.\", so it names a directory, not a file";
    }
    return "refused";
}

namespace {

struct CodeRange {
    std::uint32_t first, last;
};

// General category Cf (format controls: bidirectional overrides and isolates, zero-width
// characters, the byte order mark, tags...) as of Unicode 14.0.0, plus U+13439..U+1343F, which
// Unicode 15.0 added to the Egyptian hieroglyph format controls. Each changes how the text around
// it is laid out, or shows as nothing, so a name holding one can pass for a different name.
// The 14.0.0 runs come from
//   python3 -c 'import unicodedata as u; c=[x for x in range(0x110000) if u.category(chr(x))=="Cf"];
//   print(u.unidata_version, [(hex(a), hex(b)) for a, b in zip([x for x in c if x-1 not in c],
//   [x for x in c if x+1 not in c])])'
// With newer Unicode data, rerun it; an addition made here by hand goes once the data has it.
constexpr CodeRange FORMAT_CONTROLS[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// The scan below stops at the first range that starts past the code point.
constexpr bool sorted_and_apart(const CodeRange* ranges, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        if (ranges[k].first > ranges[k].last)
            return false;
        if (k > 0 && ranges[k - 1].last + 1 >= ranges[k].first)
            return false;
    }
    return true;
}
static_assert(sorted_and_apart(FORMAT_CONTROLS, std::size(FORMAT_CONTROLS)));

bool is_format_control(std::uint32_t code)
{
    for (const CodeRange& range : FORMAT_CONTROLS) {
        if (code < range.first)
            return false;
        if (code <= range.last)
            return true;
    }
    return false;
}

// Code points a terminal would not show for what they are: format controls, the line and
// paragraph separators (a line break to some terminals, nothing to others), and the
// noncharacters U+FDD0..U+FDEF and U+xFFFE, U+xFFFF of every plane, which no name should carry.
// Unassigned and private-use code points pass: they show as a glyph or a box, and escaping
// every code point a newer Unicode may have assigned would hide real names' letters.
bool is_deceptive(std::uint32_t code)
{
    bool separator = code == 0x2028 || code == 0x2029;
    bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu;
    return separator || noncharacter || is_format_control(code);
}

// Length of the well-formed UTF-8 sequence at s[i] for a code point of U+00A0 or above that
// a terminal prints as a character and that is not deceptive, or 0.
std::size_t printable_utf8_length(std::string_view s, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    std::uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + length > s.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    static constexpr std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool overlong = code < shortest[length];
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF || code < 0xA0 || is_deceptive(code))
        return 0;
    return length;
}

}  // namespace

std::string escape_name(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::size_t n = printable_utf8_length(name, i)) {
            out.append(name.substr(i, n));
            i += n;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
        }
    }
    return out;
}

std::string show_name(std::string_view name, bool cut)
{
    std::string shown = escape_name(name);
    if (cut)
        shown += "...";
    return shown;
}
