// Member files: each written in full where nobody can see it, then given its name.
//
// Three rules make this safe against a hostile bundle and a hostile neighbour in the folder.
//
// Paths. A member goes into the directory that its path names when the member is started, reached
// from the root without following any symbolic link: on Linux openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS resolves the whole directory part in one call, elsewhere (or when that call
// is refused) it is walked one component at a time with O_NOFOLLOW. Missing directories are made on
// that walk, never through a link. Nothing is cached from one member to the next, so a directory
// moved away between members never receives the next one. A directory moved while one of its
// members is being written takes that member with it: the descriptor goes where the directory goes.
//
// Contents. Until the member is whole, nobody but us can open it. Where the system allows, it is an
// unnamed file (O_TMPFILE): it has no name at all until linkat gives it its own, and a SIGKILL
// leaves nothing. Elsewhere it is a temporary file ".unbundle-XXXXXXXXXXXX" beside the member,
// created owner-only (0600). Either way it gets its final permission bits before it takes a name
// anybody else can open: those of a regular file it replaces, else 0666 less the umask.
//
// Names. Nothing at the member's name changes until the new file is complete, and then only by one
// atomic step: a link or a no-replace rename where the member must not replace anything, a rename
// over the old entry where it may. A full disk, a quota, a file-size limit or a signal leaves what
// stood at the name exactly as it was.
#include "platform/member_file.h"

#include "bundle/names.h"
#include "platform/cleanup.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && !defined(UNBUNDLE_POSIX_ONLY)
#include <linux/openat2.h>
#include <sys/syscall.h>
#define UNBUNDLE_LINUX_CALLS 1
#else
#define UNBUNDLE_LINUX_CALLS 0
#endif

namespace {

constexpr char TEMP_PREFIX[] = ".unbundle-";  // README: how to spot a temporary file left by SIGKILL
constexpr std::size_t TEMP_RANDOM_CHARS = 12;  // base-32 digits: 60 bits
constexpr std::size_t TEMP_NAME_SIZE = sizeof TEMP_PREFIX - 1 + TEMP_RANDOM_CHARS + 1;
// With 60 random bits a name, even one clash is rare; a run of them means the directory answers
// EEXIST for another reason, and trying on would not help.
constexpr int TEMP_NAME_ATTEMPTS = 64;

// Directories are opened only to reach into them; where the system can, without reading them,
// so that a directory we may write to but not list still takes members.
#if UNBUNDLE_LINUX_CALLS
constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int DIRECTORY_FLAGS = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int DIRECTORY_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// What the signal handler may read: the temporary file that exists under a name of ours. `active`
// is raised once the name is complete and before the file can exist, and lowered only after the
// file is gone or renamed, so the handler never misses a temporary file; at worst it unlinks a
// name that is not there (or a leftover of our own). An unnamed file needs no such care.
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

void close_dir(const MemberFiles& files, int dir_fd)
{
    // A directory descriptor holds nothing to write out: a failed close loses nothing.
    if (dir_fd != files.root_fd)
        (void)close(dir_fd);
}

// --- Directories -------------------------------------------------------------------------------

// Why `name` in `dir_fd` could not be opened as a directory: a symbolic link, or what open said.
// Systems differ in the errno for a link refused by O_NOFOLLOW; ask the entry itself.
int refusal_of_component(int dir_fd, const char* name, int error)
{
    struct stat st{};
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return LINK_IN_PATH;
    return error;
}

// Opens `path` (zero-terminated, relative, no ".." component) beneath the root one component at a
// time, never following a link, making each missing directory on the way.
int walk_beneath(const MemberFiles& files, char* path, int& dir_fd)
{
    int here = files.root_fd;
    for (char* component = path; *component != '\0';) {
        char* slash = std::strchr(component, '/');
        char* next = slash ? slash + 1 : component + std::strlen(component);
        if (slash)
            *slash = '\0';
        if (*component != '\0' && std::strcmp(component, ".") != 0) {
            int fd = openat(here, component, DIRECTORY_FLAGS | O_NOFOLLOW);
            if (fd < 0 && errno == ENOENT) {
                // Made with 0777 less the umask; if another made it first, it is opened like any other.
                if (mkdirat(here, component, 0777) == 0 || errno == EEXIST)
                    fd = openat(here, component, DIRECTORY_FLAGS | O_NOFOLLOW);
            }
            if (fd < 0) {
                int error = refusal_of_component(here, component, errno);
                close_dir(files, here);
                return error;
            }
            close_dir(files, here);
            here = fd;
        }
        component = next;
    }
    dir_fd = here;
    return 0;
}

#if UNBUNDLE_LINUX_CALLS
// The whole path in one call, as the walk would resolve it. -1 with errno as openat2 leaves it.
int open_beneath(const MemberFiles& files, const char* path)
{
    open_how how{};
    how.flags = DIRECTORY_FLAGS;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, files.root_fd, path, &how, sizeof how));
}
#endif

// Opens the directory a member goes into: `dir`, a member name's directory part (up to and with
// its last '/'), beneath the root; made where it is missing.
int open_member_dir(MemberFiles& files, std::string_view dir, int& dir_fd)
{
    if (dir.empty()) {
        dir_fd = files.root_fd;
        return 0;
    }
    std::memcpy(files.path, dir.data(), dir.size());
    files.path[dir.size()] = '\0';
#if UNBUNDLE_LINUX_CALLS
    if (files.use_openat2) {
        dir_fd = open_beneath(files, files.path);
        if (dir_fd >= 0)
            return 0;
        switch (errno) {
        case ELOOP:  // RESOLVE_NO_SYMLINKS met a link
            return LINK_IN_PATH;
        case ENOENT:  // the walk makes what is missing
        case EAGAIN:  // a rename raced the lookup; the walk does not mind
            break;
        case ENOSYS:  // an older kernel, or a filter that forbids the call
        case EPERM:
        case EINVAL:
        case E2BIG:
            files.use_openat2 = false;
            break;
        default:
            return errno;
        }
    }
#endif
    return walk_beneath(files, files.path, dir_fd);
}

// --- Temporary names ---------------------------------------------------------------------------

void make_temp_name(MemberFiles& files, char* out)
{
    // O_EXCL decides; the name only has to make clashes rare.
    std::uint64_t x = files.name_seed ^ (++files.names_made * 0x9E3779B97F4A7C15u);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuv";
    static_assert(sizeof digits - 1 == 32, "five bits a character");
    std::memcpy(out, TEMP_PREFIX, sizeof TEMP_PREFIX - 1);
    char* p = out + sizeof TEMP_PREFIX - 1;
    for (std::size_t i = 0; i < TEMP_RANDOM_CHARS; ++i, x >>= 5)
        *p++ = digits[x & 31];
    *p = '\0';
}

// Runs `attempt` (an *at call making something at in_progress.temp_name) under fresh temporary
// names until one is free. Returns its result; in_progress is active when it succeeded.
template <typename Attempt>
int under_temp_name(MemberFiles& files, int dir_fd, Attempt attempt)
{
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        make_temp_name(files, in_progress.temp_name);
        in_progress.dir_fd = dir_fd;
        set_in_progress(true);
        int result = attempt();
        int error = errno;
        if (result >= 0)
            return result;
        set_in_progress(false);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void discard_temp(const MemberFiles& files)
{
    // Nothing more can be done if it will not go; the name tells what it is.
    (void)unlinkat(files.dir_fd, in_progress.temp_name, 0);
    set_in_progress(false);
}

// --- Giving an unnamed file its name -----------------------------------------------------------

#if UNBUNDLE_LINUX_CALLS
// Links the unnamed file open at `fd` as `name` in `dir_fd`; never replaces anything (EEXIST).
int link_unnamed(const MemberFiles& files, int fd, int dir_fd, const char* name)
{
    if (files.link_method == LinkMethod::empty_path)
        return linkat(fd, "", dir_fd, name, AT_EMPTY_PATH);
    char proc_path[32];  // "/proc/self/fd/" and at most 11 characters of an int: always fits
    (void)std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc_path, dir_fd, name, AT_SYMLINK_FOLLOW);
}

// How unnamed files can be linked here: directly, which needs a privilege, or through /proc.
// Found out once, on an empty unnamed file of its own: a file once linked and unlinked again can
// never be linked a second time. If neither works, files get temporary names from then on.
void find_link_method(MemberFiles& files, int dir_fd)
{
    files.link_method = LinkMethod::none;
    int probe = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe < 0)
        return;
    for (LinkMethod method : {LinkMethod::empty_path, LinkMethod::proc_fd}) {
        files.link_method = method;
        if (under_temp_name(files, dir_fd, [&] { return link_unnamed(files, probe, dir_fd, in_progress.temp_name); }) == 0) {
            (void)unlinkat(dir_fd, in_progress.temp_name, 0);  // empty: nothing lost if it stays
            set_in_progress(false);
            break;
        }
        files.link_method = LinkMethod::none;
    }
    (void)close(probe);  // empty and unlinked: nothing to lose
}

// A file without a name, in `dir_fd`, made with 0666 less the umask. -1 when the system has none.
int create_unnamed(MemberFiles& files, int dir_fd)
{
    if (!files.use_unnamed_files)
        return -1;
    int fd = openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        // The file system cannot make unnamed files: use temporary names from then on.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            files.use_unnamed_files = false;
        return -1;
    }
    if (files.link_method == LinkMethod::unknown)
        find_link_method(files, dir_fd);
    if (files.link_method == LinkMethod::none) {
        (void)close(fd);  // empty and unnamed: nothing to lose
        files.use_unnamed_files = false;
        return -1;
    }
    return fd;
}
#endif

// --- The member's file -------------------------------------------------------------------------

// Creates the member's file in files.dir_fd: unnamed where possible, else under a temporary name,
// owner-only. Returns 0 or an errno value.
int create_member_file(MemberFiles& files)
{
#if UNBUNDLE_LINUX_CALLS
    files.fd = create_unnamed(files, files.dir_fd);
    if (files.fd >= 0) {
        files.unnamed = true;
        return 0;
    }
    if (files.use_unnamed_files)
        return errno;  // unnamed files work here: the directory itself refused (EACCES, ENOSPC, ...)
#endif
    files.unnamed = false;
    files.fd = under_temp_name(files, files.dir_fd, [&] {
        return openat(files.dir_fd, in_progress.temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    // On failure nothing of ours is there to remove: the name last tried may be someone else's.
    return files.fd < 0 ? errno : 0;
}

int flush(MemberFiles& files)
{
    if (files.error == 0 && files.buffered > 0)
        files.error = write_all(files.fd, files.buffer, files.buffered);
    files.buffered = 0;
    return files.error;
}

// Ends the member's file, keeping the first error (a late write error of a network file system
// shows only here).
int close_member_file(MemberFiles& files, int error)
{
    int fd = files.fd;
    files.fd = -1;
    if (close(fd) != 0 && error == 0)
        return errno;
    return error;
}

// Ends a member that failed after its file was created; the file goes, nothing else changes.
int fail(MemberFiles& files, int error)
{
    if (files.fd >= 0)
        (void)close_member_file(files, 0);  // being removed: its close has nothing left to report
    if (!files.unnamed && in_progress.active)
        discard_temp(files);
    return error;
}

// What stands at the member's name now: ENOENT for nothing, 0 with `st` filled, or an errno value.
int look_at_name(const MemberFiles& files, struct stat& st)
{
    return fstatat(files.dir_fd, files.final_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// The bits a member's file takes, given what `look_at_name` found: a regular file's own (never
// setuid, setgid or sticky: those were meant for the old contents), else the ones of a new file.
mode_t final_mode(const MemberFiles& files, int looked, const struct stat& st)
{
    return looked == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : files.new_file_mode;
}

// Renames the temporary file over the member's name; whatever stood there is replaced.
int rename_over(MemberFiles& files)
{
    if (renameat(files.dir_fd, in_progress.temp_name, files.dir_fd, files.final_name) != 0)
        return errno;
    set_in_progress(false);
    return 0;
}

// Gives the temporary file the member's name only if nothing stands there. Returns 0, NAME_TAKEN,
// or an errno value.
int rename_new(MemberFiles& files)
{
#if UNBUNDLE_LINUX_CALLS
    if (renameat2(files.dir_fd, in_progress.temp_name, files.dir_fd, files.final_name, RENAME_NOREPLACE) == 0) {
        set_in_progress(false);
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)  // EINVAL: the file system has no such rename
        return errno == EEXIST ? NAME_TAKEN : errno;
#endif
    // A link cannot replace anything either; then the temporary name goes.
    if (linkat(files.dir_fd, in_progress.temp_name, files.dir_fd, files.final_name, 0) == 0) {
        discard_temp(files);
        return 0;
    }
    if (errno == EEXIST)
        return NAME_TAKEN;
    // A file system without hard links: the look just before is the best left.
    struct stat st{};
    int looked = look_at_name(files, st);
    if (looked == 0)
        return NAME_TAKEN;
    return looked == ENOENT ? rename_over(files) : looked;
}

// Puts a finished temporary file at the member's name. The file is still owner-only: it gets
// its final bits first, from what stands at the name now.
int place_temp_file(MemberFiles& files, Placement placement)
{
    struct stat st{};
    int looked = look_at_name(files, st);
    if (looked != 0 && looked != ENOENT)
        return fail(files, looked);
    if (looked == 0 && placement == Placement::keep_existing)
        return fail(files, NAME_TAKEN);
    if (looked == 0 && S_ISDIR(st.st_mode))
        return fail(files, EISDIR);
    // The temporary file was made 0600, less the umask.
    mode_t mode = final_mode(files, looked, st);
    if (mode != (0600 & files.new_file_mode) && fchmod(files.fd, mode) != 0)
        return fail(files, errno);
    if (int error = close_member_file(files, 0))
        return fail(files, error);
    // Nothing stood there a moment ago: a rename must not replace what came since.
    int error = looked == ENOENT ? rename_new(files) : rename_over(files);
    if (error == NAME_TAKEN && placement == Placement::replace)
        error = rename_over(files);  // the newcomer is replaced, as an old file would have been
    return error ? fail(files, error) : 0;
}

#if UNBUNDLE_LINUX_CALLS
// Puts a finished unnamed file at the member's name.
int place_unnamed_file(MemberFiles& files, Placement placement)
{
    // Most members are new files: a link puts them in place and cannot replace anything.
    if (link_unnamed(files, files.fd, files.dir_fd, files.final_name) == 0) {
        if (int error = close_member_file(files, 0)) {
            // Nothing stood at the name, so taking the incomplete file away restores what was there.
            (void)unlinkat(files.dir_fd, files.final_name, 0);
            return error;
        }
        return 0;
    }
    if (errno != EEXIST)
        return fail(files, errno);
    if (placement == Placement::keep_existing)
        return fail(files, NAME_TAKEN);

    // The name is taken and the member replaces it: final bits, a temporary name, a rename.
    struct stat st{};
    int looked = look_at_name(files, st);
    if (looked != 0 && looked != ENOENT)
        return fail(files, looked);
    if (looked == 0 && S_ISDIR(st.st_mode))
        return fail(files, EISDIR);
    if (fchmod(files.fd, final_mode(files, looked, st)) != 0)
        return fail(files, errno);
    if (under_temp_name(files, files.dir_fd, [&] { return link_unnamed(files, files.fd, files.dir_fd, in_progress.temp_name); }) != 0)
        return fail(files, errno);
    files.unnamed = false;
    if (int error = close_member_file(files, 0))
        return fail(files, error);
    int error = rename_over(files);
    return error ? fail(files, error) : 0;
}
#endif

// --- The host ----------------------------------------------------------------------------------

// The seam's order is open, write..., close, one member at a time; a driver that breaks it is
// caught here in a debug build rather than writing to a descriptor it does not own.
int member_open(void* context, std::string_view name)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.fd < 0 && "member_open while a member is open");
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    std::size_t final_start = name.rfind('/') + 1;  // 0 when there is no '/'
    std::string_view final = name.substr(final_start);
    if (int error = open_member_dir(files, name.substr(0, final_start), files.dir_fd))
        return error;
    std::memcpy(files.final_name, final.data(), final.size());
    files.final_name[final.size()] = '\0';
    files.error = 0;
    files.buffered = 0;
    if (int error = create_member_file(files)) {
        close_dir(files, files.dir_fd);
        files.dir_fd = files.root_fd;
        return error;
    }
    return 0;
}

void member_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.fd >= 0 && "member_write with no member open");
    if (files.error != 0)
        return;
    if (count >= sizeof files.buffer / 2) {
        // Large runs go out straight from the caller's block, without a copy.
        if (flush(files) == 0)
            files.error = write_all(files.fd, bytes, count);
        return;
    }
    if (files.buffered + count > sizeof files.buffer && flush(files) != 0)
        return;
    std::memcpy(files.buffer + files.buffered, bytes, count);
    files.buffered += count;
}

int member_close(void* context, Placement placement)
{
    auto& files = *static_cast<MemberFiles*>(context);
    assert(files.fd >= 0 && "member_close with no member open");
    int error = flush(files);
    if (error != 0)
        error = fail(files, error);
#if UNBUNDLE_LINUX_CALLS
    else if (files.unnamed)
        error = place_unnamed_file(files, placement);
#endif
    else
        error = place_temp_file(files, placement);
    close_dir(files, files.dir_fd);
    files.dir_fd = files.root_fd;
    return error;
}

bool member_announce(void* context, std::string_view name)
{
    const auto& files = *static_cast<const MemberFiles*>(context);
    if (files.announce_to) {
        // The names are a courtesy: if nobody reads them, the members still go where they belong,
        // and the failure kept in the output is reported at the end.
        Output& out = *files.announce_to;
        if (output_put(out, escape_name(name) + "\n") && files.announce_each_at_once)
            (void)output_flush(out);
    }
    return true;
}

const char* member_error_text(int error)
{
    if (error == LINK_IN_PATH)
        return "refused: a symbolic link stands in the member's directory path";
    return std::strerror(error);
}

void member_warn(void*, std::string_view what, std::string_view reason)
{
    warn(what, reason);
}

}  // namespace

void remove_member_in_progress()
{
    if (in_progress.active)
        (void)unlinkat(in_progress.dir_fd, in_progress.temp_name, 0);
}

int open_member_root(MemberFiles& files, const char* directory, Output* announce_to)
{
    files.root_fd = open(directory ? directory : ".", DIRECTORY_FLAGS);
    if (files.root_fd < 0)
        return errno;
    files.dir_fd = files.root_fd;
    files.fd = -1;
    files.unnamed = false;
    files.error = 0;
    files.buffered = 0;
    mode_t mask = umask(0);
    (void)umask(mask);  // puts back what was there: cannot fail
    files.new_file_mode = 0666 & ~mask;
    files.use_openat2 = true;
    files.use_unnamed_files = true;
    files.link_method = LinkMethod::unknown;
    timespec now{};
    // Without a clock the names are still distinct within the run; O_EXCL settles the rest.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        now = timespec{};
    files.name_seed = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                      (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ 1;
    files.names_made = 0;
    files.announce_to = announce_to;
    files.announce_each_at_once = announce_to && isatty(announce_to->fd);
    return 0;
}

void close_member_root(MemberFiles& files)
{
    (void)close(files.root_fd);  // read-only: nothing to lose
    files.root_fd = -1;
}

MemberHost disk_host(MemberFiles& files)
{
    return MemberHost{&files, true, member_open, member_write, member_close, member_announce, member_error_text, member_warn};
}
