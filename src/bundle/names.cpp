#include "bundle/names.h"

#include "bundle/bundle.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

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
        return "refused: an absolute name would be written outside the current directory";
    case NameProblem::parent_component:
        return "refused: a \"..\" component would lead outside the current directory";
    case NameProblem::names_directory:
        return "refused: the name ends in \"/\" or \"/.\", so it names a directory, not a file";
    }
    return "refused";
}

const char* header_refusal(const LineBuffer& header)
{
    if (header.cut)
        return std::strerror(ENAMETOOLONG);
    NameProblem problem = check_member_name(member_name(line_text(header)));
    return problem == NameProblem::none ? nullptr : describe_name_problem(problem);
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] for a code point of U+00A0 or above that
// a terminal prints as a character, or 0.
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
    if (overlong || surrogate || code > 0x10FFFF || code < 0xA0)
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
