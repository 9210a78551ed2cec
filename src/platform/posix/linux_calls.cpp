/*
 * Linux calls behind the POSIX shortcuts: open a folder beneath a root without following links,
 * make an unnamed file in a folder, link it to a name one of two ways, and rename without
 * replacing. Each returns the system call's result, -1 with errno set on failure.
 */
#include "platform/posix/shortcuts.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

const int FOLDER_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

int open_folder_beneath(int root, const char* path)
{
    open_how how{};
    how.flags = FOLDER_OPEN_FLAGS;
    // The path may not climb out of `root` by an absolute path or "..", nor pass through any link.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, root, path, &how, sizeof how));
}

int create_unnamed_file(int dir, mode_t mode)
{
    return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int link_unnamed_file(LinkMethod method, int fd, int dir, const char* name)
{
    if (method == LinkMethod::empty_path)
        return linkat(fd, "", dir, name, AT_EMPTY_PATH);
    char proc_path[32];  // "/proc/self/fd/" and at most 11 characters of an int: always fits
    (void)std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    // The /proc entry is a link to the open file itself; following it links that file under
    // `name`.
    return linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW);
}

int rename_no_replace(int dir, const char* from, const char* to)
{
    return renameat2(dir, from, dir, to, RENAME_NOREPLACE);
}
