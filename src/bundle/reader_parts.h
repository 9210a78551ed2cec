// What the three parts of the reader share: the plain road and the input block (reader.cpp), the
// quoted road built on it (quoted_reader.cpp), and the line-at-a-time reads (line_reader.cpp).
// Internal to src/bundle/: not part of the format's interface. In a namespace of its own, so that
// names as short as fill and emit, no longer private to one file, meet nothing else in the program.
#pragma once

#include "bundle/bundle.h"
#include "bundle/bytes.h"

namespace reader_parts {

// Makes at least one unread byte available; false once the bundle has ended.
bool fill(BundleReader& r);

// Moves to the LF that ends the current line; false if the bundle ends first.
bool skip_to_lf(BundleReader& r);

// Where body bytes go, and the line end each line gets there.
struct BodySink {
    ByteSink sink;
    LineEnd line_end;
};

inline void emit_as_is(ByteSink sink, const unsigned char* from, const unsigned char* to)
{
    if (to > from)
        sink.write(sink.context, from, static_cast<std::size_t>(to - from));
}

// Hands on a run of body bytes in which every LF ends a line.
// The run with each LF written as CR LF.
void emit_with_crlf(const BodySink& out, const unsigned char* from, const unsigned char* to);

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
void emit_line_end(const BodySink& out);

// True when the raw bytes at p show a data line without doubt: something other than "#"
// within its first three bytes, and no CR or block end before that.
inline bool plainly_data(const unsigned char* p, const unsigned char* limit)
{
    for (int i = 0; i < 3; ++i, ++p) {
        if (p == limit || *p == CR)
            return false;
        if (*p != '#')
            return true;
    }
    return false;
}

enum class LineStart { data, marker, none };

// At the start of a line, tells a data line (r.pos then inside it, any leading '#' characters
// already given to the sink) from a marker line (then read whole into `line`), or finds that the
// bundle has ended. `run` is where the data not yet given to the sink begins.
LineStart start_line(BundleReader& r, LineBuffer& line, const BodySink& out, const unsigned char*& run);

enum class Next { more, line_start, ended };

// Steps over what stopped a run of data at r.pos: the block's end, a CR or a zero byte.
// `at_line_start` tells whether r.pos is the first byte of a line.
Next pass_special(BundleReader& r, const BodySink& out, const unsigned char*& run, bool at_line_start);

}  // namespace reader_parts
