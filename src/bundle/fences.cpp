// Fenced blocks, line by line: --markdown takes this slower road of its own, so that the plain
// road of copy_body keeps its speed and knows nothing of fences.
#include "bundle/fences.h"

namespace {

constexpr std::size_t SHORTEST_FENCE = 3;

std::size_t leading_spaces(std::string_view text)
{
    std::size_t spaces = text.find_first_not_of(' ');
    return spaces == std::string_view::npos ? text.size() : spaces;
}

// The run of `mark` that `text` begins with.
std::size_t run_of(std::string_view text, char mark)
{
    std::size_t run = text.find_first_not_of(mark);
    return run == std::string_view::npos ? text.size() : run;
}

void write_line_end(ByteSink& sink, LineEnd line_end)
{
    static constexpr unsigned char CR_LF[] = {'\r', '\n'};
    // With LF only, the copy starts one byte in and writes the single byte '\n'; with CR LF it
    // writes both bytes.
    const std::size_t skip = line_end == LineEnd::lf ? 1 : 0;
    sink.write(sink.context, CR_LF + skip, sizeof CR_LF - skip);
}

}  // namespace

std::optional<Fence> opening_fence(std::string_view text)
{
    const std::size_t indent = leading_spaces(text);
    text.remove_prefix(indent);
    // A line of nothing but spaces leaves empty text and is no fence.
    if (text.empty() || (text[0] != '`' && text[0] != '~'))
        return std::nullopt;
    const char mark = text[0];
    const std::size_t length = run_of(text, mark);
    if (length < SHORTEST_FENCE)
        return std::nullopt;
    // The search starts past the run, so "```js" opens a block but "```a`b" does not; tilde fences
    // may hold any info string.
    if (mark == '`' && text.find('`', length) != std::string_view::npos)
        return std::nullopt;
    return Fence{mark, length, indent};
}

bool closes_fence(std::string_view text, const Fence& fence)
{
    text.remove_prefix(leading_spaces(text));
    const std::size_t length = run_of(text, fence.mark);
    // A run of the other mark gives length 0, which is below every fence's length of 3 or more;
    // "````  " closes a ``` block.
    return length >= fence.length && text.find_first_not_of(" \t", length) == std::string_view::npos;
}

BlockEnd copy_block(BundleReader& reader, LineBuffer& line, const Fence& fence, bool markers_end, ByteSink* sink,
                    LineEnd line_end)
{
    for (;;) {
        const LineHead head = read_line_head(reader, line, fence.indent);
        if (head == LineHead::none)
            return BlockEnd::ended;
        // A line too long to hold in full is never judged a closing line.
        if (head == LineHead::whole && closes_fence(line_text(line), fence))
            return BlockEnd::closed;
        if (markers_end && is_marker(classify_line(line_text(line)))) {
            // The rest of an over-long marker line is skipped so that the reader stands at the
            // next line, while `line.cut` keeps the fact for the caller.
            if (head == LineHead::longer)
                copy_line_rest(reader, nullptr);  // a header line too long to hold: `line.cut` tells
            return BlockEnd::marker;
        }
        if (!sink) {
            // Without a sink the rest of the line must still be consumed, or the next read would
            // start inside it.
            if (head == LineHead::longer)
                copy_line_rest(reader, nullptr);
            continue;
        }
        if (line.length > 0)
            sink->write(sink->context, reinterpret_cast<const unsigned char*>(line.text), line.length);
        if (head == LineHead::longer)
            copy_line_rest(reader, sink);
        // Every line gets a line end, including a last line that had none before the bundle ended.
        write_line_end(*sink, line_end);
    }
}
