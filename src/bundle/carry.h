// What a bundle can carry so that unbundle gives back exactly the bytes it was given.
//
// The reader (src/bundle) changes some bytes on their way through: it drops CRs, ends a line's text
// at a zero byte, ends the bundle at Ctrl-Z, takes a line that begins with "###" for a marker (so
// bundle quotes such lines, or refuses them under --no-quote) and gives every last line an LF. A file holding any of these cannot make the round trip, and a name
// holding some of them would come back as a different name, or not as a name at all. So bundle
// checks every name and every byte against these rules before it writes a single byte.
//
// The writing side of the format, beside the reader it answers to: pure logic over bytes, files
// are opened and read by bundle's own code.
#pragma once

#include "bundle/bundle.h"
#include "bundle/names.h"

#include <cstdint>
#include <span>
#include <string_view>

// Why `name` cannot be a member name of a bundle that unbundle reads back as the same name and
// accepts: the name rules that unbundle applies (check_member_name under `rules`, by default those
// of the system bundle runs on), then what a header line can hold. Returns the reason, beginning
// "refused: ", or nullptr when the name is fine.
const char* header_name_refusal(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// How many bytes at the start of a path given to bundle are left out of its member name, as tar
// leaves them out: leading separators, and leading ".." components with the "." components and
// separators among them (so "/usr/doc" is stored as "usr/doc", "../../a/b" as "a/b", "./../x"
// as "x"). 0 for a path with neither, "./a" too. A path that is nothing but these ("/", "..")
// leaves an empty name: it can only be a folder, whose files are named by what lies beneath.
std::size_t dropped_prefix(std::string_view path, NameRules rules = SYSTEM_NAME_RULES);

// How CR bytes are taken. Exactly: every CR is refused, so that each file comes back byte for
// byte. As line ends: a CR just before an LF is part of the line end, which the reader drops and
// unbundle writes again as the system (or its --eol) says; a CR anywhere else is still refused.
enum class CarriageReturns { refused, line_ends };

// What becomes of a line that begins with "###", or with one or more ">" and then "###". Quoted:
// it is carried with one ">" more in front, and the bundle declares quoting (bundle.h). Refused:
// one that begins with "###" cannot be carried (--no-quote), and the others are carried as they
// stand, for readers that know nothing of quoting.
enum class MarkerLines { quoted, refused };

enum class ContentProblem { none, marker_line, zero_byte, carriage_return, lone_carriage_return, ctrl_z, no_final_newline };

// Why such a file cannot be carried, for "bundle: FILE:LINE: REASON".
const char* describe_content_problem(ContentProblem problem);

// The check of one file's bytes, fed in pieces of any size; with a sink, also the copy of them
// that the bundle holds, quoted lines given their ">".
struct ContentScan {
    std::uint64_t bytes;        // bytes taken, up to the first problem
    std::uint64_t lines;        // line feeds among them
    std::uint64_t quoted;       // lines among them that are given a ">" (MarkerLines::quoted)
    // The head of the current line while it may still turn out to be one to quote (or a marker
    // line): its ">" characters, then its '#' characters (fewer than three). A sink has not yet
    // been given these bytes: they are all known from the two counts.
    std::uint64_t head_quotes;
    int head_hashes;
    bool head_open;             // false once the current line is plain data
    bool mid_line;              // bytes were taken since the last line feed
    ContentProblem problem;     // the first problem, which stops the scan
    CarriageReturns carriage_returns;
    MarkerLines marker_lines;
    bool after_cr;              // the last piece ended in a CR, which only an LF may follow
};

inline ContentScan start_content_scan(CarriageReturns carriage_returns = CarriageReturns::refused,
                                      MarkerLines marker_lines = MarkerLines::refused)
{
    return ContentScan{0, 0, 0, 0, 0, true, false, ContentProblem::none, carriage_returns, marker_lines, false};
}

// Takes the next piece of the file. Returns false once a problem has been found; `bytes`, `lines`
// and `quoted` then stop at its first byte. With a sink (MarkerLines::quoted only), hands it the
// piece's bytes as the bundle carries them, but for the head of a line that the piece's end leaves
// undecided, which goes with the next piece or with finish_content_scan; after a problem, what the
// sink was given is to be dropped.
bool scan_content(ContentScan& scan, std::span<const unsigned char> piece, const ByteSink* sink = nullptr);

// At the end of the file: a last line without a line feed is a problem of its own. Returns false
// when the scan has any problem. A sink is given the bytes still held back, even then.
bool finish_content_scan(ContentScan& scan, const ByteSink* sink = nullptr);

// The line a problem stands on, counting from 1.
inline std::uint64_t problem_line(const ContentScan& scan) { return scan.lines + 1; }

// Looks for a line that is exactly `wanted` (which holds no LF), CR bytes dropped as the reader
// drops them, in bytes fed in pieces of any size.
struct LineSearch {
    std::string_view wanted;
    std::size_t matched;  // bytes of `wanted` matched by the current line so far
    bool spoiled;         // the current line can no longer be `wanted`
    bool found;
};

inline LineSearch start_line_search(std::string_view wanted) { return LineSearch{wanted, 0, false, false}; }
void search_lines(LineSearch& search, std::span<const unsigned char> piece);
// At the end of the bytes: a last line without a line feed counts too. Returns `found`.
bool finish_line_search(LineSearch& search);
