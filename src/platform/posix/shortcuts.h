// What Linux does in one call and other POSIX systems cannot do at all. Each call has an answer
// that means "not here" (ENOSYS, EOPNOTSUPP), so the code that uses them takes the portable road
// without an #if of its own: linux_calls.cpp has the calls, portable_calls.cpp the answers, and
// the build picks one (UNBUNDLE_POSIX_ONLY picks the second on Linux too, so that tests reach the
// portable road).
#pragma once

#include <sys/types.h>

// How a folder is opened only to reach into it: where the system can, without reading it, so that
// a folder we may write to but not list still takes members.
extern const int FOLDER_OPEN_FLAGS;

// Opens the folder `path` beneath `root` in one call, following no link at any component. Returns
// the descriptor, or -1 with errno: ELOOP for a link, ENOENT for a missing component, ENOSYS
// (or EPERM, EINVAL, E2BIG from a filter or an old kernel) where there is no such call.
int open_folder_beneath(int root, const char* path);

// A file with no name in the folder `dir`, with `mode` less the umask. -1 with errno; EOPNOTSUPP
// (or EISDIR, EINVAL) where the system or the file system has none.
int create_unnamed_file(int dir, mode_t mode);

// How an unnamed file is given a name: directly, which needs a privilege, or through /proc.
enum class LinkMethod { unknown, empty_path, proc_fd, none };

// Links the unnamed file open at `fd` as `name` in `dir`; never replaces anything (EEXIST).
int link_unnamed_file(LinkMethod method, int fd, int dir, const char* name);

// Renames `from` to `to` in `dir` only if nothing stands at `to` (EEXIST). -1 with errno EINVAL or
// ENOSYS where the system or the file system cannot.
int rename_no_replace(int dir, const char* from, const char* to);
