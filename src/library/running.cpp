// Unpacking and listing through the command's own driver (extract/extract.h) and disk host: the
// library adds a host around them that keeps each member's fate and every message as data, where
// the command prints them.
#include "bundle/display.h"
#include "bundle/patterns.h"
#include "extract/disk_host.h"
#include "extract/extract.h"
#include "extract/review_host.h"
#include "library/sources.h"
#include "platform/member_files.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "unbundle/unbundle.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace unbundle {
namespace {

// The host the driver is given: the disk's (unpack) or none (list), its messages and fates kept.
struct Recording {
    // When set, every host call goes to it. When null (a listing), open and close return 0,
    // announce answers true and write only counts.
    const MemberHost* inner;  // nullptr: a listing, which writes nothing
    const RunOptions* options;
    // Messages and outcomes land here only when RunOptions has no on_message or on_member
    // callback.
    RunResult* result;
    // all_or_nothing: the members written beside their names, told once the run ends; else nullptr
    std::vector<MemberOutcome>* staged;
    // True for a review, whose warn turns messages into its own lines. False sends warnings to
    // record_message.
    bool inner_warns;  // the inner host's warn takes the messages (a review, whose lines need them)
    // `lines` and `bytes` are reset by each open and filled only in a listing. They are copied
    // into that member's outcome when its fate is written.
    std::uint64_t lines;
    std::uint64_t bytes;
};

// Counters are zeroed before forwarding, so each member's counts start fresh.
int record_open(void* context, std::string_view name)
{
    auto& recording = *static_cast<Recording*>(context);
    recording.lines = 0;
    recording.bytes = 0;
    return recording.inner ? recording.inner->open(recording.inner->context, name) : 0;
}

void record_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& recording = *static_cast<Recording*>(context);
    if (recording.inner) {
        recording.inner->write(recording.inner->context, bytes, count);
        return;
    }
    recording.bytes += count;
    recording.lines += static_cast<std::uint64_t>(std::count(bytes, bytes + count, '\n'));
}

int record_close(void* context, Placement placement)
{
    auto& recording = *static_cast<Recording*>(context);
    return recording.inner ? recording.inner->close(recording.inner->context, placement) : 0;
}

// recording_host installs this only when inner and its collect both exist, so `inner` is never
// null here.
bool record_collect(void* context, bool wait, int& error)
{
    const MemberHost& inner = *static_cast<Recording*>(context)->inner;
    return inner.collect(inner.context, wait, error);
}

bool record_announce(void* context, std::string_view name, bool unchanged)
{
    auto& recording = *static_cast<Recording*>(context);
    return recording.inner ? recording.inner->announce(recording.inner->context, name, unchanged) : true;
}

// Error text for a listing, which has no inner host to supply its own.
const char* listing_error_text(int error)
{
    return std::strerror(error);
}

// A message goes to on_message when one is set and is then not kept in result.messages.
void record_message(void* context, std::string_view what, std::string_view reason)
{
    auto& recording = *static_cast<Recording*>(context);
    Message message{std::string(what), std::string(reason)};
    if (recording.options->on_message)
        recording.options->on_message(message);
    else
        recording.result->messages.push_back(std::move(message));
}

void record_warn(void* context, std::string_view what, std::string_view reason)
{
    auto& recording = *static_cast<Recording*>(context);
    if (recording.inner_warns)
        recording.inner->warn(recording.inner->context, what, reason);
    else
        record_message(context, what, reason);
}

// `written` and any value the switch does not name come out as Fate::written.
Fate public_fate(MemberFate fate)
{
    switch (fate) {
    case MemberFate::kept:
        return Fate::kept;
    case MemberFate::refused:
        return Fate::refused;
    case MemberFate::failed:
        return Fate::failed;
    case MemberFate::unchanged:
        return Fate::unchanged;
    case MemberFate::written:
        break;
    }
    return Fate::written;
}

// The on_member callback, when set, takes the outcome instead of result.members.
void tell_outcome(Recording& recording, MemberOutcome outcome)
{
    if (recording.options->on_member)
        recording.options->on_member(outcome);
    else
        recording.result->members.push_back(std::move(outcome));
}

// Only a listing's written members carry line and byte counts. Under all-or-nothing, only written
// members are held back in `staged`, and every other fate is told at once.
void record_fate(void* context, std::string_view name, MemberFate fate, std::string_view reason)
{
    auto& recording = *static_cast<Recording*>(context);
    MemberOutcome outcome{std::string(name), public_fate(fate), std::string(reason), 0, 0};
    if (!recording.inner && fate == MemberFate::written) {
        outcome.lines = recording.lines;
        outcome.bytes = recording.bytes;
    }
    // A staged member's fate is decided when the run ends (end_staging).
    if (recording.staged && fate == MemberFate::written)
        recording.staged->push_back(std::move(outcome));
    else
        tell_outcome(recording, std::move(outcome));
}

// writes_files is true only when inner writes files. collect is null unless inner has one, and
// error_text falls back to strerror for a listing.
MemberHost recording_host(Recording& recording)
{
    MemberHost host{&recording,      recording.inner && recording.inner->writes_files,
                    record_open,     record_write,
                    record_close,    recording.inner && recording.inner->collect ? record_collect : nullptr,
                    record_announce, recording.inner ? recording.inner->error_text : listing_error_text,
                    record_warn,     record_fate};
    return host;
}

// What a run's driver works for, behind the recording: the disk (unpack), nothing (list) or a
// review (compare).
struct Target {
    const MemberHost* inner;
    std::vector<MemberOutcome>* staged;  // all or nothing: the members written are held there
    bool inner_warns;
    std::string* input_name;  // told how messages name the input; may be nullptr
};

// One run of the driver over `source`.
Error run(const Source& source, const Target& target, const RunOptions& options, RunResult& result)
{
    // Every pattern is checked before the source is opened, so a bad pattern returns BAD_OPTION
    // with nothing opened.
    std::vector<MemberPattern> patterns;
    std::vector<MemberPattern> excludes;
    for (const std::string& text : options.patterns) {
        if (const char* problem = pattern_problem(text))
            return Error{BAD_OPTION, "pattern '" + show_path(text) + "': " + problem};
        patterns.push_back(read_member_pattern(text));
    }
    for (const std::string& text : options.excludes) {
        if (const char* problem = pattern_problem(text))
            return Error{BAD_OPTION, "--exclude pattern '" + show_path(text) + "': " + problem};
        excludes.push_back(read_member_pattern(text));
    }
    OpenSource input;
    if (Error error = open_source(source, input))
        return error;
    // One flag per pattern, value-initialized to false, set by the driver through pattern_used
    // when a pattern selects a member.
    std::unique_ptr<bool[]> used(new bool[patterns.size()]());
    // all_or_nothing follows whether the target stages members, not options.all_or_nothing.
    const ExtractOptions extract{.keep_old = options.keep_old,
                                 .skip_old = options.skip_old,
                                 .strip_components = options.strip_components,
                                 .patterns = patterns,
                                 .excludes = excludes,
                                 .pattern_used = {used.get(), patterns.size()},
                                 .line_end = internal_line_end(options.line_end),
                                 .operands_may_be_names = false,
                                 .markdown = options.markdown,
                                 .all_or_nothing = target.staged != nullptr};
    // Filled after opening, so a review names the input the same way the driver does.
    if (target.input_name)
        *target.input_name = input.name;
    Recording recording{target.inner, &options, &result, target.staged, target.inner_warns, 0, 0};
    const MemberHost host = recording_host(recording);
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    // Problems inside the bundle show up in status and messages. run returns an Error only for a
    // bad pattern or a source that will not open.
    result.status = extract_bundle(input.source, input.name, extract, host, {block.get(), IO_BLOCK_SIZE});
    close_source(input);
    // patterns[i] was read from options.patterns[i] one for one, so the index names the same
    // pattern in both. Each unused pattern worsens the status to at least STATUS_PATTERN_UNUSED.
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            result.unused_patterns.push_back(options.patterns[i]);
            // The run's message, never a member's: not through a review's warn, which makes it a line.
            record_message(&recording, show_path(options.patterns[i]), "selected no member");
            result.status = worse_status(result.status, STATUS_PATTERN_UNUSED);
        }
    }
    return {};
}

// The end of an all-or-nothing unpacking, whose members wait in `staged`: each applied, kept, or
// left where it was when nothing was applied or applying stopped.
struct Applying {
    // `told` counts the staged outcomes already reported. tell_applied pairs each call with
    // staged[told], so calls must come in staging order.
    Recording recording;
    std::vector<MemberOutcome>& staged;
    std::size_t told;
};

// Only --keep-old-files also warns. With --skip-old-files the member is just told as kept.
void tell_applied(void* context, std::string_view name, bool kept)
{
    auto& applying = *static_cast<Applying*>(context);
    MemberOutcome& outcome = applying.staged[applying.told++];
    if (kept) {
        const bool skip_old = applying.recording.options->skip_old;
        outcome.fate = Fate::kept;
        outcome.reason = skip_old ? "kept the existing file (--skip-old-files)"
                                  : "kept the existing file (--keep-old-files)";
        if (!skip_old)
            record_warn(&applying.recording, escape_name(name), outcome.reason);  // as the driver says it
    }
    tell_outcome(applying.recording, std::move(outcome));
}

// The recording has no inner host and no staging, so warnings become plain messages and each
// outcome is told at once.
void end_unpacking(DiskHost& disk, std::vector<MemberOutcome>& staged, const RunOptions& options, RunResult& result)
{
    Applying applying{Recording{nullptr, &options, &result, nullptr, false, 0, 0}, staged, 0};
    const StagingEnd end = end_staging(disk, options.skip_old, result.status, false, &applying, tell_applied);
    result.status = end.status;
    // `next` is the first staged member not yet told.
    std::size_t next = applying.told;
    // The text before the first ": " in NOTHING_APPLIED becomes the message's subject and the rest
    // its reason.
    if (!end.applied) {
        const std::string_view said = NOTHING_APPLIED;
        const std::size_t colon = said.find(": ");
        record_warn(&applying.recording, said.substr(0, colon), said.substr(colon + 2));
    } else if (end.members.error != 0 && next < staged.size()) {
        staged[next].fate = Fate::failed;
        staged[next].reason = describe_member_error(end.members.error);
        record_warn(&applying.recording, escape_name(end.members.failed_name), applying_stopped(end.members));
        tell_outcome(applying.recording, std::move(staged[next++]));
    }
    // What stood at their names stays.
    for (; next < staged.size(); ++next) {
        // A reason already set stays. Otherwise it tells apart an apply that stopped from one that
        // never began.
        staged[next].fate = Fate::kept;
        if (staged[next].reason.empty())
            staged[next].reason = end.applied ? "removed: applying stopped at an earlier member (--all-or-nothing)"
                                              : "not applied (--all-or-nothing)";
        tell_outcome(applying.recording, std::move(staged[next]));
    }
}

// A review's lines as CompareResult's members, its messages as the run's.
struct Comparing {
    CompareResult& result;
    const RunOptions& options;
    RunResult& run;
};

// "+12" gives 12 and "-3" gives 3. Text shorter than two characters, or not starting with a sign,
// gives no count. Digits that fail to parse leave 0, so "+x" gives 0.
std::optional<std::uint64_t> line_count(std::string_view counted)
{
    std::uint64_t count = 0;
    if (counted.size() < 2 || (counted[0] != '+' && counted[0] != '-'))
        return std::nullopt;  // "?" (too large to compare) or "-" (nothing would be written)
    std::from_chars(counted.data() + 1, counted.data() + counted.size(), count);
    return count;
}

// Any word not in the table maps to refused.
CompareState compare_state(std::string_view state)
{
    const std::pair<std::string_view, CompareState> states[] = {
        {"new", CompareState::added},       {"changed", CompareState::changed}, {"unchanged", CompareState::unchanged},
        {"kept", CompareState::kept},       {"failed", CompareState::failed},
    };
    for (const auto& [word, value] : states) {
        if (state == word)
            return value;
    }
    return CompareState::refused;
}

// A line that is not sized records size 0.
void compare_line(void* context, const ReviewLine& line)
{
    auto& comparing = *static_cast<Comparing*>(context);
    comparing.result.members.push_back(CompareEntry{std::string(line.name), compare_state(line.state),
                                                    line_count(line.added), line_count(line.removed),
                                                    line.sized ? line.size : 0, std::string(line.reason)});
}

// A throwaway recording sends the message to on_message or to run.messages, like any run message.
void compare_say(void* context, std::string_view what, std::string_view reason)
{
    auto& comparing = *static_cast<Comparing*>(context);
    Recording recording{nullptr, &comparing.options, &comparing.run, nullptr, false, 0, 0};
    record_message(&recording, what, reason);
}

}  // namespace

Error compare(const Source& source, const std::string& folder, const RunOptions& options, CompareResult& result)
{
    MemberRoot* root = nullptr;
    if (int error = open_member_root(folder.c_str(), root))
        return Error{error, "cannot compare with '" + show_path(folder) + "': " + std::strerror(error)};
    // Member outcomes go to the discarded run_result, because the review's lines fill
    // result.members. on_message is kept, so messages still reach the caller's callback.
    RunOptions taken = options;
    taken.on_member = nullptr;  // the review's lines are the members' story
    taken.all_or_nothing = false;
    RunResult run_result;
    Comparing comparing{result, taken, run_result};
    const ReviewHook hook{&comparing, compare_line, compare_say};
    // The review's output is never written: its lines go to the hook.
    std::unique_ptr<Output> unused(new Output);
    start_output(*unused, NO_HANDLE);
    // The review writes its output to an Output with no handle, and the hook receives its lines.
    Review review = start_review(*unused, *root, NO_COLORS, true, false, &hook);
    const MemberHost inner = review_host(review);
    // inner_warns is true, so members' warnings become review lines, and the review learns the
    // input's name.
    Error error = run(source, Target{&inner, nullptr, true, &review.input_name}, taken, run_result);
    // On an error, status, messages and unused patterns are left unset, but members from review
    // lines already seen stay in result.
    if (!error) {
        end_review(review);
        // Any change the review found worsens the status to at least 1.
        result.status = review.changes ? worse_status(run_result.status, 1) : run_result.status;
        result.messages = std::move(run_result.messages);
        result.unused_patterns = std::move(run_result.unused_patterns);
    }
    // The root is closed on both paths.
    close_member_root(root);
    return error;
}

Error unpack(const Source& source, const std::string& folder, const RunOptions& options, RunResult& result)
{
    // The disk host holds a block of its own: on the heap, as the command keeps it.
    std::unique_ptr<DiskHost> disk(new DiskHost);
    if (int error = open_disk_host(*disk, folder.c_str(), nullptr, 1))
        return Error{error, "cannot unpack into '" + show_path(folder) + "': " + std::strerror(error)};
    // Staging is set up only for all-or-nothing. If it fails, the disk host is closed before
    // returning.
    if (int error = options.all_or_nothing ? stage_disk_host(*disk) : 0) {
        close_disk_host(*disk);
        return Error{error, std::string("all or nothing: cannot note the members to apply: ") + std::strerror(error)};
    }
    const MemberHost inner = disk_member_host(*disk);
    std::vector<MemberOutcome> staged;
    Error error = run(source, Target{&inner, options.all_or_nothing ? &staged : nullptr, false, nullptr}, options, result);
    // Staged members are applied only after a run that returned no Error.
    if (!error && options.all_or_nothing)
        end_unpacking(*disk, staged, options, result);
    close_disk_host(*disk);
    return error;
}

// No inner host: nothing is written, and each written member's outcome carries its line and byte
// counts.
Error list(const Source& source, const RunOptions& options, RunResult& result)
{
    return run(source, Target{nullptr, nullptr, false, nullptr}, options, result);
}

int prepare_process()
{
    return set_up_process_for_files();
}

}  // namespace unbundle
