// The steps of one member, the same on every system and every thread: open its folder, create its
// file, write it through one buffer, then either give it its name or, after any failure, discard
// it. The system (member_system.h) decides how each step is done safely; writer threads
// (writers.h) take the members over once the run has them.
#include "platform/disk_host.h"

#include "bundle/names.h"
#include "platform/member_system.h"
#include "platform/messages.h"
#include "platform/process.h"
#include "platform/writers.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

int flush(MemberFiles& files)
{
    if (files.error == 0 && files.buffered > 0)
        files.error = write_member_file(*files.target, files.buffer, files.buffered);
    files.buffered = 0;
    return files.error;
}

// Hands the members to writer threads from now on, where the run has asked for them or the rule
// calls for them. Where they cannot be had, this thread goes on alone.
void start_writers_if_due(MemberFiles& files)
{
    int count = files.jobs;
    if (files.jobs == JOBS_BY_RULE) {
        if (files.members_started < MEMBERS_BEFORE_WRITERS)
            return;
        count = usable_processors() >= 2 ? WRITERS_BY_RULE : 1;
    }
    if (count < 2) {
        files.jobs = 1;  // decided for the run
        return;
    }
    // Where they cannot be had (a system that writes one member at a time, or no thread to
    // spare), this thread goes on alone and does not ask again.
    files.jobs = start_writers(*files.root, count, files.writers) == 0 ? count : 1;
}

// The seam's order is open, write..., close, one member at a time; a driver that breaks it is
// caught here in a debug build rather than writing to a file it does not own.
int member_open(void* context, std::string_view name)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(!files.in_progress && "member_open while a member is open");
    if (!files.writers && files.jobs != 1)
        start_writers_if_due(files);
    ++files.members_started;
    if (files.writers) {
        hand_over_start(*files.writers, name);
        files.in_progress = true;
        return 0;  // its errors are in its outcome
    }
    if (int error = start_member(*files.root, *files.target, name))
        return error;
    files.in_progress = true;
    files.error = 0;
    files.buffered = 0;
    return 0;
}

void member_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.in_progress && "member_write with no member open");
    if (files.writers) {
        hand_over_bytes(*files.writers, bytes, count);
        return;
    }
    if (files.error != 0)
        return;
    if (count >= sizeof files.buffer / 2) {
        // Large runs go out straight from the caller's block, without a copy.
        if (flush(files) == 0)
            files.error = write_member_file(*files.target, bytes, count);
        return;
    }
    if (files.buffered + count > sizeof files.buffer && flush(files) != 0)
        return;
    std::memcpy(files.buffer + files.buffered, bytes, count);
    files.buffered += count;
}

int member_close(void* context, Placement placement)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.in_progress && "member_close with no member open");
    files.in_progress = false;
    if (files.writers) {
        hand_over_end(*files.writers, placement);
        return MEMBER_PENDING;
    }
    return end_member(*files.root, *files.target, flush(files), placement);
}

bool member_collect(void* context, bool wait, int& error)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.writers && "an outcome collected that nobody writes");
    return collect_outcome(*files.writers, wait, error);
}

bool member_announce(void* context, std::string_view name)
{
    const auto& files = *static_cast<const MemberFiles*>(context);
    if (files.announce_to) {
        // The names are a courtesy: if nobody reads them, the members still go where they belong,
        // and the failure kept in the output is reported at the end. They are written out before
        // each read of the bundle (extract/main.cpp): one write per member would cost more than a
        // third of the run on many small members.
        (void)output_put(*files.announce_to, escape_name(name) + "\n");
    }
    return true;
}

void member_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

const char* describe_host_error(int error)
{
    switch (error) {
    case LINK_IN_PATH:
        return "refused: a symbolic link stands in the member's directory path";
    case NAME_TAKEN:
        return "the name is taken";
    case FILE_IN_USE:
        return "another program has the file open and does not let it be replaced: it was kept as it was";
    default:
        return std::strerror(error);
    }
}

int start_member(MemberRoot& root, MemberTarget& target, std::string_view name)
{
    // The system spells names out in buffers of this size.
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    const std::size_t final_start = final_component_start(name);
    if (int error = open_member_folder(root, target, name.substr(0, final_start)))
        return error;
    return create_member_file(root, target, name.substr(final_start));
}

int end_member(MemberRoot& root, MemberTarget& target, int error, Placement placement)
{
    if (error != 0) {
        discard_member_file(root, target);
        return error;
    }
    return place_member_file(root, target, placement);
}

int open_member_files(MemberFiles& files, const char* directory, Output* announce_to, int jobs)
{
    files.root = nullptr;
    files.target = nullptr;
    files.writers = nullptr;
    files.jobs = jobs;
    files.members_started = 0;
    files.in_progress = false;
    files.error = 0;
    files.buffered = 0;
    files.announce_to = announce_to;
    if (int error = open_member_root(directory, files.root))
        return error;
    if (int error = new_member_target(*files.root, files.target)) {
        close_member_root(files.root);
        files.root = nullptr;
        return error;
    }
    return 0;
}

void close_member_files(MemberFiles& files)
{
    stop_writers(files.writers);
    files.writers = nullptr;
    delete_member_target(files.target);
    close_member_root(files.root);
    files.target = nullptr;
    files.root = nullptr;
}

MemberHost disk_host(MemberFiles& files)
{
    return MemberHost{&files,         true,            member_open,         member_write, member_close,
                      member_collect, member_announce, describe_host_error, member_warn};
}
