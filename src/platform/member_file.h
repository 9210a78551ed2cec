// The disk host: member files beneath one folder, the root.
#pragma once

#include "platform/output.h"
#include "platform/platform.h"

#include <cstdint>
#include <sys/types.h>

// How an unnamed file is given its name; found out at the first member that needs it.
enum class LinkMethod { unknown, empty_path, proc_fd, none };

// Everything the disk host holds for a run: the root, what the system turned out to offer, and
// the one member in progress.
struct MemberFiles {
    int root_fd;
    mode_t new_file_mode;        // 0666 less the umask: what a file that replaces nothing gets
    bool use_openat2;            // lowered for good once the system refuses it
    bool use_unnamed_files;      // likewise for O_TMPFILE
    LinkMethod link_method;
    std::uint64_t name_seed;     // for temporary names
    std::uint64_t names_made;
    Output* announce_to;         // -v: names of members written go here; else nullptr
    bool announce_each_at_once;  // a terminal watches: show each name as it is written

    // The member in progress, from member_open to member_close.
    int dir_fd;     // the directory it goes into; root_fd or its own descriptor
    int fd;         // its file, -1 between members
    bool unnamed;   // the file has no name yet (O_TMPFILE); else it is a temporary file
    int error;      // first failure since member_open
    std::size_t buffered;
    char final_name[LINE_BUFFER_SIZE];
    char path[LINE_BUFFER_SIZE];  // room to spell out a directory path with its zero byte
    unsigned char buffer[IO_BLOCK_SIZE];
};

// Starts `files` on the folder `directory` (nullptr: the current one), which is followed if it is
// a symbolic link: the user named it. Returns 0 or the errno value of the failure.
int open_member_root(MemberFiles& files, const char* directory, Output* announce_to);
void close_member_root(MemberFiles& files);

MemberHost disk_host(MemberFiles& files);

// Not an errno value: a symbolic link stood where a directory of the member's path should be.
inline constexpr int LINK_IN_PATH = -1;
