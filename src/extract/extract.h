#pragma once

#include "bundle/bundle.h"
#include "bundle/patterns.h"
#include "extract/member_host.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// What the command line asks of every bundle of a run. Which members are taken is decided from
// the name as the bundle has it (as a plain -t lists it): the patterns and --exclude look at that
// name; --strip-components then drops leading folders, and the name rules judge what remains,
// which is the name the member is written, listed and reported under.
struct ExtractOptions {
    bool keep_old;                            // -k: a member never replaces what stands at its name
    bool skip_old;                            // --skip-old-files: as -k, and a member kept so is not reported
    std::size_t strip_components;             // --strip-components: leading folders dropped from each name
    std::span<const MemberPattern> patterns;  // the members to take (with -f); none: every member
    std::span<const MemberPattern> excludes;  // --exclude: members left out, before the patterns look
    // Beside `patterns`, one flag each, raised once that pattern selects a member, in any bundle of
    // the run: the one thing the driver writes here, so that the run can name the patterns that
    // selected nothing.
    std::span<bool> pattern_used;
    LineEnd line_end;                         // what ends each line of a member file
    // Several BUNDLE operands without -f: one that is no bundle may have been meant as a member's
    // name, as in tar's habit, and its report says how to take members by name.
    bool operands_may_be_names;
    // --markdown: each member's body is the fenced block that follows its header line (or, in a
    // bundle wrapped whole in one block, the lines up to the next marker line or the block's end);
    // lines outside blocks are ignored.
    bool markdown;
    // --all-or-nothing: members wait beside their names until the whole run is read; one that the
    // end of the bundle cuts short is never applied, and is reported so.
    bool all_or_nothing;
};

// The exit statuses of a run. 0, 1 and 2 keep the meanings of tar's and diff's: all done;
// some members not as the bundle has them (refused, failed, kept; with -d, a change); trouble
// that stopped the work (a usage error, a BUNDLE that cannot be opened or is no bundle). The
// two above them tell a script, as rsync's codes do, what it would otherwise read from messages:
// its own selection found nothing, or the input is incomplete and may be fetched again.
enum ExitStatus : int {
    STATUS_DONE = 0,
    STATUS_NOT_ALL_WRITTEN = 1,
    STATUS_TROUBLE = 2,
    STATUS_PATTERN_UNUSED = 3,
    STATUS_ENDED_EARLY = 4,
};

// Of two exit statuses, the one the run ends with: trouble before an early end, an early end
// before a PATTERN that selected nothing, that before members not written, and any before 0.
// A number's size is not its weight, so that 2 keeps meaning trouble, as it does to diff.
int worse_status(int a, int b);

// Reads one bundle from `input` and hands its members to `host`. `input_name` names the input in
// messages, shown as it is. `block` is the input buffer, reused from bundle to bundle.
// Returns the exit status: 0 when the end line was met and every member stands at its name;
// 4 when the input ended before its end line, 2 when it holds no header line at all; 1 otherwise,
// and as soon as the host asks to stop. A member left out by the options changes none of these.
int extract_bundle(ByteSource input, std::string_view input_name, const ExtractOptions& options,
                   const MemberHost& host, std::span<unsigned char> block);

// What is said of a BUNDLE operand that is no bundle or cannot be opened, when it may have been
// meant as a member's name (ExtractOptions::operands_may_be_names).
inline constexpr std::string_view NAMES_NEED_F = " (to take members by name, give the bundle with -f: unbundle -f BUNDLE NAME...)";

// Reads `input` up to its first marker line, as extract_bundle would, before anything is written.
// Returns "" when there is one, else why `input` is no bundle, in the words extract_bundle would
// report it in.
std::string why_not_a_bundle(const ByteSource& input, bool operands_may_be_names, std::span<unsigned char> block);
