// Reading a bundle: lines for the driver to classify, and member bodies streamed to a sink.
//
// Bodies are the bulk of every bundle, so copy_body never looks at a body byte by byte, nor even
// line by line: it looks only for a CR, a zero byte, or a '#' just after an LF (the one way a
// marker line can start), and hands the sink whole runs of untouched lines straight out of the
// input block. Only marker lines and lines whose first bytes are unclear (a CR or a block end
// among them) take the slow, bytewise road. The CRs of CR LF lines are dropped in the block
// itself, the bytes after each moved down (drop_crs), so that such lines too reach the sink as
// whole runs. CR LF line ends out cost one more search: each run is split at its LFs, a memchr at
// a time, and a CR LF given in place of each LF.
//
// The quoted road (quoted_reader.cpp) is built on this one; the reads that go a line at a time
// (line_reader.cpp) share only the input block with it.
#include "bundle/bundle.h"

#include "bundle/bytes.h"
#include "bundle/reader_parts.h"
#include "bundle/stop_search.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <string_view>

using namespace reader_parts;

namespace {

// Reads the next piece of input into the block from `kept` on, the bytes before it staying, and
// makes the block's usable bytes all of them, up to a Ctrl-Z. False, reading no more after it,
// when the input ended or failed instead.
bool read_piece(BundleReader& r, std::size_t kept)
{
    std::ptrdiff_t n = r.source.read(r.source.context, r.block + kept, r.block_size - kept);
    if (n <= 0) {
        r.read_error = n < 0 ? errno : 0;
        r.last_block = true;
        return false;
    }
    const unsigned char* end = r.block + kept + n;
    const unsigned char* ctrl_z = find_byte(r.block + kept, end, CTRL_Z);
    if (ctrl_z != end) {
        end = ctrl_z;
        r.last_block = true;
    }
    r.pos = r.block;
    r.limit = end;
    return true;
}

// Whether the first `bytes` of the input may still grow into a byte order mark.
bool could_become_mark(std::string_view bytes)
{
    auto grows_into = [bytes](std::string_view mark) { return bytes.size() < mark.size() && mark.starts_with(bytes); };
    return grows_into(UTF8_BOM) || std::ranges::any_of(UTF16_BOMS, grows_into);
}

// The bytes read into the block so far, as text to hold against the marks.
std::string_view block_bytes(const BundleReader& r)
{
    return {reinterpret_cast<const char*>(r.block), static_cast<std::size_t>(r.limit - r.block)};
}

// The first read of the input. It goes on reading, piece after piece, while the bytes so far may
// be the start of a byte order mark, so that a mark split across reads is still seen; a UTF-8
// mark is then stepped over, a UTF-16 one noted. Only here: nothing later looks for marks.
void read_first_pieces(BundleReader& r)
{
    r.started = true;
    for (std::string_view bytes = block_bytes(r); !r.last_block && could_become_mark(bytes); bytes = block_bytes(r)) {
        if (!read_piece(r, bytes.size()))
            break;
    }
    std::string_view first = block_bytes(r);
    if (first.starts_with(UTF8_BOM))
        r.pos = r.block + UTF8_BOM.size();
    r.utf16 = std::ranges::any_of(UTF16_BOMS, [first](std::string_view mark) { return first.starts_with(mark); });
}

constexpr unsigned char CR_LF[] = {CR, LF};

// Reads the rest of the current line through its LF, appending its text to line.text from
// `length` on. Bytes after a zero byte or past the buffer's room are read and dropped.
void take_rest_of_line(BundleReader& r, LineBuffer& line, std::size_t length)
{
    bool text_done = false;
    bool cut = false;
    while (fill(r)) {
        const unsigned char* lf = find_byte(r.pos, r.limit, LF);
        for (const unsigned char* p = r.pos; p < lf && !text_done; ++p) {
            if (*p == CR)
                continue;
            if (*p == 0) {
                text_done = true;
            } else if (length < LINE_BUFFER_SIZE - 1) {
                line.text[length++] = static_cast<char>(*p);
            } else {
                cut = true;
                text_done = true;
            }
        }
        if (lf != r.limit) {
            r.pos = lf + 1;
            break;
        }
        r.pos = r.limit;
    }
    line.text[length] = '\0';
    line.length = length;
    line.cut = cut;
}

// The slow look at a line's first bytes: counts its leading "#" characters (up to three),
// dropping CRs and crossing blocks. Stops before the first other byte. Returns false if the
// bundle ended before any byte of the line was taken.
bool take_line_head(BundleReader& r, int& hashes)
{
    bool took = false;
    hashes = 0;
    while (hashes < 3 && fill(r)) {
        if (*r.pos == CR) {
            ++r.pos;
            continue;
        }
        took = true;
        if (*r.pos != '#')
            break;
        ++hashes;
        ++r.pos;
    }
    return took;
}

// CR LF lines. From the CR at `cr`, inside a line, on: drops it and every CR inside a line after
// it, moving the bytes in between down in the block, so that the sink takes the run whole rather
// than a piece a line. Stops at the next other stop, which it returns, having handed out the run
// up to it. The bytes it moves go where the run's dropped CRs were: below every byte still to be
// looked at, and below the byte before it, which says whether it begins a line.
const unsigned char* drop_crs(BundleReader& r, const BodySink& out, const unsigned char*& run, const unsigned char* cr)
{
    unsigned char* to = r.block + (cr - r.block);
    for (const unsigned char* from = cr + 1;;) {
        const unsigned char* stop = move_to_stop(from, r.limit, to);
        if (stop == r.limit || *stop != CR || stop[-1] == LF) {
            emit(out, run, to);
            run = stop;
            return stop;
        }
        from = stop + 1;
    }
}

// Inside a data line: copies it, and every line after it that is plainly data, up to the start
// of a line that needs a closer look (true) or the end of the bundle (false, the last line
// given its line end).
bool copy_data(BundleReader& r, const BodySink& out, const unsigned char*& run)
{
    for (;;) {
        const unsigned char* stop = find_stop<false>(r.pos, r.limit);
        bool at_line_start = stop > r.pos && stop[-1] == LF;
        if (stop != r.limit && *stop == CR && !at_line_start) {
            stop = drop_crs(r, out, run, stop);
            at_line_start = stop[-1] == LF;
        }
        r.pos = stop;
        if (stop != r.limit && *stop == '#') {
            if (!plainly_data(stop, r.limit))
                return true;
            continue;  // "#include" and the like: data, and the run goes on
        }
        Next next = pass_special(r, out, run, at_line_start);
        if (next != Next::more)
            return next == Next::line_start;
    }
}

}  // namespace

bool reader_parts::fill(BundleReader& r)
{
    if (r.pos < r.limit)
        return true;
    if (r.ended)
        return false;
    if (!r.started) {
        read_first_pieces(r);  // may leave nothing unread: a mark that was all of its pieces
        if (r.utf16) {
            // UTF-16 text: whatever its bytes would read as here, it is no bundle.
            r.pos = r.limit;
            r.ended = true;
            return false;
        }
    }
    if (r.pos == r.limit && !r.last_block)
        (void)read_piece(r, 0);  // false leaves nothing unread, as a Ctrl-Z first does
    if (r.pos == r.limit) {
        r.ended = true;
        return false;
    }
    return true;
}

void reader_parts::emit_with_crlf(const BodySink& out, const unsigned char* from, const unsigned char* to)
{
    for (const unsigned char* lf; (lf = find_byte(from, to, LF)) != to; from = lf + 1) {
        emit_as_is(out.sink, from, lf);
        out.sink.write(out.sink.context, CR_LF, sizeof CR_LF);
    }
    emit_as_is(out.sink, from, to);
}

void reader_parts::emit_line_end(const BodySink& out)
{
    if (out.line_end == LineEnd::lf)
        out.sink.write(out.sink.context, &LF, 1);
    else
        out.sink.write(out.sink.context, CR_LF, sizeof CR_LF);
}

bool reader_parts::skip_to_lf(BundleReader& r)
{
    while (fill(r)) {
        r.pos = find_byte(r.pos, r.limit, LF);
        if (r.pos != r.limit)
            return true;
    }
    return false;
}

LineStart reader_parts::start_line(BundleReader& r, LineBuffer& line, const BodySink& out, const unsigned char*& run)
{
    if (r.pos == r.limit) {
        emit(out, run, r.pos);
        if (!fill(r))
            return LineStart::none;
        run = r.pos;
    }
    if (plainly_data(r.pos, r.limit))
        return LineStart::data;
    emit(out, run, r.pos);
    int hashes = 0;
    bool took = take_line_head(r, hashes);
    if (hashes == 3) {
        std::memcpy(line.text, MARKER_PREFIX.data(), MARKER_PREFIX.size());
        take_rest_of_line(r, line, MARKER_PREFIX.size());
        return LineStart::marker;
    }
    if (!took)
        return LineStart::none;
    if (hashes > 0) {
        const auto* hash_bytes = reinterpret_cast<const unsigned char*>("##");
        out.sink.write(out.sink.context, hash_bytes, static_cast<std::size_t>(hashes));
    }
    run = r.pos;
    return LineStart::data;
}

Next reader_parts::pass_special(BundleReader& r, const BodySink& out, const unsigned char*& run, bool at_line_start)
{
    if (r.pos == r.limit) {
        emit(out, run, r.pos);
        if (!fill(r)) {
            if (!at_line_start)
                emit_line_end(out);  // the last line had none
            return Next::ended;
        }
        run = r.pos;
        return at_line_start ? Next::line_start : Next::more;
    }
    if (*r.pos == CR) {
        if (at_line_start)
            return Next::line_start;  // a CR among a line's first bytes: the slow look decides
        emit(out, run, r.pos);
        run = ++r.pos;
        return Next::more;
    }
    // A zero byte ends the text; the rest of the line is dropped, its LF kept.
    emit(out, run, r.pos);
    if (!skip_to_lf(r)) {
        emit_line_end(out);
        return Next::ended;
    }
    run = r.pos++;
    return Next::line_start;
}


BundleReader make_bundle_reader(const ByteSource& source, std::span<unsigned char> block)
{
    assert(block.size() >= UTF8_BOM.size() && "the block holds a byte order mark");
    BundleReader r{};
    r.source = source;
    r.block = block.data();
    r.block_size = block.size();
    r.pos = r.limit = block.data();
    return r;
}

bool read_bundle_line(BundleReader& r, LineBuffer& line)
{
    // A line exists once a byte other than CR has been taken; until then line stays untouched.
    for (;;) {
        if (!fill(r))
            return false;
        if (*r.pos != CR)
            break;
        ++r.pos;
    }
    take_rest_of_line(r, line, 0);
    return true;
}

bool copy_body(BundleReader& r, LineBuffer& line, ByteSink sink, LineEnd line_end)
{
    const BodySink out{sink, line_end};
    const unsigned char* run = r.pos;  // data from here to r.pos is not yet given to the sink
    for (;;) {
        switch (start_line(r, line, out, run)) {
        case LineStart::marker:
            return true;
        case LineStart::none:
            return false;
        case LineStart::data:
            break;
        }
        if (!copy_data(r, out, run))
            return false;
    }
}
