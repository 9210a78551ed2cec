// Reading a bundle: lines for the driver to classify, and member bodies streamed to a sink.
//
// Bodies are the bulk of every bundle, so copy_body never looks at a body byte by byte, nor even
// line by line: it keeps the next CR and zero byte of the block cached, looks between them only
// for a '#' just after an LF (the one way a marker line can start there), and hands the sink
// whole runs of untouched lines straight out of the input block. Only marker lines and lines
// whose first bytes are unclear (a CR or a block end among them) take the slow, bytewise road.
#include "bundle/bundle.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned char LF = '\n';
constexpr unsigned char CR = '\r';
constexpr unsigned char CTRL_Z = 0x1A;

const unsigned char* find(const unsigned char* from, const unsigned char* to, unsigned char byte)
{
    const void* hit = std::memchr(from, byte, static_cast<std::size_t>(to - from));
    return hit ? static_cast<const unsigned char*>(hit) : to;
}

// Makes at least one unread byte available; false once the bundle has ended.
bool fill(BundleReader& r)
{
    if (r.pos < r.limit)
        return true;
    if (r.ended)
        return false;
    if (r.last_block) {
        r.ended = true;
        return false;
    }
    std::ptrdiff_t n = r.source.read(r.source.context, r.block, r.block_size);
    if (n <= 0) {
        r.read_error = n < 0 ? errno : 0;
        r.ended = true;
        return false;
    }
    const unsigned char* end = r.block + n;
    const unsigned char* ctrl_z = find(r.block, end, CTRL_Z);
    if (ctrl_z != end) {
        end = ctrl_z;
        r.last_block = true;
    }
    r.pos = r.block;
    r.limit = end;
    r.next_cr = find(r.pos, r.limit, CR);
    r.next_nul = find(r.pos, r.limit, 0);
    if (r.pos == r.limit) {  // the block began with Ctrl-Z
        r.ended = true;
        return false;
    }
    return true;
}

void emit(ByteSink sink, const unsigned char* from, const unsigned char* to)
{
    if (to > from)
        sink.write(sink.context, from, static_cast<std::size_t>(to - from));
}

// Reads the rest of the current line through its LF, appending its text to line.text from
// `length` on. Bytes after a zero byte or past the buffer's room are read and dropped.
void take_rest_of_line(BundleReader& r, LineBuffer& line, std::size_t length)
{
    bool text_done = false;
    bool cut = false;
    while (fill(r)) {
        const unsigned char* lf = find(r.pos, r.limit, LF);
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

// Moves to the LF that ends the current line; false if the bundle ends first.
bool skip_to_lf(BundleReader& r)
{
    while (fill(r)) {
        r.pos = find(r.pos, r.limit, LF);
        if (r.pos != r.limit)
            return true;
    }
    return false;
}

// True when the raw bytes at p show a data line without doubt: something other than "#"
// within its first three bytes, and no CR or block end before that.
bool plainly_data(const unsigned char* p, const unsigned char* limit)
{
    for (int i = 0; i < 3; ++i, ++p) {
        if (p == limit || *p == CR)
            return false;
        if (*p != '#')
            return true;
    }
    return false;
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

// The first line start in (from, to) whose first byte is '#', or `to`. `from` itself is never
// taken for a line start: it is inside, or at the first byte of, a line already known as data.
const unsigned char* next_hash_line(const unsigned char* from, const unsigned char* to)
{
    for (const unsigned char* p = from + 1; p < to; ++p) {
        p = find(p, to, '#');
        if (p != to && p[-1] == LF)
            return p;
    }
    return to;
}

}  // namespace

BundleReader make_bundle_reader(ByteSource source, std::span<unsigned char> block)
{
    BundleReader r{};
    r.source = source;
    r.block = block.data();
    r.block_size = block.size();
    r.pos = r.limit = r.next_cr = r.next_nul = block.data();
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

bool copy_body(BundleReader& r, LineBuffer& line, ByteSink sink)
{
    const unsigned char* run = r.pos;  // data from here to r.pos is not yet given to the sink
    bool at_line_start = true;
    for (;;) {
        if (at_line_start) {
            if (r.pos == r.limit) {
                emit(sink, run, r.pos);
                if (!fill(r))
                    return false;
                run = r.pos;
            }
            if (!plainly_data(r.pos, r.limit)) {
                emit(sink, run, r.pos);
                int hashes = 0;
                bool took = take_line_head(r, hashes);
                if (hashes == 3) {
                    std::memcpy(line.text, MARKER_PREFIX.data(), MARKER_PREFIX.size());
                    take_rest_of_line(r, line, MARKER_PREFIX.size());
                    return true;
                }
                if (!took)
                    return false;
                if (hashes > 0)
                    sink.write(sink.context, reinterpret_cast<const unsigned char*>("##"),
                               static_cast<std::size_t>(hashes));
                run = r.pos;
            }
            at_line_start = false;
        }

        // Inside a data line. Every line up to the next CR, zero byte or block end is data too,
        // unless it begins with '#': only such a line needs a closer look.
        if (r.next_cr < r.pos)
            r.next_cr = find(r.pos, r.limit, CR);
        if (r.next_nul < r.pos)
            r.next_nul = find(r.pos, r.limit, 0);
        const unsigned char* special = r.next_cr < r.next_nul ? r.next_cr : r.next_nul;
        const unsigned char* hash_line = next_hash_line(r.pos, special);
        if (hash_line != special) {
            r.pos = hash_line;
            at_line_start = true;
            continue;
        }
        if (special > r.pos)
            at_line_start = special[-1] == LF;
        r.pos = special;
        if (special == r.limit) {
            emit(sink, run, r.pos);
            if (!fill(r)) {
                if (!at_line_start)
                    sink.write(sink.context, &LF, 1);  // the last line had none
                return false;
            }
            run = r.pos;
        } else if (*special == CR) {
            if (at_line_start)
                continue;  // a CR among a line's first bytes: the slow look decides
            emit(sink, run, r.pos);
            run = ++r.pos;
        } else {
            // A zero byte ends the text; the rest of the line is dropped, its LF kept.
            emit(sink, run, r.pos);
            if (!skip_to_lf(r)) {
                sink.write(sink.context, &LF, 1);
                return false;
            }
            run = r.pos++;
            at_line_start = true;
        }
    }
}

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
