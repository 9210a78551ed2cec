#include "model.h"

#include "bundle/bundle.h"

namespace {

std::vector<std::string> lines_of(std::string_view input)
{
    std::string bytes(input.substr(0, input.find('\x1a')));
    std::erase(bytes, '\r');
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t lf = bytes.find('\n', start);
        std::string line = bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        lines.push_back(line.substr(0, line.find('\0')));
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

Refusal refusal_of(const std::string& header)
{
    if (header.size() > LINE_BUFFER_SIZE - 1)
        return Refusal::too_long;
    std::string name = header.substr(3);
    if (name.empty())
        return Refusal::empty;
    if (name[0] == '/')
        return Refusal::absolute;
    std::vector<std::string> components{""};
    for (char c : name) {
        if (c == '/')
            components.emplace_back();
        else
            components.back() += c;
    }
    for (const std::string& component : components) {
        if (component == "..")
            return Refusal::parent_component;
    }
    if (components.back().empty() || components.back() == ".")
        return Refusal::directory;
    return Refusal::none;
}

bool is_marker(const std::string& line)
{
    return line.starts_with("###");
}

}  // namespace

ModelResult model_bundle(std::string_view input)
{
    ModelResult result;
    std::vector<std::string> lines = lines_of(input);
    std::size_t i = 0;
    while (i < lines.size() && !is_marker(lines[i]))
        ++i;
    while (i < lines.size()) {
        const std::string& header = lines[i++];
        if (header.starts_with("###EOF")) {
            result.ended_at_end_line = true;
            break;
        }
        ModelMember member{header.substr(3), "", refusal_of(header)};
        while (i < lines.size() && !is_marker(lines[i]))
            member.body += lines[i++] + "\n";
        result.members.push_back(member);
    }
    result.read_to_the_end = !result.ended_at_end_line && input.find('\x1a') == std::string_view::npos;
    return result;
}
