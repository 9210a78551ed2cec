// The disk host: the driver's members as files beneath one folder, the root, written through the
// member-file contract (platform/member_files.h). It buffers each member's writes, announces the
// members in place, and decides when writer threads (writers.h) take the members over.
#pragma once

#include "bundle/bundle.h"
#include "extract/member_host.h"
#include "platform/output.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct MemberRoot;
struct MemberTarget;
struct StagedMembers;
struct Writers;

// --jobs: how many threads write members. 1: the thread that reads the bundle, alone; 2 or more:
// that many writer threads (writers.h) from the first member on; JOBS_BY_RULE: writer threads once
// the bundle shows it has many members, where the machine has processors to spare.
inline constexpr int JOBS_BY_RULE = 0;
// The rule's writers, and how many members a run shows before they start. A bundle of a few large
// members gains nothing from them, one of many small members nearly halves its time.
inline constexpr int WRITERS_BY_RULE = 2;
inline constexpr std::uint64_t MEMBERS_BEFORE_WRITERS = 32;

struct DiskHost {
    MemberRoot* root;
    MemberTarget* target;  // where this thread writes the members it writes itself
    Writers* writers;      // once started, the members go to them
    bool writers_retired;  // they ran short of room: they take no more, their outcomes are collected
    int jobs;
    bool writers_lost;  // writer threads were due and memory for them could not be had: reported
    std::uint64_t members_started;
    Output* announce_to;  // -v: names of members written go here, buffered; else nullptr
    StagedMembers* staged;  // --all-or-nothing: members wait beside their names; else nullptr
    // --all-or-nothing: a bit for each hash of the names staged so far (writer_routes.h's claims);
    // nullptr when there is none, and then no member is compared with the file at its name.
    std::uint64_t* staged_names;

    // The member in progress, from member_open to member_close.
    bool in_progress;
    int error;  // first failure since member_open
    std::size_t buffered;
    std::size_t name_size;  // --all-or-nothing: the member's name, noted when it is staged
    char name[LINE_BUFFER_SIZE];
    unsigned char buffer[IO_BLOCK_SIZE];
};

// Starts `disk` on the folder `directory` (nullptr: the current one), which is followed if it is
// a symbolic link: the user named it. Returns 0 or the errno value of the failure.
int open_disk_host(DiskHost& disk, const char* directory, Output* announce_to, int jobs);
void close_disk_host(DiskHost& disk);

MemberHost disk_member_host(DiskHost& disk);

// --all-or-nothing. From the first member on, `disk` (just opened) writes each member in full
// beside its name and leaves it there, until the run ends with apply_disk_host or
// discard_disk_host; a signal before then removes them all, with the folders made for them, and
// says so. One thread writes them all: the members' names are noted where the signal handler
// reads them, by the thread that handles signals. Returns 0 or the errno value of the failure.
int stage_disk_host(DiskHost& disk);

// What apply_disk_host did: every member took its name (error 0) or was kept, or those before
// `failed_name` did, and it and those after it were removed.
struct AppliedMembers {
    std::uint64_t applied;
    std::uint64_t kept;  // -k or --skip-old-files met a name taken since it was staged
    std::uint64_t staged;
    int error;
    std::string failed_name;
};

// Told of each staged member as it takes its name (`kept` false), or as -k or --skip-old-files
// keeps it (`kept` true) because its name was taken since it was staged, such as by an earlier
// member of the same name. The caller says it: the command on -v's output and standard error, the
// library as data.
using AppliedTell = void (*)(void* context, std::string_view name, bool kept);

// Gives every staged member its name, in bundle order, telling `tell` of each.
AppliedMembers apply_disk_host(DiskHost& disk, void* context, AppliedTell tell);

// How an --all-or-nothing run ended: `applied` false when nothing was (the run had failed, or a
// message could not be said), every staged member then removed; `members` what applying did;
// `status` the run's exit status.
struct StagingEnd {
    bool applied;
    AppliedMembers members;
    int status;
};

// Ends an --all-or-nothing run whose exit status so far is `status`: applies every staged member
// (apply_disk_host, with `tell`) when `status` is 0 and no message was lost, discards them all
// otherwise. A kept member fails the run unless `skip_old`, as the driver's kept members do.
StagingEnd end_staging(DiskHost& disk, bool skip_old, int status, bool message_lost, void* context,
                       AppliedTell tell);

// What is said when nothing was applied; and, of `members.failed_name`, when applying stopped there.
extern const char* const NOTHING_APPLIED;
std::string applying_stopped(const AppliedMembers& members);

// Removes every staged member and every folder made for the run that is left empty.
void discard_disk_host(DiskHost& disk);
