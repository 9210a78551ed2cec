// Finding the files beneath a folder named on the command line, and opening them again later.
//
// The folder named is the user's choice, so a symbolic link there is followed. Nothing beneath it
// is: each folder is opened from its parent without following a link, and so is each file, in
// both passes. A link swapped in while bundle runs therefore makes an open fail (ELOOP, or ENOTDIR
// where a folder was) rather than lead somewhere else.
#pragma once

#include "platform/inputs.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

enum class EntryKind {
    regular,
    directory,
    symbolic_link,
    other,       // a FIFO, socket or device
    unreadable,  // a folder that could not be opened or read, or an entry that could not be looked at
};

// One thing met in a walk.
struct WalkEntry {
    SystemHandle dir;       // the open folder holding it (NO_HANDLE for an unreadable folder)
    const char* entry;      // its name in `dir` (nullptr for an unreadable folder)
    std::string_view name;  // the folder named, "/", and its path beneath
    EntryKind kind;
    int error;  // for EntryKind::unreadable, the errno value
};

// Called for each entry; for a folder, returns whether to go into it (for anything else the
// result is ignored).
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Told of each folder a walk reads, the top one too: `entered` once its entries are read and
// before any of them is visited, with the open folder and its name; `left` once all were. So what
// a folder's own files say can hold for what is in it, and for no longer.
struct FolderVisitor {
    std::function<void(SystemHandle dir, std::string_view name)> entered;
    std::function<void()> left;
};

// Walks the tree beneath the open folder `dir`, whose name is `name` (without a trailing slash,
// unless it is "/"), and takes `dir` over: it is closed when the walk is done. Entries come depth
// first, in byte order of their whole names (so "a-b" before "a/x" before "a0"); a folder comes
// just before what is in it. "." and ".." are left out. A folder that cannot be opened or read is
// visited as unreadable, in its place, and its contents are not (nor is `folders` told of it).
void walk_directory(SystemHandle dir, const std::string& name, const WalkVisitor& visit,
                    const FolderVisitor* folders = nullptr);

// The folder the last file was opened from, kept open for the next one: the files of one folder
// come one after another.
struct WalkedDirectory {
    std::string path;  // the name up to and including its last "/"
    SystemHandle fd = NO_HANDLE;
};

// Opens again the file that a walk from the folder `name.substr(0, below)`, taken relative to
// `top`, met at `name`: the folder named is followed if it is a link, nothing beneath it is.
// Returns 0 with `file` set, or an errno value (ELOOP or ENOTDIR where a link now stands).
int open_walked_file(SystemHandle top, const std::string& name, std::size_t below, WalkedDirectory& cache,
                     SystemHandle& file);

// Closes the folder kept open, if any.
void forget_walked_directory(WalkedDirectory& cache);
