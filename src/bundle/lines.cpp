// Marker lines both ways: what a line read is and names, whether it can name a member file, and
// the header line written for a name. Side by side, so that reading, listing and writing cannot
// come to spell or judge a header line differently.
#include "bundle/bundle.h"

#include "bundle/names.h"

#include <cerrno>
#include <cstring>

LineKind classify_line(std::string_view text)
{
    if (!text.starts_with(MARKER_PREFIX))
        return LineKind::data;
    return text.starts_with(END_MARKER) ? LineKind::end : LineKind::header;
}

std::string_view member_name(std::string_view header_text)
{
    return header_text.substr(MARKER_PREFIX.size());
}

const char* header_refusal(const LineBuffer& header, NameRules rules)
{
    if (header.cut)
        return std::strerror(ENAMETOOLONG);
    NameProblem problem = check_member_name(member_name(line_text(header)), rules);
    return problem == NameProblem::none ? nullptr : describe_name_problem(problem);
}

std::string header_line(std::string_view name)
{
    std::string line;
    line.reserve(MARKER_PREFIX.size() + name.size() + 1);
    line.append(MARKER_PREFIX).append(name).push_back('\n');
    return line;
}
