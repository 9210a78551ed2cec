// A small, strict reader of unified hunks: applies them to a text, checking every context and
// removed line against it, the way a careful `patch` would. For the diff engine's tests and its
// fuzz target: whatever the engine prints must turn the old text into the new one exactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hunk_applier {

inline std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t feed = text.find('\n', at);
        std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        lines.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// "-a,b" or "+a" of a hunk header: the start and the count (1 when left out).
inline bool read_range(std::string_view field, std::size_t& start, std::size_t& count)
{
    std::size_t comma = field.find(',');
    try {
        start = std::stoul(std::string(field.substr(1, comma == std::string_view::npos ? field.npos : comma - 1)));
        count = comma == std::string_view::npos ? 1 : std::stoul(std::string(field.substr(comma + 1)));
    } catch (...) {
        return false;
    }
    return true;
}

// The text `hunks` make of `old_text`, or nullopt (with `why`) where they do not fit it.
inline std::optional<std::string> apply(std::string_view old_text, std::string_view hunks, std::string& why)
{
    const std::vector<std::string> old_lines = split(old_text);
    const std::vector<std::string> patch = split(hunks);
    std::string result;
    std::size_t next_old = 0;  // first old line not yet taken
    std::size_t result_lines = 0;
    std::size_t p = 0;
    auto fail = [&](const std::string& reason) {
        why = reason + " at patch line " + std::to_string(p + 1);
        return std::nullopt;
    };
    while (p < patch.size()) {
        const std::string& header = patch[p];
        if (header.rfind("@@ -", 0) != 0)
            return fail("no hunk header");
        std::size_t space = header.find(' ', 3);
        std::size_t end = header.find(" @@", space);
        std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
        if (space == std::string::npos || end == std::string::npos ||
            !read_range(std::string_view(header).substr(3, space - 3), old_start, old_count) ||
            !read_range(std::string_view(header).substr(space + 1, end - space - 1), new_start, new_count))
            return fail("bad hunk header");
        const std::size_t first_old = old_count == 0 ? old_start : old_start - 1;
        if (first_old < next_old || first_old > old_lines.size())
            return fail("hunk out of order");
        for (; next_old < first_old; ++next_old, ++result_lines)
            result += old_lines[next_old];
        if ((new_count == 0 ? new_start : new_start - 1) != result_lines)
            return fail("new start does not match");
        ++p;
        std::size_t seen_old = 0, seen_new = 0;
        while (p < patch.size() && (seen_old < old_count || seen_new < new_count)) {
            std::string line = patch[p];
            ++p;
            if (line.empty() || line.back() != '\n')
                return fail("patch line without its line feed");
            const char sign = line[0];
            std::string body = line.substr(1);
            if (p < patch.size() && patch[p] == "\\ No newline at end of file\n") {
                body.pop_back();
                ++p;
            }
            if (sign == ' ' || sign == '-') {
                if (next_old >= old_lines.size() || old_lines[next_old] != body)
                    return fail("line does not match");
                ++next_old;
                ++seen_old;
            }
            if (sign == ' ' || sign == '+') {
                result += body;
                ++result_lines;
                ++seen_new;
            }
            if (sign != ' ' && sign != '-' && sign != '+')
                return fail("unknown line");
        }
        if (seen_old != old_count || seen_new != new_count)
            return fail("hunk counts do not match its lines");
    }
    for (; next_old < old_lines.size(); ++next_old)
        result += old_lines[next_old];
    return result;
}

}  // namespace hunk_applier
