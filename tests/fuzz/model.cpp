/*
 * Builds, apart from the driver, the expected reading of a bundle: its members with their names,
 * bodies and refusals, and whether it ended at an end line. Input is cut at the first Ctrl-Z,
 * loses a leading UTF-8 mark, every CR and, on each line, whatever follows a zero byte, and is
 * then split into lines. model_bundle walks those lines plainly, taking one ">" off quoted lines
 * when the declaration stands before the first header, or hands them to model_markdown, which
 * follows fenced blocks. The name helpers judge a member's name for check.cpp's expectation:
 * refusals, oddities, real components and stripping.
 */
#include "model.h"

#include "bundle/bundle.h"

#include <algorithm>

namespace {

// The bundle's bytes: those before a Ctrl-Z, less a UTF-8 byte order mark that begins them.
std::string_view bundle_bytes(std::string_view input)
{
    // Without a Ctrl-Z, find gives npos and substr(0, npos) keeps everything.
    std::string_view bytes = input.substr(0, input.find('\x1a'));
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    return bytes;
}

std::vector<std::string> lines_of(std::string_view input)
{
    std::string bytes(bundle_bytes(input));
    // Every CR goes, not only those before an LF, so a lone CR inside a line vanishes too.
    std::erase(bytes, '\r');
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t lf = bytes.find('\n', start);
        // A last line without LF still counts, and input ending in LF gives no empty last line:
        // "a\nb" gives {"a", "b"}, "a\n" gives {"a"}.
        std::string line = bytes.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        lines.push_back(line.substr(0, line.find('\0')));
        if (lf == std::string::npos)
            break;
        start = lf + 1;
    }
    return lines;
}

}  // namespace

Refusal name_refusal(const std::string& name)
{
    if (name.empty())
        return Refusal::empty;
    if (name[0] == '/')
        return Refusal::absolute;
    // Starting with one empty component makes "x/" split into {"x", ""}; e.g. "a/../b" is refused
    // as parent_component, "a/." as directory.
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
    // A name ending in "/" or "/." names a folder: "dir/" has last component "" and is refused as
    // directory.
    if (components.back().empty() || components.back() == ".")
        return Refusal::directory;
    return Refusal::none;
}

NameOddity name_oddity(const std::string& name)
{
    auto letter = [](char c) { return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z'); };
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto holds = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    // The checks run in this order and only the first oddity is reported: "C:\x" is drive_letter,
    // not backslash.
    if (name.size() >= 2 && letter(name[0]) && name[1] == ':')
        return NameOddity::drive_letter;
    if (holds("\\"))
        return NameOddity::backslash;
    if (!name.empty() && blank(name.front()))
        return NameOddity::leading_blank;
    if (!name.empty() && blank(name.back()))
        return NameOddity::trailing_blank;
    // A blank beside a slash, as in "dir /f", means some component begins or ends with a blank.
    if (holds(" /") || holds("/ ") || holds("\t/") || holds("/\t"))
        return NameOddity::inner_blank;
    return NameOddity::none;
}

std::vector<std::string> real_components(const std::string& name)
{
    std::vector<std::string> real;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = name.find('/', start);
        std::string component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty and "." components are skipped, so "./a//b/" gives {"a", "b"}.
        if (!component.empty() && component != ".")
            real.push_back(component);
        if (slash == std::string::npos)
            return real;
        start = slash + 1;
    }
}

std::optional<std::string> strip_name(const std::string& name, std::size_t count)
{
    // With count 0 the name is kept whole, a leading "./" included.
    if (count == 0)
        return name;
    std::size_t start = 0;
    // Drops count real components and returns the rest from where the next real one starts, else
    // nullopt, which leaves the member out; "./a//b/c" with count 2 skips ".", drops "a", skips
    // "", drops "b" and returns "c"; "a/b" with count 2 gives nullopt.
    for (std::size_t dropped = 0;;) {
        // `start` begins a component: pass over those that name nothing.
        std::size_t slash = name.find('/', start);
        std::string component = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!component.empty() && component != ".") {
            if (dropped == count)
                return name.substr(start);
            ++dropped;
        }
        if (slash == std::string::npos)
            return std::nullopt;
        start = slash + 1;
    }
}

namespace {

Refusal refusal_of(const std::string& header)
{
    // A header longer than the line buffer less one byte is refused as too long before its name is
    // looked at; otherwise the name after the three "#" is judged.
    return header.size() > LINE_BUFFER_SIZE - 1 ? Refusal::too_long : name_refusal(header.substr(3));
}

bool is_marker(const std::string& line)
{
    // ###EOF lines count as markers too; callers test for the end line apart.
    return line.starts_with("###");
}

// Written out, as a person reads the declaration, rather than taken from the code under test.
const std::string DECLARATION = "In the files below, each line that begins with one or more \">\" and then \"###\" "
                                "carries one \">\" more than the file holds: take that one \">\" off to get the "
                                "file's line.";

}  // namespace

namespace {

// A fenced block as the model keeps it: the fence's character, how many, how far indented.
struct ModelFence {
    char mark;
    std::size_t length;
    std::size_t indent;
};

std::size_t spaces_before(const std::string& line)
{
    std::size_t n = 0;
    while (n < line.size() && line[n] == ' ')
        ++n;
    return n;
}

// The fence a line opens: three or more ` or ~ after any spaces, a ` fence followed by no `.
// Only lines that fit the line buffer are fences at all.
std::optional<ModelFence> opens_block(const std::string& line)
{
    if (line.size() > LINE_BUFFER_SIZE - 1)
        return std::nullopt;
    std::size_t at = spaces_before(line);
    if (at == line.size() || (line[at] != '`' && line[at] != '~'))
        return std::nullopt;
    std::size_t run = 0;
    while (at + run < line.size() && line[at + run] == line[at])
        ++run;
    // A ` fence is none if another ` follows on its line: "```js" opens, "```a`b" does not; a ~
    // fence takes any text after it.
    if (run < 3 || (line[at] == '`' && line.find('`', at + run) != std::string::npos))
        return std::nullopt;
    return ModelFence{line[at], run, at};
}

bool closes_block(const std::string& line, const ModelFence& fence)
{
    if (line.size() > LINE_BUFFER_SIZE - 1)
        return false;
    std::size_t at = spaces_before(line);
    std::size_t run = 0;
    // A closing line needs at least as many of the fence's marks and only blanks after them:
    // "````" closes a ``` block, "``` x" does not.
    while (at + run < line.size() && line[at + run] == fence.mark)
        ++run;
    if (run < fence.length)
        return false;
    for (std::size_t i = at + run; i < line.size(); ++i) {
        if (line[i] != ' ' && line[i] != '\t')
            return false;
    }
    return true;
}

// A line of a block, less up to the block's indentation.
std::string in_block(const std::string& line, const ModelFence& fence)
{
    // With a fence indented 2, "    x" becomes "  x" and " x" becomes "x".
    return line.substr(std::min(spaces_before(line), fence.indent));
}

std::size_t headers_in(const std::vector<std::string>& lines, std::size_t from)
{
    std::size_t count = 0;
    for (std::size_t i = from; i < lines.size(); ++i)
        count += is_marker(lines[i]) && !lines[i].starts_with("###EOF");
    return count;
}

ModelMember member_of(const std::string& header)
{
    // The name is the header less its three "#"; the caller fills the body.
    return ModelMember{header.substr(3), "", refusal_of(header), name_oddity(header.substr(3))};
}

// The members under --markdown, one state of the driver's rows at a time, over the whole list.
void model_markdown(const std::vector<std::string>& lines, ModelResult& result)
{
    std::optional<ModelFence> block;  // the block the line at i stands in
    std::size_t i = 0;
    for (;;) {
        // Outside a block, or in one with no member: to the next marker line.
        std::string header;
        // A marker line counts even inside a block, while fences open only outside one; a closing
        // fence ends the block the scan stands in.
        for (; i < lines.size(); ++i) {
            std::string line = block ? in_block(lines[i], *block) : lines[i];
            if (block && closes_block(line, *block)) {
                block.reset();
            } else if (is_marker(line)) {
                header = line;
                break;
            } else if (!block) {
                block = opens_block(line);
            }
        }
        // No marker line left: the members so far stand and ended_at_end_line stays false.
        if (i == lines.size())
            return;
        ++i;
        if (header.starts_with("###EOF")) {
            result.ended_at_end_line = true;
            result.headers_after_end = headers_in(lines, i);
            return;
        }
        ModelMember member = member_of(header);
        // Stays true for a member that finds no block, which is told through no_block instead.
        result.last_closed = true;
        // A header inside an open block takes the rest of that block, up to its closing fence or
        // the next marker line.
        if (block) {
            // In a block: to the next marker line or the block's end.
            for (; i < lines.size(); ++i) {
                std::string line = in_block(lines[i], *block);
                if (closes_block(line, *block)) {
                    block.reset();
                    ++i;
                    break;
                }
                if (is_marker(line))
                    break;
                member.body += line + "\n";
            }
            // Cut short only when the input ran out with the block still open.
            result.last_closed = i < lines.size() || !block;
        } else {
            // Its own block, the first to open before the next marker line; all of it.
            std::optional<ModelFence> own;
            // Lines before the member's own fence are passed over; a marker line first means the
            // member has no block.
            for (; i < lines.size() && !own && !is_marker(lines[i]); ++i)
                own = opens_block(lines[i]);
            member.no_block = !own;
            for (; own && i < lines.size(); ++i) {
                std::string line = in_block(lines[i], *own);
                if (closes_block(line, *own)) {
                    own.reset();
                    break;
                }
                member.body += line + "\n";
            }
            // Closed only if its fence closed, and then the scan steps past the closing line.
            if (!member.no_block) {
                result.last_closed = !own;
                if (!own)
                    ++i;
            }
        }
        result.members.push_back(member);
    }
}

}  // namespace

bool is_quoted_line(const std::string& line)
{
    std::size_t quotes = line.find_first_not_of('>');
    // One or more ">" then "###": ">>###x" is quoted, while "###x" and ">>" are not.
    return quotes != 0 && quotes != std::string::npos && line.compare(quotes, 3, "###") == 0;
}

ModelResult model_bundle(std::string_view input, ModelReading reading)
{
    ModelResult result;
    std::string_view bytes = input.substr(0, input.find('\x1a'));
    // Looked for before any Ctrl-Z; a UTF-16 mark leaves no members and no end line.
    result.utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    if (result.utf16)
        return result;  // UTF-16 text: not a bundle, whatever follows the mark
    std::vector<std::string> lines = lines_of(input);
    if (reading.markdown) {
        model_markdown(lines, result);
    } else {
        std::size_t i = 0;
        // Lines before the first marker are preamble; the declaration may be any of them but must
        // equal DECLARATION exactly once CRs are gone.
        for (; i < lines.size() && !is_marker(lines[i]); ++i)
            result.quoted = result.quoted || lines[i] == DECLARATION;
        // A reader that knows nothing of quoting keeps the ">" lines as they stand, the view
        // check_quoting_round_trip holds the writer to.
        const bool unquote = result.quoted && reading.knows_quoting;
        while (i < lines.size()) {
            const std::string& header = lines[i++];
            if (header.starts_with("###EOF")) {
                result.ended_at_end_line = true;
                result.headers_after_end = headers_in(lines, i);
                break;
            }
            ModelMember member = member_of(header);
            for (; i < lines.size() && !is_marker(lines[i]); ++i)
                member.body += (unquote && is_quoted_line(lines[i]) ? lines[i].substr(1) : lines[i]) + "\n";
            result.members.push_back(member);
        }
    }
    // True only with no end line and no Ctrl-Z; only then does check.cpp's expectation put the
    // injected read error before its end-of-bundle reason.
    result.read_to_the_end = !result.ended_at_end_line && input.find('\x1a') == std::string_view::npos;
    return result;
}
