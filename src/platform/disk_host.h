// The disk host: the driver's members as files beneath one folder, the root. What every system
// shares lives here (splitting a name, buffering writes, the order of steps, announcing, the words
// of errors); what differs by system sits behind member_system.h.
#pragma once

#include "extract/member_host.h"
#include "platform/output.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct MemberRoot;
struct MemberTarget;
struct Writers;

// --jobs: how many threads write members. 1: the thread that reads the bundle, alone; 2 or more:
// that many writer threads (writers.h) from the first member on; JOBS_BY_RULE: writer threads once
// the bundle shows it has many members, where the machine has processors to spare.
inline constexpr int JOBS_BY_RULE = 0;
// The rule's writers, and how many members a run shows before they start. A bundle of a few large
// members gains nothing from them, one of many small members nearly halves its time.
inline constexpr int WRITERS_BY_RULE = 2;
inline constexpr std::uint64_t MEMBERS_BEFORE_WRITERS = 32;

struct MemberFiles {
    MemberRoot* root;
    MemberTarget* target;  // where this thread writes the members it writes itself
    Writers* writers;      // once started, the members go to them
    int jobs;
    std::uint64_t members_started;
    Output* announce_to;  // -v: names of members written go here, buffered; else nullptr

    // The member in progress, from member_open to member_close.
    bool in_progress;
    int error;  // first failure since member_open
    std::size_t buffered;
    unsigned char buffer[IO_BLOCK_SIZE];
};

// Starts `files` on the folder `directory` (nullptr: the current one), which is followed if it is
// a symbolic link: the user named it. Returns 0 or the errno value of the failure.
int open_member_files(MemberFiles& files, const char* directory, Output* announce_to, int jobs);
void close_member_files(MemberFiles& files);

MemberHost disk_host(MemberFiles& files);

// The words for a disk host's error code.
const char* describe_host_error(int error);

// The two ends of one member on one target, the same on every thread. start_member opens the
// folder of `name` (already accepted by the name rules) and creates its file: 0 or an error code,
// and then nothing was left behind. end_member gives the file its name by `placement`, or, when
// `error` (the first failure in writing it) is not 0, discards it and returns `error`.
int start_member(MemberRoot& root, MemberTarget& target, std::string_view name);
int end_member(MemberRoot& root, MemberTarget& target, int error, Placement placement);
