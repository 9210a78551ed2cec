// The disk host: the driver's members as files beneath one folder, the root, written through the
// member-file contract (platform/member_files.h). It buffers each member's writes, announces the
// members in place, and decides when writer threads (writers.h) take the members over.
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

struct DiskHost {
    MemberRoot* root;
    MemberTarget* target;  // where this thread writes the members it writes itself
    Writers* writers;      // once started, the members go to them
    bool writers_retired;  // they ran short of room: they take no more, their outcomes are collected
    int jobs;
    bool writers_lost;  // writer threads were due and memory for them could not be had: reported
    std::uint64_t members_started;
    Output* announce_to;  // -v: names of members written go here, buffered; else nullptr

    // The member in progress, from member_open to member_close.
    bool in_progress;
    int error;  // first failure since member_open
    std::size_t buffered;
    unsigned char buffer[IO_BLOCK_SIZE];
};

// Starts `disk` on the folder `directory` (nullptr: the current one), which is followed if it is
// a symbolic link: the user named it. Returns 0 or the errno value of the failure.
int open_disk_host(DiskHost& disk, const char* directory, Output* announce_to, int jobs);
void close_disk_host(DiskHost& disk);

MemberHost disk_member_host(DiskHost& disk);
