// Reading a bundle: lines for the driver to classify, and member bodies streamed to a sink.
//
// Bodies are the bulk of every bundle, so copy_body never looks at a body byte by byte, nor even
// line by line: it looks only for a CR, a zero byte, or a '#' just after an LF (the one way a
// marker line can start), and hands the sink whole runs of untouched lines straight out of the
// input block. Only marker lines and lines whose first bytes are unclear (a CR or a block end
// among them) take the slow, bytewise road. CR LF line ends cost one more search: each run is
// split at its LFs, a memchr at a time, and a CR LF given in place of each LF.
#include "bundle/bundle.h"

#include "bundle/bytes.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define UNBUNDLE_X86_VECTORS 1
#else
#define UNBUNDLE_X86_VECTORS 0
#endif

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

// Makes at least one unread byte available; false once the bundle has ended.
bool fill(BundleReader& r)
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

// Where body bytes go, and the line end each line gets there.
struct BodySink {
    ByteSink sink;
    LineEnd line_end;
};

void emit_as_is(ByteSink sink, const unsigned char* from, const unsigned char* to)
{
    if (to > from)
        sink.write(sink.context, from, static_cast<std::size_t>(to - from));
}

constexpr unsigned char CR_LF[] = {CR, LF};

// Hands on a run of body bytes in which every LF ends a line.
// The run with each LF written as CR LF.
void emit_with_crlf(const BodySink& out, const unsigned char* from, const unsigned char* to)
{
    for (const unsigned char* lf; (lf = find_byte(from, to, LF)) != to; from = lf + 1) {
        emit_as_is(out.sink, from, lf);
        out.sink.write(out.sink.context, CR_LF, sizeof CR_LF);
    }
    emit_as_is(out.sink, from, to);
}

// Kept small, so that it is inlined where runs are handed out: on the LF road, which is taken for
// every line of a CR LF bundle, it must cost no more than the sink's call itself.
inline void emit(const BodySink& out, const unsigned char* from, const unsigned char* to)
{
    if (out.line_end == LineEnd::lf)
        emit_as_is(out.sink, from, to);
    else
        emit_with_crlf(out, from, to);
}

// The line end for a last line that had none.
void emit_line_end(const BodySink& out)
{
    if (out.line_end == LineEnd::lf)
        out.sink.write(out.sink.context, &LF, 1);
    else
        out.sink.write(out.sink.context, CR_LF, sizeof CR_LF);
}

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

// Moves to the LF that ends the current line; false if the bundle ends first.
bool skip_to_lf(BundleReader& r)
{
    while (fill(r)) {
        r.pos = find_byte(r.pos, r.limit, LF);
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

// The search that bodies spend their time in: the first byte at or after p that stops a run of
// plain data lines, which is a CR, a zero byte, or a '#' that begins a line (one after an LF).
// p[-1] must be readable. One pass looks for all three at once, a vector at a time where the
// processor has vectors: searching for each separately, and again after every '#' inside a
// line, cost more than copying the bytes.
const unsigned char* find_stop_bytes(const unsigned char* p, const unsigned char* to)
{
    for (; p < to; ++p) {
        if (*p == CR || *p == 0 || (*p == '#' && p[-1] == LF))
            return p;
    }
    return to;
}

#if UNBUNDLE_X86_VECTORS
const unsigned char* find_stop_sse2(const unsigned char* p, const unsigned char* to)
{
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i zero = _mm_setzero_si128();
    for (; to - p >= 16; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(here, zero)),
                                    _mm_and_si128(_mm_cmpeq_epi8(here, hash), _mm_cmpeq_epi8(before, lf)));
        if (int mask = _mm_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_stop_bytes(p, to);
}

__attribute__((target("avx2"))) const unsigned char* find_stop_avx2(const unsigned char* p, const unsigned char* to)
{
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i hash = _mm256_set1_epi8('#');
    const __m256i zero = _mm256_setzero_si256();
    for (; to - p >= 32; p += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
        __m256i stop =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(here, zero)),
                            _mm256_and_si256(_mm256_cmpeq_epi8(here, hash), _mm256_cmpeq_epi8(before, lf)));
        if (int mask = _mm256_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_stop_sse2(p, to);
}
#endif

// The first stop in [from, to). `from` itself stops only as a CR or a zero byte: it is inside,
// or the first byte of, a line already known as data.
const unsigned char* find_stop(const unsigned char* from, const unsigned char* to)
{
    if (from == to || *from == CR || *from == 0)
        return from;
#if UNBUNDLE_X86_VECTORS
    // Static: the processor cannot change while the program runs, and this runs for every stop.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? find_stop_avx2(from + 1, to) : find_stop_sse2(from + 1, to);
#else
    return find_stop_bytes(from + 1, to);
#endif
}

enum class LineStart { data, marker, none };

// At the start of a line, tells a data line (r.pos then inside it, any leading '#' characters
// already given to the sink) from a marker line (then read whole into `line`), or finds that the
// bundle has ended.
LineStart start_line(BundleReader& r, LineBuffer& line, const BodySink& out, const unsigned char*& run)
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

enum class Next { more, line_start, ended };

// Steps over what stopped a run of data at r.pos: the block's end, a CR or a zero byte.
// `at_line_start` tells whether r.pos is the first byte of a line.
Next pass_special(BundleReader& r, const BodySink& out, const unsigned char*& run, bool at_line_start)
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

// Inside a data line: copies it, and every line after it that is plainly data, up to the start
// of a line that needs a closer look (true) or the end of the bundle (false, the last line
// given its line end).
bool copy_data(BundleReader& r, const BodySink& out, const unsigned char*& run)
{
    for (;;) {
        const unsigned char* stop = find_stop(r.pos, r.limit);
        bool at_line_start = stop > r.pos && stop[-1] == LF;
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

// The quoted road, for bundles that declare quoting: the same runs as above, but a line that
// begins with a QUOTE stops the run too, and its head ('>'s, then up to three '#') is read byte by
// byte to see whether it is a quoted line, which loses one '>'. Kept apart so that bundles without
// the declaration never pay for the extra comparison.

const unsigned char* find_quoted_stop_bytes(const unsigned char* p, const unsigned char* to)
{
    for (; p < to; ++p) {
        if (*p == CR || *p == 0 || ((*p == '#' || *p == QUOTE) && p[-1] == LF))
            return p;
    }
    return to;
}

#if UNBUNDLE_X86_VECTORS
const unsigned char* find_quoted_stop_sse2(const unsigned char* p, const unsigned char* to)
{
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i quote = _mm_set1_epi8(QUOTE);
    const __m128i zero = _mm_setzero_si128();
    for (; to - p >= 16; p += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        __m128i line_head = _mm_or_si128(_mm_cmpeq_epi8(here, hash), _mm_cmpeq_epi8(here, quote));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(here, zero)),
                                    _mm_and_si128(line_head, _mm_cmpeq_epi8(before, lf)));
        if (int mask = _mm_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_quoted_stop_bytes(p, to);
}

__attribute__((target("avx2"))) const unsigned char* find_quoted_stop_avx2(const unsigned char* p,
                                                                           const unsigned char* to)
{
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i hash = _mm256_set1_epi8('#');
    const __m256i quote = _mm256_set1_epi8(QUOTE);
    const __m256i zero = _mm256_setzero_si256();
    for (; to - p >= 32; p += 32) {
        __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1));
        __m256i line_head = _mm256_or_si256(_mm256_cmpeq_epi8(here, hash), _mm256_cmpeq_epi8(here, quote));
        __m256i stop = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(here, zero)),
                                       _mm256_and_si256(line_head, _mm256_cmpeq_epi8(before, lf)));
        if (int mask = _mm256_movemask_epi8(stop))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
    return find_quoted_stop_sse2(p, to);
}
#endif

// As find_stop, stopping also at a QUOTE that begins a line.
const unsigned char* find_quoted_stop(const unsigned char* from, const unsigned char* to)
{
    if (from == to || *from == CR || *from == 0)
        return from;
#if UNBUNDLE_X86_VECTORS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? find_quoted_stop_avx2(from + 1, to) : find_quoted_stop_sse2(from + 1, to);
#else
    return find_quoted_stop_bytes(from + 1, to);
#endif
}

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
        const unsigned char* stop = find_quoted_stop(r.pos, r.limit);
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
// A line looked at before its bytes go on, and what follows an end line: neither is on the road
// bodies stream through, so both go a line at a time.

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
