/*
 * Gives every shortcut its "not here" answer, so callers take the portable road: ENOSYS for folder
 * opening and renames, EOPNOTSUPP for unnamed files.
 */
#include "platform/posix/shortcuts.h"

#include <cerrno>
#include <fcntl.h>

#if defined(O_SEARCH)
// Search-only access lets a folder be reached into without permission to list it.
const int FOLDER_OPEN_FLAGS = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
const int FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

int open_folder_beneath(int, const char*)
{
    errno = ENOSYS;
    return -1;
}

int create_unnamed_file(int, mode_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

int link_unnamed_file(LinkMethod, int, int, const char*)
{
    errno = EOPNOTSUPP;
    return -1;
}

int rename_no_replace(int, const char*, const char*)
{
    errno = ENOSYS;
    return -1;
}
