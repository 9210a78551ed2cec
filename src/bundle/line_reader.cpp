// A line looked at before its bytes go on, and what follows an end line: neither is on the road
// bodies stream through, so both go a line at a time.
#include "bundle/bundle.h"

#include "bundle/bytes.h"
#include "bundle/reader_parts.h"

#include <cstddef>

using namespace reader_parts;

namespace {

// Ends the text read into `line` at `length`.
LineHead end_line_head(LineBuffer& line, std::size_t length, LineHead head)
{
    line.text[length] = '\0';
    line.length = length;
    line.cut = head == LineHead::longer;
    return head;
}

}  // namespace

LineHead read_line_head(BundleReader& r, LineBuffer& line, std::size_t indent)
{
    // As in read_bundle_line, a line exists once a byte other than CR has been taken.
    while (fill(r) && *r.pos == CR)
        ++r.pos;
    if (r.pos == r.limit)
        return LineHead::none;
    std::size_t length = 0;
    for (; fill(r) && *r.pos != LF && *r.pos != 0; ++r.pos) {
        const unsigned char byte = *r.pos;
        if (byte == CR)
            continue;
        if (byte == ' ' && length == 0 && indent > 0) {
            --indent;  // only spaces before the text are the block's indentation
            continue;
        }
        if (length == LINE_BUFFER_SIZE - 1)
            return end_line_head(line, length, LineHead::longer);
        line.text[length++] = static_cast<char>(byte);
    }
    if (r.pos != r.limit && *r.pos == 0)
        (void)skip_to_lf(r);  // the bytes after a zero byte are dropped; false: the bundle ended there
    if (r.pos != r.limit)
        ++r.pos;  // the LF
    return end_line_head(line, length, LineHead::whole);
}

void copy_line_rest(BundleReader& r, ByteSink* sink)
{
    bool text_done = false;
    while (fill(r)) {
        const unsigned char* lf = find_byte(r.pos, r.limit, LF);
        const unsigned char* run = r.pos;
        for (; !text_done && r.pos < lf; ++r.pos) {
            if (*r.pos != CR && *r.pos != 0)
                continue;
            if (sink && r.pos > run)
                sink->write(sink->context, run, static_cast<std::size_t>(r.pos - run));
            run = r.pos + 1;
            text_done = *r.pos == 0;
        }
        if (sink && !text_done && r.pos > run)
            sink->write(sink->context, run, static_cast<std::size_t>(r.pos - run));
        r.pos = lf;
        if (lf != r.limit) {
            ++r.pos;
            return;
        }
    }
}

std::size_t count_header_lines_left(BundleReader& r)
{
    std::size_t headers = 0;
    while (fill(r)) {
        // Enough of the line's text to classify it: an end line's marker, less its CRs.
        char head[END_MARKER.size()];
        std::size_t length = 0;
        while (length < sizeof head && fill(r) && *r.pos != LF && *r.pos != 0) {
            if (*r.pos != CR)
                head[length++] = static_cast<char>(*r.pos);
            ++r.pos;
        }
        if (classify_line({head, length}) == LineKind::header)
            ++headers;
        if (!skip_to_lf(r))
            break;
        ++r.pos;
    }
    return headers;
}
