// Inside the POSIX member files: what member_files.cpp and folders.cpp share, and what the signal
// handler in process.cpp may read.
#pragma once

#include "bundle/bundle.h"
#include "platform/member_files.h"
#include "platform/posix/shortcuts.h"
#include "platform/temp_names.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct MemberRoot {
    int fd;
    mode_t new_file_mode;  // 0666 less the umask: what a file that replaces nothing gets
    // What the system turned out to offer, found out by whichever target meets it first and read by
    // the others, on their own threads: two that find out at once find the same.
    std::atomic<bool> use_one_call_open;  // lowered for good once the system refuses open_folder_beneath
    std::atomic<bool> use_unnamed_files;  // likewise for create_unnamed_file
    std::atomic<LinkMethod> link_method;
    std::uint64_t temp_seed;  // each target's temporary names start from it and its slot
    StagedMembers* staged;    // while members are staged: where the folders made are noted; else nullptr
    uid_t owner;              // this process's effective user: a staged file is placed only if it is theirs
    MadeFolders folders_made;  // the member steps' own (member_steps.cpp)
};

// What the signal handler may read: a temporary file that exists under a name of ours. `active`
// is raised once the name is complete and before the file can exist, and lowered only after the
// file is gone or renamed, so the handler never misses a temporary file; at worst it unlinks a
// name that is not there (or a leftover of our own). An unnamed file needs no such care.
// `creating` is raised around every step that may make a file under a temporary name, so that a
// handler running on another thread can wait for the step to end before it looks (and, once the
// process is ending, no thread starts such a step). Both are lock-free atomics: safe in a handler.
struct InProgress {
    std::atomic<int> active;
    std::atomic<int> creating;
    int dir_fd;
    char temp_name[TEMP_NAME_SIZE];
};

// At most this many targets at once; each has a slot of its own among the files in progress.
inline constexpr std::size_t MAX_MEMBER_TARGETS = 8;

// A folder as the system knows it, whatever name reaches it.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId&) const = default;
};

struct MemberTarget {
    InProgress* progress;  // its slot
    TempNames temp_names;
    // Idle: dir_fd and fd both -1. Otherwise dir_fd is the folder the member goes into (the
    // root's descriptor, or one of its own) and fd, once created, its file.
    int dir_fd;
    int fd;
    bool unnamed;  // the file has no name yet; else it is under progress->temp_name
    char final_name[LINE_BUFFER_SIZE];
    char path[LINE_BUFFER_SIZE];  // room to spell out a folder path with its zero byte
    // The last folder found to tell names apart by case, when case_apart_known (member_files.cpp,
    // name_taken_in_other_case).
    FolderId case_apart;
    bool case_apart_known;
    MemberComparison comparison;  // the member steps' own (member_steps.cpp)
};

// Closes the target's folder, unless it is the root's; the target is idle afterwards.
void close_member_folder(const MemberRoot& root, MemberTarget& target);

// --- For staged members (staged_members.cpp) ----------------------------------------------------

// Notes that the folder `path` (beneath the root, without a trailing separator) was made for the
// run. Returns 0 or an errno value.
int note_folder_made(StagedMembers& staged, std::string_view path);

// Leaves the member's finished file closed under a temporary name (target.progress->temp_name)
// beside its final name, owner-only; the slot stays active. Returns 0, or the error code once the
// file is gone and the target idle.
int close_under_temp_name(MemberRoot& root, MemberTarget& target);

// Hands a file left by close_under_temp_name over to whoever noted its name: the slot no longer
// covers it. The target is idle afterwards.
void release_temp_name(const MemberRoot& root, MemberTarget& target);

// Gives the file `temp_name` beside member `name` (its whole name) that name, as
// place_member_file would, final permissions first. Returns 0, NAME_TAKEN or an error code; on
// failure the file is gone (unless it is no file of ours). The target is idle afterwards.
int place_staged_file(MemberRoot& root, MemberTarget& target, std::string_view name, const char* temp_name,
                      Placement placement);

// A new file open for reading and writing that has no name: made under a temporary name in the
// root and unlinked at once. Returns its descriptor, or -1 with errno.
int create_journal_file(MemberRoot& root, MemberTarget& target);

// Removes every staged file and every empty folder made for the run; for the signal handler, as
// remove_members_in_progress: async-signal-safe.
void remove_staged_members();

// Removes every temporary file in progress, on every thread, and keeps any from being made from
// then on. For the signal handler, on the thread that started the process (which holds the first
// slot; every other thread holds signals back): async-signal-safe.
void remove_members_in_progress();
