// The review host (-d): the driver's members are compared with what stands at their names, and
// nothing is written. Each member the driver would put in place is told as a diff in git's form on
// standard output (so that `git apply` or `patch -p1` in the folder makes the change unpacking
// would make), or, in the short form (-d -t), as one line:
//
//   STATE<tab>+ADDED<tab>-REMOVED<tab>NAME        (-v: STATE<tab>+ADDED<tab>-REMOVED<tab>BYTES<tab>NAME)
//
// STATE is new, changed or unchanged; or kept (-k, or a cut-short member over a file), failed or
// refused, and then the line ends in a tab and the reason, which standard error tells as well.
// ADDED and REMOVED are lines, "?" where the texts were too large to compare, "-" where nothing
// would be written; BYTES is what unpacking would write ("-" for a refused member); NAME is
// escaped as -t shows it. What stands at a name is looked at as extraction would meet it and never
// followed: a symbolic link at the name is shown as deleted and replaced, its target never read.
#pragma once

#include "extract/line_diff.h"
#include "extract/member_host.h"
#include "platform/output.h"

#include <cstdint>
#include <string>

struct MemberRoot;

// One member's short line (-d -t) as data. `added` and `removed` as the line has them: "+N" and
// "-N", "?" or "-"; `size` none (`sized` false) for a refused member; `name` escaped; `reason`
// empty but for a member kept, failed or refused.
struct ReviewLine {
    std::string_view state;
    std::string_view added;
    std::string_view removed;
    bool sized;
    std::uint64_t size;
    std::string_view name;
    std::string_view reason;
};

// Where a review's short lines and messages go instead of the output and standard error (the
// library's compare).
struct ReviewHook {
    void* context;
    void (*line)(void* context, const ReviewLine& line);
    void (*say)(void* context, std::string_view what, std::string_view reason);
};

struct Review {
    Output* out;
    const MemberRoot* root;
    DiffColors colors;
    bool short_form;  // -t: one line per member
    bool verbose;     // with the short form, the bytes too
    bool changes;     // raised once a member would change what stands at its name
    const ReviewHook* hook;  // nullptr: the command's output and standard error

    // The member in progress, from open to close, and the line its announce tells (no state: none).
    std::string name;
    std::string contents;  // at most DIFF_HOLD_LIMIT bytes of it
    std::uint64_t size;
    std::string state;
    std::string added;
    std::string removed;
    std::string pending_state;  // kept or failed: the driver's report of it is on its way
    bool announced;             // the member stands: what is said of it next is a note, not a refusal
    std::string input_name;     // the bundle being read, as the driver names it in messages
};

// A review of members beneath `root`, which must outlive it (as `hook`, if not nullptr).
Review start_review(Output& out, const MemberRoot& root, const DiffColors& colors, bool short_form, bool verbose,
                    const ReviewHook* hook = nullptr);

MemberHost review_host(Review& review);

// Tells what is left to tell of the last member: after the last bundle of the run.
void end_review(Review& review);
