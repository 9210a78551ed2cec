// Member files: written under a temporary name and renamed over the member's name when whole.
//
// Safety comes from two rules. Paths are walked one directory at a time with O_NOFOLLOW, so no
// symbolic link in a member's directory part is ever followed out of the current directory; a
// link at the member's own name is replaced by the rename, its target never opened. And nothing
// at the member's name changes until the new file is complete: a full disk, a quota, a file-size
// limit or a signal leaves the old file as it was.
#include "platform/cleanup.h"
#include "platform/io.h"
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t OUTPUT_BUFFER_SIZE = 128 * 1024;
constexpr char TEMP_PREFIX[] = ".unbundle-";  // README: how to spot a temporary file left by SIGKILL
constexpr std::size_t TEMP_NAME_SIZE = sizeof TEMP_PREFIX - 1 + 16 + 1;
// Not an errno value: a symbolic link stood where a directory of the member's path should be.
constexpr int LINK_IN_PATH = -1;

struct Member {
    int dir_fd = AT_FDCWD;  // the directory the member stands in (owned by the parent cache)
    int fd = -1;            // the temporary file
    int error = 0;          // first failure since member_open
    std::size_t buffered = 0;
    char final_name[LINE_BUFFER_SIZE];
    unsigned char buffer[OUTPUT_BUFFER_SIZE];
};

Member member;

// What the signal handler may read. `active` is raised once the name is complete and before the
// file can exist, and lowered only after the file is gone or renamed, so the handler never misses
// a temporary file; at worst it unlinks a name that is not there (or is a leftover of our own).
// This costs no system call, where blocking signals would cost four per member.
struct InProgress {
    volatile std::sig_atomic_t active;
    int dir_fd;
    char temp_name[TEMP_NAME_SIZE];
};
InProgress in_progress;

void set_in_progress(bool active)
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_progress.active = active ? 1 : 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void close_dir(int dir_fd)
{
    // A read-only directory descriptor holds nothing to write out: a failed close loses nothing.
    if (dir_fd != AT_FDCWD)
        (void)close(dir_fd);
}

// The directory of the last member, kept open: members of one directory tend to come together,
// and walking the path again for each of them would cost a system call per component.
struct ParentCache {
    int fd = AT_FDCWD;
    bool valid = false;
    std::size_t length = 0;
    char path[LINE_BUFFER_SIZE];
};

ParentCache parent;

// Opens `dir`, a member name's directory part (up to and with its last '/'), one component at a
// time, never following a link; or reuses it from the member before.
int open_parent(std::string_view dir, int& dir_fd)
{
    if (dir.empty()) {
        dir_fd = AT_FDCWD;
        return 0;
    }
    if (parent.valid && dir == std::string_view(parent.path, parent.length)) {
        dir_fd = parent.fd;
        return 0;
    }
    close_dir(parent.fd);
    parent.fd = AT_FDCWD;
    parent.valid = false;

    char path[LINE_BUFFER_SIZE];
    std::memcpy(path, dir.data(), dir.size());
    path[dir.size()] = '\0';
    dir_fd = AT_FDCWD;
    char* component = path;
    for (char* slash; (slash = std::strchr(component, '/')) != nullptr; component = slash + 1) {
        *slash = '\0';
        if (*component == '\0' || std::strcmp(component, ".") == 0)
            continue;
        int fd = openat(dir_fd, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        // Systems differ in the errno for a link refused by O_NOFOLLOW; ask the entry itself.
        struct stat st{};
        if (fd < 0 && fstatat(dir_fd, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = LINK_IN_PATH;
        close_dir(dir_fd);
        if (fd < 0)
            return error;
        dir_fd = fd;
    }
    parent.fd = dir_fd;
    parent.valid = true;
    parent.length = dir.size();
    std::memcpy(parent.path, dir.data(), dir.size());
    return 0;
}

void make_temp_name(char* out)
{
    // O_EXCL decides; the name only has to make collisions rare.
    static std::uint64_t seed;
    static std::uint64_t counter;
    if (seed == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        seed = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
               (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ 1;
    }
    std::uint64_t x = seed ^ (++counter * 0x9E3779B97F4A7C15u);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::memcpy(out, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    char* p = out + sizeof TEMP_PREFIX - 1;
    for (int i = 0; i < 12; ++i, x >>= 5)
        *p++ = digits[x & 31];
    *p = '\0';
}

int create_temp(int dir_fd)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        make_temp_name(in_progress.temp_name);
        in_progress.dir_fd = dir_fd;
        set_in_progress(true);
        int fd = openat(dir_fd, in_progress.temp_name,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        int error = errno;
        if (fd >= 0)
            return fd;
        set_in_progress(false);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void discard_temp()
{
    // Nothing more can be done if it will not go; the name tells what it is.
    (void)unlinkat(member.dir_fd, in_progress.temp_name, 0);
    set_in_progress(false);
}

int flush()
{
    if (member.error == 0 && member.buffered > 0)
        member.error = write_all(member.fd, member.buffer, member.buffered);
    member.buffered = 0;
    return member.error;
}

// Ends a member that failed at any step after its temporary file was created.
int fail(int error)
{
    if (member.fd >= 0)
        (void)close(member.fd);  // being removed: its close has nothing left to report
    member.fd = -1;
    discard_temp();
    return error;
}

}  // namespace

void remove_member_in_progress()
{
    if (in_progress.active)
        (void)unlinkat(in_progress.dir_fd, in_progress.temp_name, 0);
}

int member_open(std::string_view name)
{
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    std::size_t final_start = name.rfind('/') + 1;  // 0 when there is no '/'
    std::string_view final = name.substr(final_start);
    int dir_fd = AT_FDCWD;
    if (int error = open_parent(name.substr(0, final_start), dir_fd))
        return error;
    // Nothing to create at "dir/" or "dir/.": those name the directory itself.
    if (final.empty() || final == ".")
        return EISDIR;
    std::memcpy(member.final_name, final.data(), final.size());
    member.final_name[final.size()] = '\0';
    member.dir_fd = dir_fd;
    member.error = 0;
    member.buffered = 0;
    member.fd = create_temp(dir_fd);
    // Nothing of ours to remove: the name last tried may even be someone else's file.
    return member.fd < 0 ? errno : 0;
}

void member_write(void*, const unsigned char* bytes, std::size_t count)
{
    if (member.error != 0)
        return;
    if (count >= OUTPUT_BUFFER_SIZE / 2) {
        // Large runs go out straight from the caller's block, without a copy.
        if (flush() == 0)
            member.error = write_all(member.fd, bytes, count);
        return;
    }
    if (member.buffered + count > OUTPUT_BUFFER_SIZE && flush() != 0)
        return;
    std::memcpy(member.buffer + member.buffered, bytes, count);
    member.buffered += count;
}

namespace {

// Replaces whatever stands at the member's name with the finished temporary file, which is still
// open so that it can take over the permission bits of a regular file that stood there.
int replace_old()
{
    struct stat old{};
    if (fstatat(member.dir_fd, member.final_name, &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode))
            return EISDIR;
        // Never setuid, setgid or sticky: those were meant for the old contents.
        if (S_ISREG(old.st_mode) && fchmod(member.fd, old.st_mode & 0777) != 0)
            return errno;
    } else if (errno != ENOENT) {
        return errno;
    }
    if (close(member.fd) != 0) {
        member.fd = -1;
        return errno;
    }
    member.fd = -1;
    if (renameat(member.dir_fd, in_progress.temp_name, member.dir_fd, member.final_name) != 0)
        return errno;
    return 0;
}

}  // namespace

int member_close()
{
    if (int error = flush())
        return fail(error);
#ifdef RENAME_NOREPLACE
    // Most members are new files: put the file in place first and look for an old one only if
    // the name is taken. That spares a lookup per member, where a directory of small files
    // spends most of its time.
    if (renameat2(member.dir_fd, in_progress.temp_name, member.dir_fd, member.final_name, RENAME_NOREPLACE) == 0) {
        set_in_progress(false);
        int fd = member.fd;
        member.fd = -1;
        if (close(fd) == 0)
            return 0;
        // Only a network file system reports a failed write this late. Nothing stood at the
        // name before, so taking the incomplete file away restores what was there.
        int error = errno;
        (void)unlinkat(member.dir_fd, member.final_name, 0);
        return error;
    }
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
        return fail(errno);
#endif
    if (int error = replace_old())
        return fail(error);
    set_in_progress(false);
    return 0;
}

const char* member_error_text(int error)
{
    if (error == LINK_IN_PATH)
        return "refused: a symbolic link stands in the member's directory path";
    return std::strerror(error);
}
