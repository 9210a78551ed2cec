// The disk host: the driver's members as files beneath one folder, the root. What every system
// shares lives here (splitting a name, buffering writes, the order of steps, announcing, the words
// of errors); what differs by system sits behind member_system.h.
#pragma once

#include "extract/member_host.h"
#include "platform/output.h"

#include <cstddef>

struct MemberRoot;
struct MemberTarget;

struct MemberFiles {
    MemberRoot* root;
    MemberTarget* target;
    Output* announce_to;  // -v: names of members written go here, buffered; else nullptr

    // The member in progress, from member_open to member_close.
    bool in_progress;
    int error;  // first failure since member_open
    std::size_t buffered;
    unsigned char buffer[IO_BLOCK_SIZE];
};

// Starts `files` on the folder `directory` (nullptr: the current one), which is followed if it is
// a symbolic link: the user named it. Returns 0 or the errno value of the failure.
int open_member_files(MemberFiles& files, const char* directory, Output* announce_to);
void close_member_files(MemberFiles& files);

MemberHost disk_host(MemberFiles& files);

// The words for a disk host's error code.
const char* describe_host_error(int error);
