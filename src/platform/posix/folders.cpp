// The folder a member goes into, reached from the root without following any link: in one call
// where the system has one (open_folder_beneath), else, or when that call cannot finish the job,
// one component at a time with O_NOFOLLOW, making each missing folder on the way.
#include "platform/posix/member_files.h"

#include "platform/process.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void close_folder(const MemberRoot& root, int fd)
{
    // A folder descriptor holds nothing to write out: a failed close loses nothing.
    if (fd != root.fd)
        (void)close(fd);
}

// Why `name` in `dir_fd` could not be opened as a folder: a symbolic link, or what open said.
// Systems differ in the errno for a link refused by O_NOFOLLOW; ask the entry itself.
int refusal_of_component(int dir_fd, const char* name, int error)
{
    struct stat st{};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return LINK_IN_PATH;
    return error;
}

// A folder opened on the way to a member's: its descriptor (-1 when it could not be), and whether
// the call that opened it made it.
struct Reached {
    int fd;
    bool made;
};

// Opens the folder `component` of `here`, making it where it is missing: with 0777 less the
// umask, and noted as made for the run (`made_path`, its path from the root) while members are
// staged. Returns the folder reached, with `error` set when it could not be opened.
Reached open_or_make(const MemberRoot& root, int here, const char* component, std::string_view made_path, int& error)
{
    bool made = false;
    int fd = openat(here, component, FOLDER_OPEN_FLAGS | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        int mkdir_error = 0;
        auto make = [&] {
            made = mkdirat(here, component, 0777) == 0;
            mkdir_error = errno;
            if (made && root.staged) {
                if (int noted = note_folder_made(*root.staged, made_path)) {
                    // Not noted, so not to be left behind: it is empty, being new.
                    (void)unlinkat(here, component, AT_REMOVEDIR);
                    return noted;
                }
            }
            return 0;
        };
        // While members are staged, a signal between making a folder and noting it would leave
        // it behind: the two are one step for the handler.
        if (int noted = root.staged ? with_signals_held(make) : make()) {
            error = noted;
            return Reached{-1, false};
        }
        // If another made it first, it is opened like any other.
        if (made || mkdir_error == EEXIST)
            fd = openat(here, component, FOLDER_OPEN_FLAGS | O_NOFOLLOW);
    }
    if (fd < 0)
        error = refusal_of_component(here, component, errno);
    return Reached{fd, made && fd >= 0};
}

// Opens `path` (zero-terminated, relative, no ".." component) beneath the root one component at a
// time, never following a link, making each missing folder on the way. `whole` is the path as it
// was before the walk cut it into components, for open_or_make to note a folder made by.
// On success `reached` is the folder it ends in, and says whether the walk made that one.
int walk_beneath(const MemberRoot& root, char* path, std::string_view whole, Reached& reached)
{
    bool made_last = false;
    int here = root.fd;
    for (char* component = path; *component != '\0';) {
        char* slash = std::strchr(component, '/');
        char* next = slash ? slash + 1 : component + std::strlen(component);
        if (slash)
            *slash = '\0';
        if (*component != '\0' && std::strcmp(component, ".") != 0) {
            const auto end = static_cast<std::size_t>(component - path) + std::strlen(component);
            int error = 0;
            const Reached opened = open_or_make(root, here, component, whole.substr(0, end), error);
            close_folder(root, here);
            if (opened.fd < 0)
                return error;
            here = opened.fd;
            made_last = opened.made;
        }
        component = next;
    }
    reached = Reached{here, made_last};
    return 0;
}

// The whole path in one call. Returns 0 with `dir_fd` set, or the error to report; nothing when
// the walk must do it (a folder is missing, the call is not to be had, or a rename raced it).
std::optional<int> open_at_once(MemberRoot& root, const char* path, int& dir_fd)
{
    int fd = open_folder_beneath(root.fd, path);
    if (fd >= 0) {
        dir_fd = fd;
        return 0;
    }
    switch (errno) {
    case ELOOP:  // a link stood in the way
        return LINK_IN_PATH;
    case ENOENT:        // the walk makes what is missing
    case EAGAIN:        // a rename raced the lookup; the walk does not mind
    case ENAMETOOLONG:  // a path past the system's limit: the walk takes it a component at a time
        return std::nullopt;
    case ENOSYS:  // an older kernel, a filter that forbids the call, or none on this system
    case EPERM:
    case EINVAL:
    case E2BIG:
        root.use_one_call_open = false;
        return std::nullopt;
    default:
        return errno;
    }
}

}  // namespace

int open_member_folder(MemberRoot& root, MemberTarget& target, std::string_view folder)
{
    assert(target.dir_fd < 0 && target.fd < 0 && "open_member_folder on a target in use");
    target.comparison.folder_made = false;
    if (folder.empty()) {
        target.dir_fd = root.fd;
        return 0;
    }
    if (folder.size() >= sizeof target.path)
        return ENAMETOOLONG;
    std::memcpy(target.path, folder.data(), folder.size());
    target.path[folder.size()] = '\0';
    // The call at once opens only what exists; the walk may make the folder.
    Reached reached{-1, false};
    std::optional<int> at_once = root.use_one_call_open ? open_at_once(root, target.path, reached.fd) : std::nullopt;
    int result = at_once ? *at_once : walk_beneath(root, target.path, folder, reached);
    if (result == 0) {
        target.dir_fd = reached.fd;
        target.comparison.folder_made = reached.made;
    }
    return result;
}

void close_member_folder(const MemberRoot& root, MemberTarget& target)
{
    if (target.dir_fd >= 0)
        close_folder(root, target.dir_fd);
    target.dir_fd = -1;
}

bool member_folder_empty(const MemberTarget& target)
{
    // Read through a descriptor of its own: the target's may only reach the folder, not list it.
    int fd = openat(target.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;  // an unreadable folder: cannot tell
    DIR* listing = fdopendir(fd);
    if (!listing) {
        (void)close(fd);  // read-only: nothing to lose
        return false;
    }
    bool empty = true;
    errno = 0;
    while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    if (errno != 0)
        empty = false;  // the listing broke off: cannot tell
    (void)closedir(listing);  // read-only: nothing to lose
    return empty;
}
