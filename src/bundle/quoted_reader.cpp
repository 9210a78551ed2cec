// The quoted road, for bundles that declare quoting: the same runs as on the plain road
// (reader.cpp), but a line that begins with a QUOTE stops the run too, and its head ('>'s, then
// up to three '#') is read byte by byte to see whether it is a quoted line, which loses one '>'.
// Kept apart, down to its own instance of the stop search, so that bundles without the
// declaration never pay for the extra comparison.
#include "bundle/bundle.h"

#include "bundle/bytes.h"
#include "bundle/reader_parts.h"
#include "bundle/stop_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace reader_parts;

namespace {

// Writes `count` QUOTEs, however many.
void emit_quotes(const BodySink& out, std::uint64_t count)
{
    static constexpr unsigned char quotes[] = ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>";
    constexpr std::size_t chunk = sizeof quotes - 1;
    for (; count > 0; count -= std::min<std::uint64_t>(count, chunk))
        out.sink.write(out.sink.context, quotes, static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk)));
}

// Decides a quoted line's head where it lies whole inside the block with no CR among it, as most
// heads do: a quoted line then costs no more than leaving its first byte out of the run. r.pos is
// at a QUOTE that begins a line; on true, r.pos is inside the line. False leaves all as it was.
bool decide_head_in_block(BundleReader& r, const BodySink& out, const unsigned char*& run)
{
    const unsigned char* head = r.pos;
    while (head < r.limit && *head == QUOTE)
        ++head;
    const std::size_t prefix = MARKER_PREFIX.size();
    if (static_cast<std::size_t>(r.limit - head) < prefix || find_byte(r.pos, head + prefix, CR) != head + prefix)
        return false;
    if (std::memcmp(head, MARKER_PREFIX.data(), prefix) == 0) {
        emit(out, run, r.pos);
        run = r.pos + 1;
        r.pos = head + prefix;
    } else {
        r.pos = head;
    }
    return true;
}

// The slow look at a head that begins with a QUOTE: its QUOTEs and then up to three '#', read byte
// by byte (CRs dropped, blocks crossed) and given to the sink, one QUOTE fewer when the '#'
// characters reach the number in MARKER_PREFIX.
void take_quoted_head(BundleReader& r, const BodySink& out)
{
    std::uint64_t quotes = 0;
    std::size_t hashes = 0;
    while (hashes < MARKER_PREFIX.size() && fill(r)) {
        if (*r.pos == CR) {
            ++r.pos;
            continue;
        }
        if (*r.pos == QUOTE && hashes == 0)
            ++quotes;
        else if (*r.pos == '#')
            ++hashes;
        else
            break;
        ++r.pos;
    }
    emit_quotes(out, hashes == MARKER_PREFIX.size() ? quotes - 1 : quotes);
    if (hashes > 0)
        out.sink.write(out.sink.context, reinterpret_cast<const unsigned char*>(MARKER_PREFIX.data()), hashes);
}

// At the start of a line: a marker line is read whole into `line`, as start_line does; a line
// that begins with QUOTEs has its head decided (decide_head_in_block, take_quoted_head); any other
// line is left to start_line. On LineStart::data, r.pos is inside the line.
LineStart start_quoted_line(BundleReader& r, LineBuffer& line, const BodySink& out, const unsigned char*& run)
{
    if (r.pos == r.limit) {
        emit(out, run, r.pos);
        if (!fill(r))
            return LineStart::none;
        run = r.pos;
    }
    if (*r.pos == CR) {
        // CRs are dropped before a line is looked at: they must not hide a QUOTE behind them.
        emit(out, run, r.pos);
        while (*r.pos == CR) {
            ++r.pos;
            if (!fill(r))
                return LineStart::none;
        }
        run = r.pos;
    }
    if (*r.pos != QUOTE)
        return start_line(r, line, out, run);
    if (decide_head_in_block(r, out, run))
        return LineStart::data;
    emit(out, run, r.pos);
    take_quoted_head(r, out);
    run = r.pos;
    return LineStart::data;
}

// As copy_data, on the quoted road: returns true at the start of a line that begins with '#'
// (and is not plainly data) or with a QUOTE.
bool copy_quoted_data(BundleReader& r, const BodySink& out, const unsigned char*& run)
{
    for (;;) {
        const unsigned char* stop = find_stop<true>(r.pos, r.limit);
        bool at_line_start = stop > r.pos && stop[-1] == LF;
        r.pos = stop;
        if (stop != r.limit && *stop == QUOTE)
            return true;
        if (stop != r.limit && *stop == '#') {
            if (!plainly_data(stop, r.limit))
                return true;
            continue;
        }
        Next next = pass_special(r, out, run, at_line_start);
        if (next != Next::more)
            return next == Next::line_start;
    }
}

}  // namespace

bool copy_quoted_body(BundleReader& r, LineBuffer& line, ByteSink sink, LineEnd line_end)
{
    const BodySink out{sink, line_end};
    const unsigned char* run = r.pos;
    for (;;) {
        switch (start_quoted_line(r, line, out, run)) {
        case LineStart::marker:
            return true;
        case LineStart::none:
            return false;
        case LineStart::data:
            break;
        }
        if (!copy_quoted_data(r, out, run))
            return false;
    }
}
