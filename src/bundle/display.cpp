// How a name is shown to a person: on a terminal, in a message or a listing. A name comes from the
// bundle, so what it shows must be what it is: nothing in it may move the cursor, change colours,
// or make it pass for another name.
#include "bundle/display.h"

#include "bundle/names.h"

#include <cstdint>
#include <iterator>

namespace {

struct CodeRange {
    std::uint32_t first, last;
};

// Code points that show as nothing, or change how the text around them is laid out, so that a
// name holding one can pass for a different name: general category Cf (bidirectional overrides
// and isolates, zero-width characters, the byte order mark, tags...) together with every
// Default_Ignorable_Code_Point (variation selectors, the combining grapheme joiner, the Hangul
// fillers, and the unassigned code points kept for more of the same, which a newer terminal would
// also show as nothing), merged into one table. Made by
//   scripts/invisible-ranges /usr/share/unicode
// from the Unicode data files (Debian's package unicode-data); with newer data, rerun it and
// replace the rows.
constexpr CodeRange INVISIBLE[] = {
    // Unicode 15.0.0: 25 ranges, 4206 code points.
    {0x00AD, 0x00AD},    {0x034F, 0x034F},    {0x0600, 0x0605},    {0x061C, 0x061C},
    {0x06DD, 0x06DD},    {0x070F, 0x070F},    {0x0890, 0x0891},    {0x08E2, 0x08E2},
    {0x115F, 0x1160},    {0x17B4, 0x17B5},    {0x180B, 0x180F},    {0x200B, 0x200F},
    {0x202A, 0x202E},    {0x2060, 0x206F},    {0x3164, 0x3164},    {0xFE00, 0xFE0F},
    {0xFEFF, 0xFEFF},    {0xFFA0, 0xFFA0},    {0xFFF0, 0xFFFB},    {0x110BD, 0x110BD},
    {0x110CD, 0x110CD},  {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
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
static_assert(sorted_and_apart(INVISIBLE, std::size(INVISIBLE)));

bool is_invisible(std::uint32_t code)
{
    for (const CodeRange& range : INVISIBLE) {
        if (code < range.first)
            return false;
        if (code <= range.last)
            return true;
    }
    return false;
}

// Code points a terminal would not show for what they are: the invisible ones above, the line
// and paragraph separators (a line break to some terminals, nothing to others), and the
// noncharacters U+FDD0..U+FDEF and U+xFFFE, U+xFFFF of every plane, which no name should carry.
// Other unassigned and private-use code points pass: they show as a glyph or a box, and escaping
// every code point a newer Unicode may have assigned would hide real names' letters.
bool is_deceptive(std::uint32_t code)
{
    bool separator = code == 0x2028 || code == 0x2029;
    bool noncharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu;
    return separator || noncharacter || is_invisible(code);
}

// Length of the well-formed UTF-8 sequence at s[i] for a code point of U+00A0 or above that
// a terminal prints as a character and that is not deceptive, or 0.
std::size_t printable_utf8_length(std::string_view s, std::size_t i)
{
    std::uint32_t code = 0;
    std::size_t length = decode_utf8(s, i, code);
    return length == 0 || code < 0xA0 || is_deceptive(code) ? 0 : length;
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
