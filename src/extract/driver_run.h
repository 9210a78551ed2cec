#pragma once
// The driver's own: what its two roads share, the plain one (extract.cpp) and --markdown's
// (markdown_driver.cpp). A member is judged, finished and told of, and a bundle ended, in one
// place for both, so that --markdown cannot drift from the plain road in what it takes, under
// which name, and what it reports. Nothing outside the driver includes this header.

#include "bundle/bundle.h"
#include "extract/member_host.h"

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

// Referred to, not included: extract.cpp implements extract.h and includes this header, and two
// parts never include each other.
struct ExtractOptions;

namespace driver {

// One thing to tell, in bundle order: a member's outcome, or a message.
struct Report {
    bool member;
    std::string name;    // the member's name; for a message, what it is about
    std::string reason;  // a message's words
    bool fails;          // a message that fails the run
    bool complete;       // the member's body ended at a marker line
    bool known;          // the member's outcome is in `error`
    int error;
};

// One bundle's run, from its first line to its end.
struct Run {
    const MemberHost& host;
    const ExtractOptions& options;
    std::string_view input_name;
    BundleReader reader;
    LineBuffer line;
    std::array<char, LINE_BUFFER_SIZE> name;  // the member being written, apart from `line`
    bool quoted;                 // the preamble declares quoting: body lines are unquoted
    bool failed;
    bool stopped;                // the host asked to stop
    std::deque<Report> waiting;  // what waits to be told, oldest first
    std::size_t unknown;         // members among them whose outcomes the host has yet to tell
    std::size_t waiting_bytes;   // what `waiting` holds, counted by report_size
    ByteSource input;            // what the reader reads through read_telling_first
};

// What becomes of the member whose header line is in run.line.
struct Judgement {
    bool taken;             // false: left out, without a word
    std::string_view name;  // the name it is written, listed and reported under
    const char* refusal;    // why no member file can be made of it, or nullptr
};

// How the input ended without its end line: before any header line (then it is no bundle at
// all); inside a member's body, where text meant to follow the bundle may have gone into its last
// member; or, with --markdown, after a member's block was closed.
enum class EarlyEnd { before_a_header, inside_a_member, after_a_member };

// Reports a problem, once everything before it has been told: the run then fails.
void warn(Run& run, std::string_view what, std::string_view reason);

// Judges the member whose header line is in run.line, the same for every host: whether it is
// taken, under which name, and why it must be refused if it is.
Judgement judge_member(const Run& run);

// After the member's body: puts it at its name, and tells of it once all before it is told.
// `complete` is false when the end of the bundle, not a marker line, ended the body.
void finish_member(Run& run, std::string_view name, bool complete);

// Reports the input that ended without its end line, once all before it is told. Returns the
// bundle's exit status: 2 when there was no header line at all, else 4.
int report_early_end(Run& run, EarlyEnd how);

// After the end line (or a host that asked to stop): tells what waits, and of header lines that
// follow the end line in a file, unread, such as a second bundle pasted into the same reply.
// Returns the bundle's exit status.
int end_at_end_line(Run& run);

// The whole bundle under --markdown, from its first line (markdown_driver.cpp). Returns the
// bundle's exit status, as extract_bundle.
int extract_markdown(Run& run);

}  // namespace driver
