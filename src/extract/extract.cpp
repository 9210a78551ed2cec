// The driver: skip the preamble, then for each header line hand its member to the host, until
// the end line.
//
//   state              event               action                                  next
//   skipping preamble  data line           note the quoting declaration, drop it  skipping preamble
//   skipping preamble  marker line         -                                       at marker
//   skipping preamble  end of the bundle   report: no header line, not a bundle    ended, status 1
//   at marker          end line            return the status                       ended
//   at marker          header line         judge it: leave it out                  skipping member
//                                          or refuse it                            skipping member
//                                          or start the member                     writing member
//   skipping member    data line           drop it                                 skipping member
//   skipping member    marker line         -                                       at marker
//   skipping member    end of the bundle   -                                       ended, status 1
//   writing member     data line           write its text and a line end           writing member
//   writing member     marker line         finish the member                       at marker
//   writing member     end of the bundle   finish it only where nothing stands     ended, status 1
//
// A header line is judged in one place (judge_member), the same for every host, so that a
// listing, an extraction and -O take the same members under the same names. A member left out
// (a pattern does not select it, --exclude or --strip-components leaves it out) is dropped
// without a word. A member that is refused or fails is reported, its body read and dropped, and
// the run goes on. Every report comes in bundle order, also where a host writes members on other
// threads and tells their outcomes later: a report waits behind the members before it whose
// outcomes are not known. A member that the end of the bundle cuts short may be incomplete: it
// never replaces anything, and is reported even under --skip-old-files.
// A member put in place under a name that may surprise (a blank at its start, a backslash) is
// noted, without failing the run.
#include "extract/extract.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/names.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace {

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

// What a report that waits costs, counted against MAX_PENDING_NAME_BYTES: messages behind a member
// whose outcome is not known count as much as names do, so that neither grows without bound.
std::size_t report_size(const Report& report)
{
    return sizeof report + report.name.size() + report.reason.size();
}

void tell_waiting(Run& run, std::size_t unknown_left, std::size_t bytes_left);

void say(Run& run, std::string_view what, std::string_view reason, bool fails)
{
    run.host.warn(run.host.context, what, reason);
    run.failed = run.failed || fails;
}

// Tells the user of a problem (`fails`) or of something worth knowing that fails nothing, once
// everything before it has been told.
void tell(Run& run, std::string_view what, std::string_view reason, bool fails)
{
    if (run.waiting.empty()) {
        say(run, what, reason, fails);
        return;
    }
    run.waiting.push_back(Report{false, std::string(what), std::string(reason), fails, false, true, 0});
    run.waiting_bytes += report_size(run.waiting.back());
    // Too much waits: the reader waits for the members before it, and tells what it can.
    if (run.waiting_bytes > MAX_PENDING_NAME_BYTES)
        tell_waiting(run, MAX_PENDING_MEMBERS, MAX_PENDING_NAME_BYTES / 2);
}

// Reports a problem: the run then fails.
void warn(Run& run, std::string_view what, std::string_view reason)
{
    tell(run, what, reason, true);
}

// Tells what became of a member whose host has answered: it stands at its name, or why not.
// `complete` is false when the end of the bundle, not a marker line, ended its body.
void tell_outcome(Run& run, std::string_view name, bool complete, int error)
{
    if (error == 0 || error == CASE_MET) {
        if (!run.host.announce(run.host.context, name))
            run.stopped = true;
        // Two names the folder takes for one: the file holds this member now, never silently.
        if (error == CASE_MET)
            say(run, escape_name(name), run.host.error_text(error), false);
        if (const char* oddity = describe_name_oddity(check_name_oddity(name)))
            say(run, escape_name(name), oddity, false);
        if (!complete)
            say(run, escape_name(name),
                run.host.writes_files ? "the bundle ended inside this member: written, but it may be incomplete"
                                      : "the bundle ended inside this member: it may be incomplete",
                true);
    } else if (error == CASE_KEPT) {
        // Told even under --skip-old-files: the name is not the one that stands there.
        say(run, escape_name(name),
            complete ? run.host.error_text(error)
                     : "the bundle ended inside this member: kept the existing file, dropped the new contents",
            !complete || !run.options.skip_old);
    } else if (error == NAME_TAKEN && complete && run.options.skip_old) {
        // Asked for: what stands there stays, and that is no failure.
    } else if (error == NAME_TAKEN) {
        say(run, escape_name(name),
            complete ? "kept the existing file (--keep-old-files)"
                     : "the bundle ended inside this member: kept the existing file, dropped the new contents",
            true);
    } else {
        say(run, escape_name(name), run.host.error_text(error), true);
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
            say(run, next.name, next.reason, next.fails);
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

// Reports how the input ended without its end line: before any header line (then it is no
// bundle at all), or after one, where text meant to follow the bundle may have gone into its last
// member. Each report begins as it always has, for the scripts that look for it; what follows
// tells what to do where it can.
int report_early_end(Run& run, bool after_a_header)
{
    const std::string end_marker(END_MARKER);
    std::string reason;
    if (after_a_header)
        reason = "the bundle ended before its \"" + end_marker + "\" end line: its last member took in all that " +
                 "followed (such as a chat reply's closing words); a line \"" + end_marker +
                 "\" marks where a bundle ends";
    else
        reason = "no header line (\"" + std::string(MARKER_PREFIX) + "NAME\"): not a bundle";
    if (!after_a_header && run.options.operands_may_be_names)
        reason += " (to take members by name, give the bundle with -f: unbundle -f BUNDLE NAME...)";
    if (int error = run.reader.read_error)
        reason = std::string(std::strerror(error)) + "; " + reason;
    if (run.reader.utf16)
        reason += "; it is UTF-16 text: save it as UTF-8 and try again";
    warn(run, run.input_name, reason);
    tell_waiting(run, 0, 0);
    return 1;
}

// What becomes of the member whose header line is in run.line.
struct Judgement {
    bool taken;             // false: left out, without a word
    std::string_view name;  // the name it is written, listed and reported under
    const char* refusal;    // why no member file can be made of it, or nullptr
};

bool excluded(const ExtractOptions& options, std::string_view name)
{
    return std::ranges::any_of(options.excludes,
                               [name](const MemberPattern& pattern) { return pattern_excludes(pattern, name); });
}

// Raises the flag of every pattern that selects `name`, not only the first: each of them found
// something, and none is to be reported as having selected nothing.
bool selected(const ExtractOptions& options, std::string_view name)
{
    if (options.patterns.empty())
        return true;
    bool any = false;
    for (std::size_t i = 0; i < options.patterns.size(); ++i) {
        if (pattern_selects(options.patterns[i], name)) {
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

// After the member's body: puts it at its name, and tells of it once all before it is told.
// `complete` is false when the end of the bundle, not a marker line, ended the body.
void finish_member(Run& run, std::string_view name, bool complete)
{
    bool keep = run.options.keep_old || run.options.skip_old || !complete;
    int error = run.host.close(run.host.context, keep ? Placement::keep_existing : Placement::replace);
    if (error != MEMBER_PENDING && run.waiting.empty()) {
        tell_outcome(run, name, complete, error);
        return;
    }
    const bool known = error != MEMBER_PENDING;
    run.waiting.push_back(Report{true, std::string(name), {}, false, complete, known, known ? error : 0});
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

// Hands on the member whose header line is in run.line, leaving the next marker line there.
// Returns false when the bundle ended instead.
bool extract_member(Run& run)
{
    const Judgement judgement = judge_member(run);
    if (!judgement.taken)
        return copy_body(run.reader, run.line, ByteSink{drop, nullptr});
    if (judgement.refusal) {
        warn(run, show_name(judgement.name, run.line.cut), judgement.refusal);
        return copy_body(run.reader, run.line, ByteSink{drop, nullptr});
    }
    // The body's end overwrites the line buffer.
    std::memcpy(run.name.data(), judgement.name.data(), judgement.name.size());
    std::string_view name(run.name.data(), judgement.name.size());
    if (int error = run.host.open(run.host.context, name)) {
        warn(run, escape_name(name), run.host.error_text(error));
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

int extract_bundle(ByteSource input, std::string_view input_name, const ExtractOptions& options,
                   const MemberHost& host, std::span<unsigned char> block)
{
    Run run{host, options, input_name, {}, {}, {}, false, false, false, {}, 0, 0, input};
    run.reader = make_bundle_reader(ByteSource{read_telling_first, &run}, block);

    for (;;) {
        if (!read_bundle_line(run.reader, run.line))
            return report_early_end(run, false);
        if (is_marker(classify_line(line_text(run.line))))
            break;
        run.quoted = run.quoted || declares_quoting(line_text(run.line));
    }

    while (classify_line(line_text(run.line)) == LineKind::header) {
        if (!extract_member(run))
            return report_early_end(run, true);
        if (run.stopped)
            break;
    }
    tell_waiting(run, 0, 0);
    return run.failed || run.stopped ? 1 : 0;
}
