// The driver: skip the preamble, then for each header line hand its member to the host, until
// the end line.
//
//   state              event               action                                  next
//   skipping preamble  data line           note the quoting declaration, drop it  skipping preamble
//   skipping preamble  marker line         -                                       at marker
//   skipping preamble  end of the bundle   report: no header line, not a bundle    ended, status 2
//   at marker          end line            return the status                       ended
//   at marker          header line         judge it: leave it out                  skipping member
//                                          or refuse it                            skipping member
//                                          or start the member                     writing member
//   skipping member    data line           drop it                                 skipping member
//   skipping member    marker line         -                                       at marker
//   skipping member    end of the bundle   -                                       ended, status 4
//   writing member     data line           write its text and a line end           writing member
//   writing member     marker line         finish the member                       at marker
//   writing member     end of the bundle   finish it only where nothing stands     ended, status 4
//
// At the end line, where the input is a file, the rest of it is read for header lines, and any
// there are told of (a second bundle pasted after the first); a pipe is never read past it.
//
// With --markdown, bodies are fenced blocks (bundle/fences.h), read on a road of their own
// (markdown_driver.cpp) that shares the judging, finishing and telling above. Inside a block each
// line is read less the block's indentation, and a line that closes the block leaves it.
//
//   state                  event               action                                  next
//   outside                data line           drop it                                 outside
//   outside                fence line          -                                       in a block
//   in a block             data line           drop it                                 in a block
//   in a block             closing line        -                                       outside
//   outside or in a block  marker line         -                                       at marker, there
//   outside or in a block  end of the bundle   report: no header line, or no end line  ended, status 2 or 4
//   at marker              end line            return the status                       ended
//   at marker, outside     header line         judge it                                awaiting its block
//   awaiting its block     data line           drop it                                 awaiting its block
//   awaiting its block     marker line         if taken, refuse it: no block           at marker
//   awaiting its block     end of the bundle   if taken, refuse it: no block; report   ended, status 4
//   awaiting its block     fence line          leave it out, refuse it or start it,    in its block
//                                              as judged
//   in its block           other line          write it, or drop it                    in its block
//   in its block           closing line        finish the member                       outside
//   at marker, in a block  header line         judge it: leave it out, refuse it or    in the block's member
//                                              start it
//   in the block's member  data line           write it, or drop it                    in the block's member
//   in the block's member  marker line         finish the member                       at marker, in the block
//   in the block's member  closing line        finish the member                       outside
//   in its block, or the   end of the bundle   finish it only where nothing stands     ended, status 4
//     block's member
//
// So a member's own block may hold lines that begin with "###" (a Markdown file's headings),
// while a bundle wrapped whole in one block reads as it does without --markdown.
//
// A header line is judged in one place (judge_member), the same for every host, so that a
// listing, an extraction and -O take the same members under the same names. A member left out
// (a pattern does not select it, --exclude or --strip-components leaves it out) is dropped
// without a word. A member that is refused or fails is reported, its body read and dropped, and
// the run goes on. Every report comes in bundle order, also where a host writes members on other
// threads and tells their outcomes later: a report waits behind the members before it whose
// outcomes are not known. A member that the end of the bundle cuts short may be incomplete: it
// never replaces anything, and is reported even under --skip-old-files.
// A member whose contents the file at its name already holds leaves that file as it is
// (MEMBER_UNCHANGED): that is no failure, and no keeping either, under -k as without it.
// A member put in place under a name that may surprise (a blank at its start, a backslash) is
// noted, without failing the run.
#include "extract/extract.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/names.h"
#include "extract/driver_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace driver {
namespace {

// What a report that waits costs, counted against MAX_PENDING_NAME_BYTES: messages behind a member
// whose outcome is not known count as much as names do, so that neither grows without bound.
std::size_t report_size(const Report& report)
{
    return sizeof report + report.name.size() + report.reason.size() + report.member_name.size();
}

void tell_waiting(Run& run, std::size_t unknown_left, std::size_t bytes_left);

void say(Run& run, std::string_view what, std::string_view reason, bool fails)
{
    run.host.warn(run.host.context, what, reason);
    run.failed = run.failed || fails;
}

void tell_fate(const Run& run, std::string_view name, MemberFate fate, std::string_view reason)
{
    if (run.host.fate)
        run.host.fate(run.host.context, name, fate, reason);
}

void say_report(Run& run, const Report& report)
{
    say(run, report.name, report.reason, report.fails);
    if (report.has_fate)
        tell_fate(run, report.member_name, report.fate, report.reason);
}

// Tells the user of a problem (`fails`) or of something worth knowing that fails nothing, once
// everything before it has been told.
void tell(Run& run, std::string_view what, std::string_view reason, bool fails)
{
    if (run.waiting.empty()) {
        say(run, what, reason, fails);
        return;
    }
    run.waiting.push_back(Report{false, std::string(what), std::string(reason), fails, false, true, 0, false, {}, {}});
    run.waiting_bytes += report_size(run.waiting.back());
    // Too much waits: the reader waits for the members before it, and tells what it can.
    if (run.waiting_bytes > MAX_PENDING_NAME_BYTES)
        tell_waiting(run, MAX_PENDING_MEMBERS, MAX_PENDING_NAME_BYTES / 2);
}

// Tells of a member that stands at its name: written (0, CASE_MET), or already there and left
// as it was (MEMBER_UNCHANGED), which -v says and -k does not count as kept.
void tell_standing(Run& run, std::string_view name, bool complete, int error)
{
    const bool unchanged = error == MEMBER_UNCHANGED;
    if (!run.host.announce(run.host.context, name, unchanged))
        run.stopped = true;
    if (unchanged) {
        std::string_view note;
        if (!complete) {
            note = "the bundle ended inside this member: the file at its name already held what it carried, and "
                   "was left as it was";
            say(run, escape_name(name), note, true);
        }
        tell_fate(run, name, MemberFate::unchanged, note);
        return;
    }
    // The fate's note is the last word said of the member, if any.
    std::string_view note;
    // Two names the folder takes for one: the file holds this member now, never silently.
    if (error == CASE_MET) {
        note = run.host.error_text(error);
        say(run, escape_name(name), note, false);
    }
    if (const char* oddity = describe_name_oddity(check_name_oddity(name))) {
        note = oddity;
        say(run, escape_name(name), note, false);
    }
    if (!complete) {
        note = run.options.all_or_nothing ? "the bundle ended inside this member: not applied"
               : run.host.writes_files    ? "the bundle ended inside this member: written, but it may be incomplete"
                                          : "the bundle ended inside this member: it may be incomplete";
        say(run, escape_name(name), note, true);
    }
    tell_fate(run, name, MemberFate::written, note);
}

// Tells what became of a member whose host has answered: it stands at its name, or why not.
// `complete` is false when the end of the bundle, not a marker line, ended its body.
void tell_outcome(Run& run, std::string_view name, bool complete, int error)
{
    if (error == 0 || error == CASE_MET || error == MEMBER_UNCHANGED) {
        tell_standing(run, name, complete, error);
    } else if (error == CASE_KEPT) {
        // Told even under --skip-old-files: the name is not the one that stands there.
        std::string_view reason =
            complete ? run.host.error_text(error)
                     : "the bundle ended inside this member: kept the existing file, dropped the new contents";
        say(run, escape_name(name), reason, !complete || !run.options.skip_old);
        tell_fate(run, name, MemberFate::kept, reason);
    } else if (error == NAME_TAKEN && complete && run.options.skip_old) {
        // Asked for: what stands there stays, and that is no failure.
        tell_fate(run, name, MemberFate::kept, "kept the existing file (--skip-old-files)");
    } else if (error == NAME_TAKEN) {
        std::string_view reason =
            complete ? "kept the existing file (--keep-old-files)"
                     : "the bundle ended inside this member: kept the existing file, dropped the new contents";
        say(run, escape_name(name), reason, true);
        tell_fate(run, name, MemberFate::kept, reason);
    } else {
        say(run, escape_name(name), run.host.error_text(error), true);
        tell_fate(run, name, MemberFate::failed, run.host.error_text(error));
    }
}

// Tells what waits, in order, as far as the host knows the outcomes; waiting for outcomes while
// more than `unknown_left` of them are unknown, or what waits takes more than `bytes_left` (all of
// it with 0 and 0).
void tell_waiting(Run& run, std::size_t unknown_left, std::size_t bytes_left)
{
    while (!run.waiting.empty()) {
        Report& next = run.waiting.front();
        if (next.member && !next.known) {
            const bool wait = run.unknown > unknown_left || run.waiting_bytes > bytes_left;
            if (!run.host.collect(run.host.context, wait, next.error))
                return;
            next.known = true;
            --run.unknown;
        }
        run.waiting_bytes -= report_size(next);
        if (next.member)
            tell_outcome(run, next.name, next.complete, next.error);
        else
            say_report(run, next);
        run.waiting.pop_front();
    }
}

// Before each read of the bundle, tells what the host already knows, and before a read that would
// wait for more of the bundle, all there is to tell: a member written on another thread is shown
// (-v) once it stands at its name, not when the next member ends, however long that takes.
std::ptrdiff_t read_telling_first(void* context, unsigned char* buf, std::size_t cap)
{
    auto& run = *static_cast<Run*>(context);
    const bool would_wait = run.unknown > 0 && run.input.would_wait && run.input.would_wait(run.input.context);
    if (would_wait)
        tell_waiting(run, 0, 0);
    else
        tell_waiting(run, MAX_PENDING_MEMBERS, MAX_PENDING_NAME_BYTES);
    return run.input.read(run.input.context, buf, cap);
}

void drop(void*, const unsigned char*, std::size_t) {}

// Each reason begins as it always has, for the scripts that look for it; what follows tells what
// to do where it can.
std::string early_end_reason(EarlyEnd how, const BundleReader& reader, bool operands_may_be_names)
{
    const std::string end_marker(END_MARKER);
    std::string reason;
    switch (how) {
    case EarlyEnd::before_a_header:
        reason = "no header line (\"" + std::string(MARKER_PREFIX) + "NAME\"): not a bundle";
        if (operands_may_be_names)
            reason += NAMES_NEED_F;
        break;
    case EarlyEnd::inside_a_member:
        reason = "the bundle ended before its \"" + end_marker + "\" end line: its last member took in all that " +
                 "followed (such as a chat reply's closing words); a line \"" + end_marker +
                 "\" marks where a bundle ends";
        break;
    case EarlyEnd::after_a_member:
        reason = "the bundle ended before its \"" + end_marker + "\" end line: a line \"" + end_marker +
                 "\" marks where a bundle ends";
        break;
    }
    if (int error = reader.read_error)
        reason = std::string(std::strerror(error)) + "; " + reason;
    if (reader.utf16)
        reason += "; it is UTF-16 text: save it as UTF-8 and try again";
    return reason;
}

bool excluded(const ExtractOptions& options, std::string_view name)
{
    return std::ranges::any_of(options.excludes,
                               [name](const MemberPattern& pattern) { return pattern_matches(pattern, name); });
}

// Raises the flag of every pattern that selects `name`, not only the first: each of them found
// something, and none is to be reported as having selected nothing.
bool selected(const ExtractOptions& options, std::string_view name)
{
    if (options.patterns.empty())
        return true;
    bool any = false;
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
        if (pattern_matches(options.patterns[i], name)) {
            options.pattern_used[i] = true;
            any = true;
        }
    }
    return any;
}

// For a name too long to hold, of which only the start is known: whether --exclude surely leaves
// it out, and whether the patterns may select it (raising the flag of each that may: it is
// reported, so it did not select nothing).
bool excluded_cut(const ExtractOptions& options, std::string_view start)
{
    return std::ranges::any_of(options.excludes,
                               [start](const MemberPattern& pattern) { return pattern_excludes_cut(pattern, start); });
}

bool may_be_selected_cut(const ExtractOptions& options, std::string_view start)
{
    if (options.patterns.empty())
        return true;
    bool any = false;
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
        if (pattern_may_select_cut(options.patterns[i], start)) {
            options.pattern_used[i] = true;
            any = true;
        }
    }
    return any;
}

}  // namespace

// The steps both roads take, described in driver_run.h.

void warn(Run& run, std::string_view what, std::string_view reason)
{
    tell(run, what, reason, true);
}

void warn_member(Run& run, std::string_view name, std::string_view shown, MemberFate fate, std::string_view reason)
{
    Report report{false, std::string(shown), std::string(reason), true, false, true, 0, true, fate, std::string(name)};
    if (run.waiting.empty()) {
        say_report(run, report);
        return;
    }
    run.waiting_bytes += report_size(report);
    run.waiting.push_back(std::move(report));
    if (run.waiting_bytes > MAX_PENDING_NAME_BYTES)
        tell_waiting(run, MAX_PENDING_MEMBERS, MAX_PENDING_NAME_BYTES / 2);
}

int report_early_end(Run& run, EarlyEnd how)
{
    warn(run, run.input_name, early_end_reason(how, run.reader, run.options.operands_may_be_names));
    tell_waiting(run, 0, 0);
    return how == EarlyEnd::before_a_header ? STATUS_TROUBLE : STATUS_ENDED_EARLY;
}

Judgement judge_member(const Run& run)
{
    std::string_view whole = member_name(line_text(run.line));
    // Only the start of a name too long to hold is known: it is refused when the options may take
    // it, and left out when what is known of it is enough to leave it out.
    if (run.line.cut) {
        if (excluded_cut(run.options, whole) || !may_be_selected_cut(run.options, whole))
            return Judgement{false, whole, nullptr};
        return Judgement{true, whole, header_refusal(run.line)};
    }
    if (excluded(run.options, whole) || !selected(run.options, whole))
        return Judgement{false, whole, nullptr};
    std::optional<std::string_view> rest = strip_leading_folders(whole, run.options.strip_components);
    if (!rest)
        return Judgement{false, whole, nullptr};
    NameProblem problem = check_member_name(*rest);
    return Judgement{true, *rest, problem == NameProblem::none ? nullptr : describe_name_problem(problem)};
}

void finish_member(Run& run, std::string_view name, bool complete)
{
    bool keep = run.options.keep_old || run.options.skip_old || !complete;
    int error = run.host.close(run.host.context, keep ? Placement::keep_existing : Placement::replace);
    if (error != MEMBER_PENDING && run.waiting.empty()) {
        tell_outcome(run, name, complete, error);
        return;
    }
    const bool known = error != MEMBER_PENDING;
    run.waiting.push_back(Report{true, std::string(name), {}, false, complete, known, known ? error : 0, false, {}, {}});
    run.waiting_bytes += report_size(run.waiting.back());
    if (!known)
        ++run.unknown;
    // The host holds no more outcomes than MAX_PENDING_MEMBERS: the oldest must be told before the
    // next member, and then many, so that the host is not asked again at the next.
    if (run.unknown >= MAX_PENDING_MEMBERS || run.waiting_bytes > MAX_PENDING_NAME_BYTES)
        tell_waiting(run, MAX_PENDING_MEMBERS / 2, MAX_PENDING_NAME_BYTES / 2);
    else
        tell_waiting(run, MAX_PENDING_MEMBERS, MAX_PENDING_NAME_BYTES);
}

int end_at_end_line(Run& run)
{
    if (!run.stopped && run.input.may_read_past_end) {
        if (std::size_t left = count_header_lines_left(run.reader)) {
            const std::string end_marker(END_MARKER);
            const std::string lines = left == 1 ? "1 header line stands" : std::to_string(left) + " header lines stand";
            tell(run, run.input_name,
                 "warning: " + lines + " after the \"" + end_marker + "\" end line and " + (left == 1 ? "was" : "were") +
                     " not read (a second bundle?)",
                 false);
        }
    }
    tell_waiting(run, 0, 0);
    return run.failed || run.stopped ? STATUS_NOT_ALL_WRITTEN : STATUS_DONE;
}

// The plain road's own step; --markdown's are in markdown_driver.cpp.
namespace {

// Hands on the member whose header line is in run.line, leaving the next marker line there.
// Returns false when the bundle ended instead.
bool extract_member(Run& run)
{
    const Judgement judgement = judge_member(run);
    if (!judgement.taken)
        return copy_body(run.reader, run.line, ByteSink{drop, nullptr});
    if (judgement.refusal) {
        warn_member(run, judgement.name, show_name(judgement.name, run.line.cut), MemberFate::refused,
                    judgement.refusal);
        return copy_body(run.reader, run.line, ByteSink{drop, nullptr});
    }
    // The body's end overwrites the line buffer.
    std::memcpy(run.name.data(), judgement.name.data(), judgement.name.size());
    std::string_view name(run.name.data(), judgement.name.size());
    if (int error = run.host.open(run.host.context, name)) {
        warn_member(run, name, escape_name(name), MemberFate::failed, run.host.error_text(error));
        return copy_body(run.reader, run.line, ByteSink{drop, nullptr});
    }
    // A member left out is read the fast way either way: unquoting never makes a marker line.
    const ByteSink sink{run.host.write, run.host.context};
    bool more = run.quoted ? copy_quoted_body(run.reader, run.line, sink, run.options.line_end)
                           : copy_body(run.reader, run.line, sink, run.options.line_end);
    finish_member(run, name, more);
    return more;
}

}  // namespace
}  // namespace driver

int worse_status(int a, int b)
{
    // Weights in the order of the comment in extract.h, indexed by status.
    constexpr int WEIGHT[] = {0, 1, 4, 2, 3};
    auto weight = [&](int status) { return status >= 0 && status < 5 ? WEIGHT[status] : 5; };
    return weight(a) >= weight(b) ? a : b;
}

int extract_bundle(ByteSource input, std::string_view input_name, const ExtractOptions& options,
                   const MemberHost& host, std::span<unsigned char> block)
{
    driver::Run run{host, options, input_name, {}, {}, {}, false, false, false, {}, 0, 0, input};
    run.reader = make_bundle_reader(ByteSource{driver::read_telling_first, &run}, block);

    if (options.markdown)
        return driver::extract_markdown(run);
    for (;;) {
        if (!read_bundle_line(run.reader, run.line))
            return driver::report_early_end(run, driver::EarlyEnd::before_a_header);
        if (is_marker(classify_line(line_text(run.line))))
            break;
        run.quoted = run.quoted || declares_quoting(line_text(run.line));
    }

    while (classify_line(line_text(run.line)) == LineKind::header) {
        if (!driver::extract_member(run))
            return driver::report_early_end(run, driver::EarlyEnd::inside_a_member);
        if (run.stopped)
            break;
    }
    return driver::end_at_end_line(run);
}

std::string why_not_a_bundle(const ByteSource& input, bool operands_may_be_names, std::span<unsigned char> block)
{
    BundleReader reader = make_bundle_reader(input, block);
    auto line = std::make_unique<LineBuffer>();
    while (read_bundle_line(reader, *line)) {
        if (is_marker(classify_line(line_text(*line))))
            return "";
    }
    return driver::early_end_reason(driver::EarlyEnd::before_a_header, reader, operands_may_be_names);
}
