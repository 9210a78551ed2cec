// Files read to be bundled, each system its own way (posix/inputs.cpp). A file named by the user is
// followed if it is a link; nothing met beneath a folder so named is. Each file is opened twice,
// once to be checked and once to be written, and its stamp tells whether it changed in between.
// Files are read with read_some and closed with close_handle (streams.h).
#pragma once

#include "platform/placement.h"
#include "platform/streams.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class FileKind { regular, directory, symbolic_link, other };

// A moment as the file system keeps it.
struct FileTime {
    std::int64_t seconds;
    std::int64_t nanoseconds;
    bool operator==(const FileTime&) const = default;
};

// What tells whether a file changed between two looks at it. The modification time can be set
// back by anyone who may write the file; the change time cannot, and moves with every write.
struct FileStamp {
    std::uint64_t device;
    std::uint64_t inode;
    std::uint64_t size;
    FileTime modified;
    FileTime changed;
    bool operator==(const FileStamp&) const = default;
};

inline bool same_stamp(const FileStamp& a, const FileStamp& b)
{
    return a == b;
}

struct FileFacts {
    FileKind kind;
    FileStamp stamp;
};

// The folder that relative names are taken from when no other is named.
SystemHandle current_folder();

// Opens the folder `path`, taken from `at` and followed if it is a link (the user named it).
// Returns 0 or an errno value.
int open_folder(SystemHandle at, const char* path, SystemHandle& folder);

// Opens `path`, taken from `at` and followed if it is a link, to be read. It may turn out to be a
// folder (to be walked) or anything else (to be refused): opening a FIFO does not wait for a writer.
int open_input(SystemHandle at, const char* path, SystemHandle& file);

// Whether a component of `path` from byte `from` on (taken from `at` as open_input takes it) is a
// name the system takes for another file's: on Windows, the short (8.3) name of a file or folder
// that stands under another long name, so that a member named by `path` would hold a file of
// another name. Returns 0 or OTHER_NAME (placement.h); a component that cannot be opened is left
// for open_input to report. Other systems have no such names: always 0.
int check_other_names(SystemHandle at, const char* path, std::size_t from);

// Opens the entry `name` of `folder` to be read, without following a link: ELOOP where a link
// stands.
int open_entry(SystemHandle folder, const char* name, SystemHandle& file);

// Opens the entry `name` of `folder` as a folder, without following a link: ELOOP or ENOTDIR
// where a link stands.
int open_subfolder(SystemHandle folder, const char* name, SystemHandle& sub);

int file_facts(SystemHandle file, FileFacts& facts);

struct FolderEntry {
    std::string name;
    FileKind kind;
    int error;  // not 0 when the entry could not be looked at: its kind is then unknown
};

// Every entry of the open `folder` but "." and "..", in no particular order; the folder stays
// open. Returns 0 or the errno value of a failed read.
int read_folder(SystemHandle folder, std::vector<FolderEntry>& entries);
