// Finding the files beneath a directory named on the command line, and opening them again later.
//
// The directory named is the user's choice, so a symbolic link there is followed. Nothing beneath
// it is: each directory is opened relative to its parent with O_NOFOLLOW, and so is each file, in
// both passes. A link swapped in while bundle runs therefore makes an open fail (ELOOP, or
// ENOTDIR where a directory was) rather than lead somewhere else.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// How every input file is opened. O_NONBLOCK keeps a FIFO from hanging the open; it is refused as
// not a regular file, and a regular file's reads ignore the flag. A file found in a walk is opened
// with O_NOFOLLOW besides.
constexpr int INPUT_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

enum class EntryKind {
    regular,
    directory,
    symbolic_link,
    other,       // a FIFO, socket or device
    unreadable,  // a directory that could not be opened or read, or an entry that could not be looked at
};

// One thing met in a walk.
struct WalkEntry {
    int dir;                // the open directory holding it (-1 for an unreadable directory)
    const char* entry;      // its name in `dir` (nullptr for an unreadable directory)
    std::string_view name;  // the directory named, "/", and its path beneath
    EntryKind kind;
    int error;  // for EntryKind::unreadable, the errno value
};

// Called for each entry; for a directory, returns whether to go into it (for anything else the
// result is ignored).
using WalkVisitor = std::function<bool(const WalkEntry&)>;

// Walks the tree beneath the open directory `dir`, whose name is `name` (without a trailing
// slash, unless it is "/"), and takes `dir` over: it is closed when the walk is done. Entries come
// depth first, in byte order of their whole names (so "a-b" before "a/x" before "a0"); a directory
// comes just before what is in it. "." and ".." are left out. A directory that cannot be opened
// or read is visited as unreadable, in its place, and its contents are not.
void walk_directory(int dir, const std::string& name, const WalkVisitor& visit);

// The directory the last file was opened from, kept open for the next one: the files of one
// directory come one after another.
struct WalkedDirectory {
    std::string path;  // the name up to and including its last "/"
    int fd = -1;
};

// Opens again the file that a walk from the directory `name.substr(0, below)`, taken relative to
// `top`, met at `name`: the directory named is followed if it is a link, nothing beneath it is.
// Returns the descriptor, or -1 with errno set (ELOOP or ENOTDIR where a link now stands).
int open_walked_file(int top, const std::string& name, std::size_t below, WalkedDirectory& cache);

// Closes the directory kept open, if any.
void forget_walked_directory(WalkedDirectory& cache);
