// Fenced code blocks, as a chat reply in Markdown wraps each file it shows, read for --markdown.
//
// A fence line is a line whose text, after any spaces, is a run of three or more backticks or of
// three or more tildes, then anything (the info string, such as a language's name), except that
// a backtick fence's info string holds no backtick. It opens a block, whose lines are those that
// follow it up to its closing line: after any spaces, a run of the same character at least as
// long as the opening run, then nothing but blanks (spaces and tabs). Each line of the block loses
// up to as many leading spaces as the opening fence had, before anything else looks at it. A line
// whose text (so shortened) is longer than a header line may be is never a fence line: no fence
// is that long, and so each is judged whole.
//
// The byte rules of the format come first, as everywhere: CR bytes are dropped, a zero byte ends a
// line's text, a Ctrl-Z or the input's end ends the bundle, wherever a block stands.
#pragma once

#include "bundle/bundle.h"

#include <cstddef>
#include <optional>
#include <string_view>

struct Fence {
    char mark;           // '`' or '~'
    std::size_t length;  // how many of them open the block: 3 or more
    std::size_t indent;  // the spaces before them
};

// The block that a line whose text is `text` opens, or nullopt when it is no fence line.
std::optional<Fence> opening_fence(std::string_view text);

// Whether a line of `fence`'s block whose text (less the block's indentation) is `text` closes it.
bool closes_fence(std::string_view text, const Fence& fence);

enum class BlockEnd {
    closed,  // at the line that closes the block, which is read and dropped
    marker,  // at a marker line inside the block, read into `line`
    ended,   // at the end of the bundle
};

// Copies the lines of the open block `fence`, each less its indentation, as a member's body to
// `sink` (nullptr: drops them), each ending in `line_end`, also a last line that had none. With
// `markers_end`, a marker line inside the block ends the copy too, as in a bundle wrapped whole in
// one block; without, marker lines are body lines like any other, as in a member's own block.
BlockEnd copy_block(BundleReader& reader, LineBuffer& line, const Fence& fence, bool markers_end, ByteSink* sink,
                    LineEnd line_end);
