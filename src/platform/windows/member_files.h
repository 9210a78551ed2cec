// Between the Windows member files (member_folders.cpp reaches a member's folder,
// member_files.cpp makes and names its file) and the process's console control handler
// (process.cpp).
#pragma once

#include "platform/member_files.h"
#include "platform/temp_names.h"

#include <windows.h>

#include <string>
#include <string_view>

// The contract's root (member_files.h): the folder, held open, and where temporary names start.
struct MemberRoot {
    HANDLE folder;
    TempNames temp_names;
    StagedMembers* staged;  // while members are staged: where the folders made are noted; else nullptr
    MadeFolders folders_made;  // the member steps' own (member_steps.cpp)
};

// The contract's target (member_files.h).
struct MemberTarget {
    // Idle: both null. Otherwise `folder` is the folder the member goes into (the root's handle,
    // or one of its own) and `file`, once created, its file, marked for deletion, under
    // `temp_name`.
    HANDLE folder;
    HANDLE file;
    std::wstring final_name;
    std::wstring temp_name;
    bool final_may_be_short;  // final_name has a short name's shape: see reached_by_other_name
    MemberComparison comparison;  // the member steps' own (member_steps.cpp)
};

// Ends the process with `status` once no member's file is between states. A member's file is
// marked for deletion from the moment it exists until the moment it takes its name, and the
// system deletes every such file when the process ends, however it ends; the marks are set and
// cleared under a lock, which this takes first and never gives back. For the console control
// handler, which runs on a thread of its own while the others go on.
[[noreturn]] void end_process_with_members_removed(UINT status);

// --- Staged members (staged_members.cpp) --------------------------------------------------------

// Links the open file `file` as `name` in `folder`, replacing nothing (EEXIST). Returns 0 or an
// errno value; a volume without hard links answers ENOTSUP.
int link_file_as(HANDLE file, HANDLE folder, const std::wstring& name);

// While members are staged: makes the folder `component` of `here` (FILE_CREATE, into `next`) and
// notes it by `path` (beneath the root, without a trailing separator), as one step for the console
// control handler, which never meets a folder made and not yet noted. Returns 0, or an errno value
// with nothing made.
int make_noted_folder(const MemberRoot& root, HANDLE here, const std::wstring& component, std::string_view path,
                      HANDLE& next);

// For the console control handler, before it ends the process: waits for a member being staged, or
// for the final renames, to end, then removes every staged file and every empty folder made for
// the run, and says that nothing was applied. Never gives its lock back.
void remove_staged_members();

// The file of the member in progress, when it is the entry `name` of the open folder `folder`:
// its own handle, or nullptr. Nobody can open such a file, not even this process by its name, so
// a walk that meets it (bundle -o FILE beneath a folder it bundles) learns what it is here.
HANDLE member_file_in_progress(HANDLE folder, std::wstring_view name);
