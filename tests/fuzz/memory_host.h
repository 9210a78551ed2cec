// A host in memory, for the fuzz target and the model test: a MemberHost like the disk's, over a
// folder that starts empty. Standard input is a string served in pieces of varying size; member
// files and diagnostics are recorded, in the order they happen.
#pragma once

#include "bundle/bundle.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One thing the driver did through the host that a person would see.
struct HostEvent {
    enum Kind { member, diagnostic };
    Kind kind;
    std::string text;   // the member's name, or the diagnostic line with its LF
    std::string bytes;  // a member's contents as written
    int close_error;    // what close returned for it: 0, NAME_TAKEN or an error
    bool operator==(const HostEvent&) const = default;
};

struct MemoryRun {
    int status = -1;
    std::vector<HostEvent> events;
    // Uses of the seam the driver must never make: a write with no member open, an empty
    // piece, a refused name reaching open, a name announced that was not put in place. Each one
    // is a fault of the driver.
    std::vector<std::string> faults;
    bool pattern_used = false;  // the driver's flag for SELECT_PATTERN
};

// What a run's seed decides besides the piece sizes: member files that fail, so the driver's
// failure paths run too, and whether standard input ends with a read error instead of 0.
enum class Injected { none, open_fails, close_fails };
Injected injected_failure(std::uint64_t seed, std::size_t member_index);
inline constexpr int INJECTED_OPEN_ERROR = EACCES;
inline constexpr int INJECTED_CLOSE_ERROR = ENOSPC;
bool read_fails_at_end(std::uint64_t seed);
inline constexpr int INJECTED_READ_ERROR = EIO;
// Whether the run is made with -k.
bool keeps_old_files(std::uint64_t seed);
// Whether the host answers as one whose members are written on other threads: open answers 0 even
// for a member that cannot be started, close answers MEMBER_PENDING, and the outcomes come from
// collect, which, when not told to wait, now and then says they are not known yet. The members'
// effects (names taken, -k) are those of one thread; only the telling comes later.
bool defers_outcomes(std::uint64_t seed);
// The rest of the command line a seed chooses: --skip-old-files, --strip-components=N, and
// whether the run selects by SELECT_PATTERN and leaves out what EXCLUDE_PATTERN excludes. The
// patterns are plain names, so that the model can tell what they match without globs: the first
// selects what lies beneath a first folder "a" (or a file "a"), the second leaves out every member
// with a folder or file "b" anywhere in its name.
bool skips_old_files(std::uint64_t seed);
std::size_t strip_components(std::uint64_t seed);
bool selects_by_pattern(std::uint64_t seed);
bool excludes_by_pattern(std::uint64_t seed);
// Whether the run is made with --markdown, and whether standard input reads as a file, whose
// header lines after the end line are counted.
bool reads_markdown(std::uint64_t seed);
bool reads_past_end(std::uint64_t seed);
inline constexpr const char* SELECT_PATTERN = "a";
inline constexpr const char* EXCLUDE_PATTERN = "b";

// Runs extract_bundle with `input` as standard input, read in pieces whose sizes come from
// `seed`, member files given `line_end`.
MemoryRun run_in_memory(std::string_view input, std::uint64_t seed, LineEnd line_end = LineEnd::lf);
