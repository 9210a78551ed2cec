// Unpacking and listing through the command's own driver (extract/extract.h) and disk host: the
// library adds a host around them that keeps each member's fate and every message as data, where
// the command prints them.
#include "bundle/display.h"
#include "bundle/patterns.h"
#include "extract/disk_host.h"
#include "extract/extract.h"
#include "library/sources.h"
#include "platform/process.h"
#include "unbundle/unbundle.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace unbundle {
namespace {

// The host the driver is given: the disk's (unpack) or none (list), its messages and fates kept.
struct Recording {
    const MemberHost* inner;  // nullptr: a listing, which writes nothing
    const RunOptions* options;
    RunResult* result;
    std::uint64_t lines;
    std::uint64_t bytes;
};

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

const char* listing_error_text(int error)
{
    return std::strerror(error);
}

void record_warn(void* context, std::string_view what, std::string_view reason)
{
    auto& recording = *static_cast<Recording*>(context);
    Message message{std::string(what), std::string(reason)};
    if (recording.options->on_message)
        recording.options->on_message(message);
    else
        recording.result->messages.push_back(std::move(message));
}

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

void record_fate(void* context, std::string_view name, MemberFate fate, std::string_view reason)
{
    auto& recording = *static_cast<Recording*>(context);
    MemberOutcome outcome{std::string(name), public_fate(fate), std::string(reason), 0, 0};
    if (!recording.inner && fate == MemberFate::written) {
        outcome.lines = recording.lines;
        outcome.bytes = recording.bytes;
    }
    if (recording.options->on_member)
        recording.options->on_member(outcome);
    else
        recording.result->members.push_back(std::move(outcome));
}

MemberHost recording_host(Recording& recording)
{
    MemberHost host{&recording,      recording.inner && recording.inner->writes_files,
                    record_open,     record_write,
                    record_close,    recording.inner && recording.inner->collect ? record_collect : nullptr,
                    record_announce, recording.inner ? recording.inner->error_text : listing_error_text,
                    record_warn,     record_fate};
    return host;
}

// One run of the driver over `source`, with `inner` (or nothing, to list) behind the recording.
Error run(const Source& source, const MemberHost* inner, const RunOptions& options, RunResult& result)
{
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
    std::unique_ptr<bool[]> used(new bool[patterns.size()]());
    const ExtractOptions extract{.keep_old = options.keep_old,
                                 .skip_old = options.skip_old,
                                 .strip_components = options.strip_components,
                                 .patterns = patterns,
                                 .excludes = excludes,
                                 .pattern_used = {used.get(), patterns.size()},
                                 .line_end = internal_line_end(options.line_end),
                                 .operands_may_be_names = false,
                                 .markdown = options.markdown,
                                 .all_or_nothing = false};
    Recording recording{inner, &options, &result, 0, 0};
    const MemberHost host = recording_host(recording);
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    result.status = extract_bundle(input.source, input.name, extract, host, {block.get(), IO_BLOCK_SIZE});
    close_source(input);
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            result.unused_patterns.push_back(options.patterns[i]);
            record_warn(&recording, show_path(options.patterns[i]), "selected no member");
            result.status = worse_status(result.status, STATUS_PATTERN_UNUSED);
        }
    }
    return {};
}

}  // namespace

Error unpack(const Source& source, const std::string& folder, const RunOptions& options, RunResult& result)
{
    // The disk host holds a block of its own: on the heap, as the command keeps it.
    std::unique_ptr<DiskHost> disk(new DiskHost);
    if (int error = open_disk_host(*disk, folder.c_str(), nullptr, 1))
        return Error{error, "cannot unpack into '" + show_path(folder) + "': " + std::strerror(error)};
    const MemberHost inner = disk_member_host(*disk);
    Error error = run(source, &inner, options, result);
    close_disk_host(*disk);
    return error;
}

Error list(const Source& source, const RunOptions& options, RunResult& result)
{
    return run(source, nullptr, options, result);
}

int prepare_process()
{
    return set_up_process_for_files();
}

}  // namespace unbundle
