// Members formatted into a bundle with bundle's own checks (bundle/carry.h): every name and every
// byte is looked at before the bundle is given out, so that what reads it back gets exactly the
// names and contents given.
#include "bundle/bundle.h"
#include "bundle/carry.h"
#include "bundle/display.h"
#include "library/sources.h"
#include "unbundle/unbundle.hpp"

#include <set>
#include <string>

namespace unbundle {
namespace {

void append(void* context, const unsigned char* bytes, std::size_t count)
{
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// Checks `text` as bundle checks a file, and appends what the bundle carries of it to `out`.
// `quoted` counts the lines given a ">"; `shown` names the text in a refusal.
Error carry(std::string_view text, const FormatOptions& options, std::string& out, std::uint64_t& quoted,
            std::string_view shown)
{
    ContentScan scan = start_content_scan(CarriageReturns::refused,
                                          options.quote ? MarkerLines::quoted : MarkerLines::refused);
    const ByteSink sink{append, &out};
    const ByteSink* to = options.quote ? &sink : nullptr;
    const std::size_t start = out.size();
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    (void)scan_content(scan, bytes, to);
    const bool fine = finish_content_scan(scan, to);
    if (!fine && !(scan.problem == ContentProblem::no_final_newline && options.add_final_newline)) {
        out.resize(start);
        return Error{REFUSED, std::string(shown) + ":" + std::to_string(problem_line(scan)) + ": " +
                                  describe_content_problem(scan.problem)};
    }
    if (!to)
        out.append(text);
    if (!text.empty() && text.back() != '\n')
        out += '\n';
    quoted += scan.quoted;
    return {};
}

}  // namespace

Error format(std::span<const Member> members, std::string& bundle, const FormatOptions& options)
{
    const ::NameRules rules = internal_rules(options.rules);
    std::uint64_t quoted = 0;
    std::string preamble;
    if (Error error = carry(options.preamble, options, preamble, quoted, "preamble"))
        return error;
    if (!options.quote) {
        LineSearch declaration = start_line_search(QUOTING_DECLARATION);
        search_lines(declaration, {reinterpret_cast<const unsigned char*>(preamble.data()), preamble.size()});
        if (finish_line_search(declaration))
            return Error{REFUSED, "preamble: refused: holds the line that declares quoting, which quote = false leaves out"};
    }
    std::string body;
    std::set<std::string_view> names;
    for (const Member& member : members) {
        if (const char* refusal = header_name_refusal(member.name, rules))
            return Error{REFUSED, escape_name(member.name) + ": " + refusal};
        if (!names.insert(member.name).second)
            return Error{REFUSED, escape_name(member.name) + ": refused: a second member of the same name"};
        body += header_line(member.name);
        if (Error error = carry(member.contents, options, body, quoted, escape_name(member.name)))
            return error;
    }
    bundle = std::move(preamble);
    if (quoted > 0) {
        bundle += QUOTING_DECLARATION;
        bundle += '\n';
    }
    bundle += body;
    bundle += END_LINE;
    return {};
}

}  // namespace unbundle
