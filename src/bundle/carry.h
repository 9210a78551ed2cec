// What a bundle can carry so that unbundle gives back exactly the bytes it was given.
//
// The reader (src/bundle) changes some bytes on their way through: it drops CRs, ends a line's text
// at a zero byte, ends the bundle at Ctrl-Z, takes a line that begins with "###" for a marker and
// gives every last line an LF. A file holding any of these cannot make the round trip, and a name
// holding some of them would come back as a different name, or not as a name at all. So bundle
// checks every name and every byte against these rules before it writes a single byte.
//
// The writing side of the format, beside the reader it answers to: pure logic over bytes, files
// are opened and read by bundle's own code.
#pragma once

#include "bundle/names.h"

#include <cstdint>
#include <span>
#include <string_view>

// Why `name` cannot be a member name of a bundle that unbundle reads back as the same name and
// accepts: the name rules that unbundle applies (check_member_name under `rules`, by default those
// of the system bundle runs on), then what a header line can hold. Returns the reason, beginning
// "refused: ", or nullptr when the name is fine.
const char* header_name_refusal(std::string_view name, NameRules rules = SYSTEM_NAME_RULES);

// How CR bytes are taken. Exactly: every CR is refused, so that each file comes back byte for
// byte. As line ends: a CR just before an LF is part of the line end, which the reader drops and
// unbundle writes again as the system (or its --eol) says; a CR anywhere else is still refused.
enum class CarriageReturns { refused, line_ends };

enum class ContentProblem { none, marker_line, zero_byte, carriage_return, lone_carriage_return, ctrl_z, no_final_newline };

// Why such a file cannot be carried, for "bundle: FILE:LINE: REASON".
const char* describe_content_problem(ContentProblem problem);

// The check of one file's bytes, fed in pieces of any size.
struct ContentScan {
    std::uint64_t bytes;     // bytes taken, up to the first problem
    std::uint64_t lines;     // line feeds among them
    int head;                // '#' bytes that begin the current line while it may still be a marker
                             // line; 0 at the start of a line, -1 once the line is plain data
    ContentProblem problem;  // the first problem, which stops the scan
    CarriageReturns carriage_returns;
    bool after_cr;           // the last piece ended in a CR, which only an LF may follow
};

inline ContentScan start_content_scan(CarriageReturns carriage_returns = CarriageReturns::refused)
{
    return ContentScan{0, 0, 0, ContentProblem::none, carriage_returns, false};
}

// Takes the next piece of the file. Returns false once a problem has been found; `bytes` and
// `lines` then stop at its first byte.
bool scan_content(ContentScan& scan, std::span<const unsigned char> piece);

// At the end of the file: a last line without a line feed is a problem of its own. Returns false
// when the scan has any problem.
bool finish_content_scan(ContentScan& scan);

// The line a problem stands on, counting from 1.
inline std::uint64_t problem_line(const ContentScan& scan) { return scan.lines + 1; }
