// What stands at a member's name, looked at without changing anything: for a review, and for a
// member to be compared with the file at its name.
//
// For a review, the folders are walked as folders.cpp walks them (one component at a time,
// O_NOFOLLOW), but a missing one ends the walk instead of being made; for a member, its folder is
// the one start_member opened. Either way the name itself is opened only when it is a regular file.
#include "bundle/names.h"
#include "platform/posix/member_files.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void close_walked(const MemberRoot& root, int fd)
{
    // A folder descriptor holds nothing to write out: a failed close loses nothing.
    if (fd != root.fd)
        (void)close(fd);
}

// Opens the folder part of a name beneath the root. Returns 0 with `dir_fd` (-1: a folder is
// missing, so nothing stands at the name), or the error extraction would meet.
int walk_existing(const MemberRoot& root, std::string_view folder, int& dir_fd)
{
    int here = root.fd;
    std::string component;
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find('/', start);
        if (end == std::string_view::npos)
            end = folder.size();
        component.assign(folder.substr(start, end - start));
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        int fd = openat(here, component.c_str(), FOLDER_OPEN_FLAGS | O_NOFOLLOW);
        if (fd < 0) {
            int error = errno;
            struct stat st{};
            if (fstatat(here, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                error = LINK_IN_PATH;
            close_walked(root, here);
            if (error == ENOENT) {
                dir_fd = -1;
                return 0;
            }
            return error;
        }
        close_walked(root, here);
        here = fd;
    }
    dir_fd = here;
    return 0;
}

int look_in_folder(int dir_fd, const char* final_name, StandingEntry& entry)
{
    struct stat st{};
    if (fstatat(dir_fd, final_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(st.st_mode)) {
        entry.kind = StandingKind::link;
        char text[MAX_LINK_TEXT];
        ssize_t length = readlinkat(dir_fd, final_name, text, sizeof text);
        // Gone or changed since: its text is simply not known, and it is shown as replaced anyway.
        if (length >= 0 && static_cast<std::size_t>(length) < sizeof text) {
            entry.link_text.assign(text, static_cast<std::size_t>(length));
            entry.link_text_known = true;
        }
        return 0;
    }
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode)) {
        entry.kind = StandingKind::other;
        return 0;
    }
    // Never a link (O_NOFOLLOW), never a wait on what came since (O_NONBLOCK).
    int fd = openat(dir_fd, final_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    if (fstat(fd, &st) != 0) {
        int error = errno;
        (void)close(fd);  // read-only: nothing to lose
        return error;
    }
    if (!S_ISREG(st.st_mode)) {  // replaced since it was looked at
        (void)close(fd);         // read-only: nothing to lose
        if (S_ISDIR(st.st_mode))
            return EISDIR;
        entry.kind = StandingKind::other;
        return 0;
    }
    entry.kind = StandingKind::file;
    entry.file = fd;
    return 0;
}

}  // namespace

int open_standing_file(const MemberTarget& target, std::string_view final_name, StandingFile& standing)
{
    assert(target.dir_fd >= 0 && target.fd < 0 && "open_standing_file without its folder");
    // start_member has checked the length against the same buffer size.
    char name[sizeof target.final_name];
    if (final_name.size() >= sizeof name)
        return ENAMETOOLONG;
    std::memcpy(name, final_name.data(), final_name.size());
    name[final_name.size()] = '\0';
    // A look first, so that nothing but a regular file is ever opened (opening a FIFO to read
    // would let its writer go on); where nothing stands, it is the only call this costs.
    struct stat st{};
    if (fstatat(target.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    // Never a link, never a wait, never a terminal of ours: whatever came since the look.
    int fd = openat(target.dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
        (void)close(fd);  // read-only: nothing to lose
        return EINVAL;
    }
    standing = StandingFile{fd, static_cast<std::uint64_t>(st.st_size)};
    return 0;
}

int look_at_member_name(const MemberRoot& root, std::string_view name, StandingEntry& entry)
{
    entry = StandingEntry{StandingKind::nothing, NO_HANDLE, false, {}};
    const std::size_t final_start = final_component_start(name);
    int dir_fd = -1;
    if (int error = walk_existing(root, name.substr(0, final_start), dir_fd))
        return error;
    if (dir_fd < 0)
        return 0;
    const std::string final_name(name.substr(final_start));
    int error = look_in_folder(dir_fd, final_name.c_str(), entry);
    close_walked(root, dir_fd);
    return error;
}
