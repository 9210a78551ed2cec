// The disk host: each member through one buffer into the member-file contract's steps, on this
// thread until the run calls for writer threads (writers.h), which then take the members over.
// The system (platform/member_files.h) decides how each step is done safely.
#include "extract/disk_host.h"

#include "bundle/display.h"
#include "extract/extract.h"
#include "extract/writer_routes.h"
#include "extract/writers.h"
#include "platform/member_files.h"
#include "platform/messages.h"
#include "platform/process.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

int flush(DiskHost& disk)
{
    if (disk.error == 0 && disk.buffered > 0)
        disk.error = write_member(*disk.root, *disk.target, disk.buffer, disk.buffered);
    disk.buffered = 0;
    return disk.error;
}

// Hands the members to writer threads from now on, where the run has asked for them or the rule
// calls for them. Where they cannot be had, this thread goes on alone.
void start_writers_if_due(DiskHost& disk)
{
    int count = disk.jobs;
    if (disk.jobs == JOBS_BY_RULE) {
        if (disk.members_started < MEMBERS_BEFORE_WRITERS)
            return;
        count = usable_processors() >= 2 ? WRITERS_BY_RULE : 1;
    }
    // Each writer holds at most two descriptors at once (a folder on the way to its member's, or
    // that folder and the member's file), and this thread keeps two for what it may still open
    // (the next bundle, its folder): the writers fit the limit on open files, or none start, so
    // that no member fails for a descriptor one thread would not have needed.
    constexpr int PER_WRITER = 2;
    constexpr int KEPT = 2;
    count = std::min(count, (spare_descriptors(count * PER_WRITER + KEPT) - KEPT) / PER_WRITER);
    if (count < 2) {
        disk.jobs = 1;  // decided for the run
        return;
    }
    // Where they cannot be had (a system that writes one member at a time, or no thread to
    // spare), this thread goes on alone and does not ask again. Memory that cannot be had is
    // worth a word, and fails the run, though nothing else changes.
    const int error = start_writers(*disk.root, count, disk.writers);
    disk.jobs = error == 0 ? count : 1;
    if (error == ENOMEM) {
        warn("writer threads", std::string(std::strerror(error)) + ": going on with one thread");
        disk.writers_lost = true;
    }
}

// Bits of the staged names' filter: 128 KiB, whatever the number of members.
constexpr std::uint64_t STAGED_NAME_BITS = std::uint64_t{1} << 20;

// Whether the member may be found equal to the file at its name and left out. Under
// --all-or-nothing, only when no member before it in the run may take the same name: a member
// staged earlier takes its name at the end, so the file it is compared with now may not be the
// one that stands there in the end. Names are known by their hash as the folder would resolve
// them (a name beyond ASCII by its folder's), so that two that may meet always share one; two
// that merely share a hash are both staged, which costs time only.
bool may_be_unchanged(DiskHost& disk, std::string_view name)
{
    if (!disk.staged)
        return true;
    if (!disk.staged_names)
        return false;
    const std::uint64_t bit = claims_of(name).own % STAGED_NAME_BITS;
    std::uint64_t& word = disk.staged_names[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    const bool seen = (word & mask) != 0;
    word |= mask;
    return !seen;
}

// The seam's order is open, write..., close, one member at a time; a driver that breaks it is
// caught here in a debug build rather than writing to a file it does not own.
int member_open(void* context, std::string_view name)
{
    auto& disk = *static_cast<DiskHost*>(context);
    assert(!disk.in_progress && "member_open while a member is open");
    if (!disk.writers && disk.jobs != 1)
        start_writers_if_due(disk);
    ++disk.members_started;
    if (disk.writers && !disk.writers_retired) {
        if (hand_over_start(*disk.writers, name)) {
            disk.in_progress = true;
            return 0;  // its errors are in its outcome
        }
        // A writer ran short of room (a full disk, a quota, descriptors): the rest as one thread.
        disk.writers_retired = true;
        disk.jobs = 1;
    }
    if (int error = start_member(*disk.root, *disk.target, name, may_be_unchanged(disk, name)))
        return error;
    if (disk.staged) {
        std::memcpy(disk.name, name.data(), name.size());  // start_member took it: it fits
        disk.name_size = name.size();
    }
    disk.in_progress = true;
    disk.error = 0;
    disk.buffered = 0;
    return 0;
}

void member_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& disk = *static_cast<DiskHost*>(context);
    assert(disk.in_progress && "member_write with no member open");
    if (disk.writers && !disk.writers_retired) {
        hand_over_bytes(*disk.writers, bytes, count);
        return;
    }
    if (disk.error != 0)
        return;
    if (count >= sizeof disk.buffer / 2) {
        // Large runs go out straight from the caller's block, without a copy.
        if (flush(disk) == 0)
            disk.error = write_member(*disk.root, *disk.target, bytes, count);
        return;
    }
    if (disk.buffered + count > sizeof disk.buffer && flush(disk) != 0)
        return;
    std::memcpy(disk.buffer + disk.buffered, bytes, count);
    disk.buffered += count;
}

int member_close(void* context, Placement placement)
{
    auto& disk = *static_cast<DiskHost*>(context);
    assert(disk.in_progress && "member_close with no member open");
    disk.in_progress = false;
    if (disk.writers && !disk.writers_retired) {
        hand_over_end(*disk.writers, placement);
        return MEMBER_PENDING;
    }
    if (disk.staged) {
        // A member equal to the file at its name is not staged: nothing of it is left to apply.
        bool idle = false;
        const int settled = settle_member(*disk.root, *disk.target, flush(disk), idle);
        if (idle)
            return settled;
        return stage_member(*disk.root, *disk.target, *disk.staged, std::string_view(disk.name, disk.name_size),
                            settled, placement);
    }
    return end_member(*disk.root, *disk.target, flush(disk), placement);
}

bool member_collect(void* context, bool wait, int& error)
{
    auto& disk = *static_cast<DiskHost*>(context);
    assert(disk.writers && "an outcome collected that nobody writes");
    return collect_outcome(*disk.writers, wait, error);
}

bool member_announce(void* context, std::string_view name, bool unchanged)
{
    const auto& disk = *static_cast<const DiskHost*>(context);
    // A staged member is announced when it takes its name (apply_disk_host); an unchanged one has
    // nothing left to apply.
    if (disk.announce_to && (!disk.staged || unchanged)) {
        // The names are a courtesy: if nobody reads them, the members still go where they belong,
        // and the failure kept in the output is reported at the end. They are written out before
        // each read of the bundle (extract/main.cpp): one write per member would cost more than a
        // third of the run on many small members. An unchanged member's name is followed by a tab,
        // which no escaped name holds, and the word.
        (void)output_put(*disk.announce_to, escape_name(name) + (unchanged ? "\tunchanged\n" : "\n"));
    }
    return true;
}

void member_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

int open_disk_host(DiskHost& disk, const char* directory, Output* announce_to, int jobs)
{
    disk.root = nullptr;
    disk.target = nullptr;
    disk.writers = nullptr;
    disk.writers_retired = false;
    disk.jobs = jobs;
    disk.members_started = 0;
    disk.writers_lost = false;
    disk.in_progress = false;
    disk.error = 0;
    disk.buffered = 0;
    disk.announce_to = announce_to;
    disk.staged = nullptr;
    disk.staged_names = nullptr;
    disk.name_size = 0;
    if (int error = open_member_root(directory, disk.root))
        return error;
    if (int error = new_member_target(*disk.root, disk.target)) {
        close_member_root(disk.root);
        disk.root = nullptr;
        return error;
    }
    return 0;
}

void close_disk_host(DiskHost& disk)
{
    stop_writers(disk.writers);
    disk.writers = nullptr;
    if (disk.root)
        close_staged_members(*disk.root, disk.staged);
    disk.staged = nullptr;
    delete[] disk.staged_names;
    disk.staged_names = nullptr;
    delete_member_target(disk.target);
    close_member_root(disk.root);
    disk.target = nullptr;
    disk.root = nullptr;
}

MemberHost disk_member_host(DiskHost& disk)
{
    return MemberHost{&disk,         true,            member_open,         member_write, member_close,
                      member_collect, member_announce, describe_member_error, member_warn};
}

namespace {

// What whatever ends the process says, while the members wait: written by a signal handler, so
// a constant, whole.
const char* const ENDED_UNAPPLIED =
    "unbundle: nothing was applied (--all-or-nothing): the run was ended, and every file it wrote was removed\n";

}  // namespace

int stage_disk_host(DiskHost& disk)
{
    assert(!disk.writers && disk.members_started == 0 && "staging begins before the first member");
    disk.jobs = 1;
    // Without memory for the filter, every member is staged: slower, never wrong.
    disk.staged_names = new (std::nothrow) std::uint64_t[STAGED_NAME_BITS / 64]();
    return open_staged_members(*disk.root, *disk.target, ENDED_UNAPPLIED, disk.staged);
}

namespace {

struct Applying {
    void* context;
    AppliedTell tell;
    std::uint64_t applied;
    std::uint64_t kept;
};

void tell_applied(void* context, std::string_view name, int outcome)
{
    auto& applying = *static_cast<Applying*>(context);
    const bool kept = outcome == NAME_TAKEN;
    ++(kept ? applying.kept : applying.applied);
    applying.tell(applying.context, name, kept);
}

}  // namespace

AppliedMembers apply_disk_host(DiskHost& disk, void* context, AppliedTell tell)
{
    assert(disk.staged && "apply_disk_host without staging");
    Applying applying{context, tell, 0, 0};
    AppliedMembers result{0, 0, staged_member_count(*disk.staged), 0, {}};
    result.error =
        apply_staged_members(*disk.root, *disk.target, *disk.staged, &applying, tell_applied, result.failed_name);
    result.applied = applying.applied;
    result.kept = applying.kept;
    return result;
}

const char* const NOTHING_APPLIED =
    "nothing was applied (--all-or-nothing): every file written for the run was removed";

StagingEnd end_staging(DiskHost& disk, bool skip_old, int status, bool message_lost, void* context,
                       AppliedTell tell)
{
    if (status != STATUS_DONE || message_lost) {
        discard_disk_host(disk);
        return StagingEnd{false, AppliedMembers{0, 0, 0, 0, {}}, worse_status(status, STATUS_NOT_ALL_WRITTEN)};
    }
    StagingEnd end{true, apply_disk_host(disk, context, tell), status};
    if ((end.members.kept > 0 && !skip_old) || end.members.error != 0)
        end.status = worse_status(end.status, STATUS_NOT_ALL_WRITTEN);  // as -k's kept members always are
    return end;
}

std::string applying_stopped(const AppliedMembers& members)
{
    const std::uint64_t after = members.staged - members.applied - members.kept - 1;
    return std::string(describe_member_error(members.error)) + "; applying stopped here (--all-or-nothing): " +
           std::to_string(members.applied) + " of " + std::to_string(members.staged) +
           " members took their names, this one and the " + std::to_string(after) + " after it were removed";
}

void discard_disk_host(DiskHost& disk)
{
    assert(disk.staged && "discard_disk_host without staging");
    discard_staged_members(*disk.root, *disk.staged);
}
