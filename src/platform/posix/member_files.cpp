// Member files on a POSIX system: each written in full where nobody can see it, then given its
// name in one step. member_files.h states the rules; this is how they are kept here.
//
// Contents. Where the system allows, a member's file is unnamed (O_TMPFILE): it has no name at all
// until linkat gives it its own, and a SIGKILL leaves nothing. Elsewhere it is a temporary file
// beside the member, created owner-only (0600). Either way it gets its final permission bits
// before it takes a name anybody else can open.
//
// Names. A new member is linked (or renamed without replacing) into place, which cannot replace
// what came since; a member that replaces an old file takes a temporary name and is renamed over
// it. A full disk, a quota, a file-size limit or a signal leaves what stood at the name as it was.
#include "platform/posix/member_files.h"

#include "bundle/names.h"
#include "platform/streams.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The only state a signal handler reads; see InProgress. Targets take a slot each when they are
// made, before any member is written (on the thread that starts the process), and give it back
// when they are deleted.
InProgress in_progress[MAX_MEMBER_TARGETS];
MemberTarget* slot_owner[MAX_MEMBER_TARGETS];
// Raised by the signal handler before it looks at the slots: the process is ending.
std::atomic<int> ending;

void set_active(InProgress& progress, bool active)
{
    progress.active.store(active ? 1 : 0);
}

// Begins a step that may make a file under a temporary name. Once the process is ending, the
// handler may already have looked at this slot, so the step must not begin: the thread waits for
// the end, which is moments away.
void begin_creating(InProgress& progress)
{
    progress.creating.store(1);
    if (ending.load() != 0) {
        progress.creating.store(0);
        for (;;)
            (void)pause();
    }
}

void end_creating(InProgress& progress)
{
    progress.creating.store(0);
}

// --- Temporary names ---------------------------------------------------------------------------

// Runs `attempt` (an *at call making something at the slot's temp_name in `dir_fd`) under fresh
// temporary names until one is free. Returns its result; the slot is active when it succeeded.
template <typename Attempt>
int under_temp_name(MemberTarget& target, int dir_fd, Attempt attempt)
{
    InProgress& progress = *target.progress;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        begin_creating(progress);
        make_temp_name(target.temp_names, progress.temp_name);
        progress.dir_fd = dir_fd;
        set_active(progress, true);
        int result = attempt();
        int error = errno;
        if (result < 0)
            set_active(progress, false);
        end_creating(progress);
        if (result >= 0)
            return result;
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

void discard_temp(MemberTarget& target)
{
    // Nothing more can be done if it will not go; the name tells what it is.
    (void)unlinkat(target.dir_fd, target.progress->temp_name, 0);
    set_active(*target.progress, false);
}

// --- Unnamed files -----------------------------------------------------------------------------

// Whether a failure to make or link an unnamed file says that this cannot be done here at all, as
// opposed to not just now (too many open files, a full disk or quota, every temporary name taken),
// when the next member tries again.
bool cannot_ever(int error)
{
    return error == EOPNOTSUPP || error == EPERM || error == EINVAL || error == EISDIR || error == ENOENT ||
           error == EXDEV;
}

// How unnamed files can be linked here, found out on an empty unnamed file of its own: a file once
// linked and unlinked again can never be linked a second time. If neither way can ever work, files
// get temporary names from then on; after a passing failure the method stays unknown, to be found
// out at the next member.
void find_link_method(MemberRoot& root, MemberTarget& target, int dir_fd)
{
    InProgress& progress = *target.progress;
    int probe = create_unnamed_file(dir_fd, 0600);
    if (probe < 0) {
        if (cannot_ever(errno))
            root.link_method = LinkMethod::none;
        return;
    }
    bool passing = false;
    for (LinkMethod method : {LinkMethod::empty_path, LinkMethod::proc_fd}) {
        if (under_temp_name(target, dir_fd,
                            [&] { return link_unnamed_file(method, probe, dir_fd, progress.temp_name); }) == 0) {
            (void)unlinkat(dir_fd, progress.temp_name, 0);  // empty: nothing lost if it stays
            set_active(progress, false);
            root.link_method = method;
            break;
        }
        passing = passing || !cannot_ever(errno);
    }
    if (root.link_method == LinkMethod::unknown && !passing)
        root.link_method = LinkMethod::none;
    (void)close(probe);  // empty and unlinked: nothing to lose
}

// A file without a name in the target's folder, made with 0666 less the umask. Returns its
// descriptor; or -1 with `error` 0 when a temporary name must do instead (the system has no unnamed
// files, or no way to link one just now), or with the errno value of the folder's refusal.
int create_unnamed(MemberRoot& root, MemberTarget& target, int& error)
{
    error = 0;
    if (!root.use_unnamed_files)
        return -1;
    int fd = create_unnamed_file(target.dir_fd, 0666);
    if (fd < 0) {
        // The system or the file system cannot make unnamed files: use temporary names from then on.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            root.use_unnamed_files = false;
        else
            error = errno;  // they work here: the folder itself refused (EACCES, ENOSPC, ...)
        return -1;
    }
    if (root.link_method == LinkMethod::unknown)
        find_link_method(root, target, target.dir_fd);
    LinkMethod method = root.link_method;
    if (method == LinkMethod::unknown || method == LinkMethod::none) {
        (void)close(fd);  // empty and unnamed: nothing to lose
        if (method == LinkMethod::none)
            root.use_unnamed_files = false;
        return -1;
    }
    return fd;
}

// --- Finishing ---------------------------------------------------------------------------------

// Ends the member's file, keeping the first error (a late write error of a network file system
// shows only here).
int close_member_file(MemberTarget& target, int error)
{
    int fd = target.fd;
    target.fd = -1;
    if (close(fd) != 0 && error == 0)
        return errno;
    return error;
}

// Ends a member that failed after its file was created: the file goes, nothing else changes, and
// the target is idle.
int fail(const MemberRoot& root, MemberTarget& target, int error)
{
    if (target.fd >= 0)
        (void)close_member_file(target, 0);  // being removed: its close has nothing left to report
    if (!target.unnamed && target.progress->active)
        discard_temp(target);
    close_member_folder(root, target);
    return error;
}

// What stands at the member's name now: ENOENT for nothing, 0 with `st` filled, or an errno value.
int look_at_name(const MemberTarget& target, struct stat& st)
{
    return fstatat(target.dir_fd, target.final_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// --- Names that differ in case alone -----------------------------------------------------------

// `name` with each ASCII letter in the other case. False when it has none: no other spelling of it
// is then tried.
bool swap_ascii_case(const char* name, char (&swapped)[LINE_BUFFER_SIZE])
{
    bool letter = false;
    std::size_t i = 0;
    for (; name[i] != '\0' && i + 1 < sizeof swapped; ++i) {
        const char c = name[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool lower = c >= 'a' && c <= 'z';
        letter = letter || upper || lower;
        swapped[i] = upper ? static_cast<char>(c - 'A' + 'a') : lower ? static_cast<char>(c - 'a' + 'A') : c;
    }
    swapped[i] = '\0';
    return letter;
}

// Whether the folder holds an entry spelt `name` to the byte. Taken as yes when the folder cannot be
// read: nothing is said that cannot be shown.
bool entry_spelt_exactly(int dir_fd, const char* name)
{
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return true;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        (void)close(fd);  // read-only: nothing to lose
        return true;
    }
    bool found = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (!entry) {
            found = found || errno != 0;
            break;
        }
        if (std::strcmp(entry->d_name, name) == 0) {
            found = true;
            break;
        }
    }
    (void)closedir(dir);  // read-only: nothing to lose
    return found;
}

// Whether what answers to the member's name is stored under a name that differs from it in case
// alone, which the folder does not tell apart from it. The folder is asked itself, whatever its
// file system (a case-folding folder on Linux, most on macOS, a FAT or SMB mount): the name with its
// letters in the other case reaches the same file only where the folder folds case, or where both
// spellings are links of one file, which reading the folder then tells apart. A folder found to
// tell case apart is remembered, so that its next taken names cost one fstat of the folder. A name
// without an ASCII letter is not judged.
bool name_taken_in_other_case(MemberTarget& target)
{
    char swapped[LINE_BUFFER_SIZE];
    if (!swap_ascii_case(target.final_name, swapped))
        return false;
    struct stat folder{};
    const bool folder_known = fstat(target.dir_fd, &folder) == 0;
    const FolderId id{folder.st_dev, folder.st_ino};
    if (folder_known && target.case_apart_known && id == target.case_apart)
        return false;
    struct stat other{};
    struct stat named{};
    const int swapped_looked = fstatat(target.dir_fd, swapped, &other, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (swapped_looked != 0 && swapped_looked != ENOENT)
        return false;  // says nothing either way: asked again next time
    if (swapped_looked == 0 && fstatat(target.dir_fd, target.final_name, &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (swapped_looked == ENOENT || other.st_dev != named.st_dev || other.st_ino != named.st_ino) {
        // The other spelling is nothing, or another file: this folder tells the two apart.
        target.case_apart = id;
        target.case_apart_known = folder_known;
        return false;
    }
    return !entry_spelt_exactly(target.dir_fd, target.final_name);
}

// The bits a member's file takes, given what `look_at_name` found: a regular file's own (never
// setuid, setgid or sticky: those were meant for the old contents), else the ones of a new file.
mode_t final_mode(const MemberRoot& root, int looked, const struct stat& st)
{
    return looked == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777) : root.new_file_mode;
}

// Renames the temporary file over the member's name; whatever stood there is replaced.
int rename_over(MemberTarget& target)
{
    if (renameat(target.dir_fd, target.progress->temp_name, target.dir_fd, target.final_name) != 0)
        return errno;
    set_active(*target.progress, false);
    return 0;
}

// Gives the temporary file the member's name only if nothing stands there. Returns 0, NAME_TAKEN,
// or an errno value.
int rename_new(MemberTarget& target)
{
    const char* temp_name = target.progress->temp_name;
    if (rename_no_replace(target.dir_fd, temp_name, target.final_name) == 0) {
        set_active(*target.progress, false);
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)  // EINVAL: the file system has no such rename
        return errno == EEXIST ? NAME_TAKEN : errno;
    // A link cannot replace anything either; then the temporary name goes.
    if (linkat(target.dir_fd, temp_name, target.dir_fd, target.final_name, 0) == 0) {
        discard_temp(target);
        return 0;
    }
    if (errno == EEXIST)
        return NAME_TAKEN;
    // A file system without hard links: the look just before is the best left.
    struct stat st{};
    int looked = look_at_name(target, st);
    if (looked == 0)
        return NAME_TAKEN;
    return looked == ENOENT ? rename_over(target) : looked;
}

// Puts a finished temporary file at the member's name. The file is still owner-only: it gets
// its final bits first, from what stands at the name now.
int place_temp_file(const MemberRoot& root, MemberTarget& target, Placement placement)
{
    struct stat st{};
    int looked = look_at_name(target, st);
    if (looked != 0 && looked != ENOENT)
        return fail(root, target, looked);
    const bool other_case = looked == 0 && name_taken_in_other_case(target);
    if (looked == 0 && placement == Placement::keep_existing)
        return fail(root, target, other_case ? CASE_KEPT : NAME_TAKEN);
    if (looked == 0 && S_ISDIR(st.st_mode))
        return fail(root, target, EISDIR);
    // The temporary file was made 0600, less the umask.
    mode_t mode = final_mode(root, looked, st);
    if (mode != (0600 & root.new_file_mode) && fchmod(target.fd, mode) != 0)
        return fail(root, target, errno);
    if (int error = close_member_file(target, 0))
        return fail(root, target, error);
    // Nothing stood there a moment ago: a rename must not replace what came since.
    int error = looked == ENOENT ? rename_new(target) : rename_over(target);
    if (error == NAME_TAKEN && placement == Placement::replace)
        error = rename_over(target);  // the newcomer is replaced, as an old file would have been
    if (error)
        return fail(root, target, error);
    close_member_folder(root, target);
    return other_case ? CASE_MET : 0;
}

// Gives the unnamed member's file the bits `mode` and its temporary name beside its final one,
// then closes it. Returns 0, or fails the target.
int name_and_close(const MemberRoot& root, MemberTarget& target, mode_t mode)
{
    if (fchmod(target.fd, mode) != 0)
        return fail(root, target, errno);
    InProgress& progress = *target.progress;
    if (under_temp_name(target, target.dir_fd, [&] {
            return link_unnamed_file(root.link_method, target.fd, target.dir_fd, progress.temp_name);
        }) != 0)
        return fail(root, target, errno);
    target.unnamed = false;
    if (int error = close_member_file(target, 0))
        return fail(root, target, error);
    return 0;
}

// Puts a finished unnamed file at the member's name.
int place_unnamed_file(MemberRoot& root, MemberTarget& target, Placement placement)
{
    // Most members are new files: a link puts them in place and cannot replace anything.
    if (link_unnamed_file(root.link_method, target.fd, target.dir_fd, target.final_name) == 0) {
        if (int error = close_member_file(target, 0)) {
            // Nothing stood at the name, so taking the incomplete file away restores what was there.
            (void)unlinkat(target.dir_fd, target.final_name, 0);
            return fail(root, target, error);
        }
        close_member_folder(root, target);
        return 0;
    }
    if (errno != EEXIST)
        return fail(root, target, errno);
    if (placement == Placement::keep_existing)
        return fail(root, target, name_taken_in_other_case(target) ? CASE_KEPT : NAME_TAKEN);

    // The name is taken and the member replaces it: final bits, a temporary name, a rename.
    struct stat st{};
    int looked = look_at_name(target, st);
    if (looked != 0 && looked != ENOENT)
        return fail(root, target, looked);
    const bool other_case = looked == 0 && name_taken_in_other_case(target);
    if (looked == 0 && S_ISDIR(st.st_mode))
        return fail(root, target, EISDIR);
    if (int error = name_and_close(root, target, final_mode(root, looked, st)))
        return error;
    if (int error = rename_over(target))
        return fail(root, target, error);
    close_member_folder(root, target);
    return other_case ? CASE_MET : 0;
}

}  // namespace

// --- The contract ------------------------------------------------------------------------------

int open_member_root(const char* directory, MemberRoot*& root)
{
    const char* path = directory ? directory : ".";
    int fd = open(path, FOLDER_OPEN_FLAGS);
    if (fd < 0)
        return errno;
    // One rule on every road: members need a folder this process may read, write and search.
    // Some systems could reach into a folder without reading it, others cannot; none could make a
    // member in one it may not write. Asked before anything is read.
    if (faccessat(AT_FDCWD, path, R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        int error = errno;
        (void)close(fd);  // read-only: nothing to lose
        return error;
    }
    root = new (std::nothrow) MemberRoot{};
    if (!root) {
        (void)close(fd);  // read-only: nothing to lose
        return ENOMEM;
    }
    root->fd = fd;
    mode_t mask = umask(0);
    (void)umask(mask);  // puts back what was there: cannot fail
    root->new_file_mode = 0666 & ~mask;
    root->owner = geteuid();
    root->use_one_call_open = true;
    root->use_unnamed_files = true;
    root->link_method = LinkMethod::unknown;
    timespec now{};
    // Without a clock the names are still distinct within the run; O_EXCL settles the rest.
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        now = timespec{};
    root->temp_seed = (static_cast<std::uint64_t>(getpid()) << 40) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                      (static_cast<std::uint64_t>(now.tv_sec) << 20) ^ 1;
    return 0;
}

void close_member_root(MemberRoot* root)
{
    if (!root)
        return;
    (void)close(root->fd);  // read-only: nothing to lose
    delete root;
}

int new_member_target(MemberRoot& root, MemberTarget*& target)
{
    std::size_t slot = 0;
    while (slot < MAX_MEMBER_TARGETS && slot_owner[slot])
        ++slot;
    if (slot == MAX_MEMBER_TARGETS)
        return EMFILE;
    target = new (std::nothrow) MemberTarget{};
    if (!target)
        return ENOMEM;
    slot_owner[slot] = target;
    target->progress = &in_progress[slot];
    // Each slot's names run apart from the others', so that targets on other threads do not try
    // the same names one after another.
    target->temp_names = TempNames{root.temp_seed ^ (slot * 0xD1B54A32D192ED03u), 0};
    target->dir_fd = -1;
    target->fd = -1;
    target->comparison.standing.handle = NO_HANDLE;
    return 0;
}

void delete_member_target(MemberTarget* target)
{
    if (!target)
        return;
    if (target->comparison.standing.handle != NO_HANDLE)
        (void)close(static_cast<int>(target->comparison.standing.handle));  // read-only: nothing to lose
    slot_owner[target->progress - in_progress] = nullptr;
    delete target;
}

int create_member_file(MemberRoot& root, MemberTarget& target, std::string_view final_name)
{
    assert(target.dir_fd >= 0 && target.fd < 0 && "create_member_file without its folder");
    if (final_name.size() >= sizeof target.final_name) {
        close_member_folder(root, target);
        return ENAMETOOLONG;
    }
    std::memcpy(target.final_name, final_name.data(), final_name.size());
    target.final_name[final_name.size()] = '\0';

    int error = 0;
    // A staged member takes a temporary name once written anyway: made under one at once, it
    // needs neither the link nor the change of mode that would give an unnamed file one.
    target.fd = root.staged ? -1 : create_unnamed(root, target, error);
    if (target.fd >= 0) {
        target.unnamed = true;
        return 0;
    }
    if (error != 0) {
        close_member_folder(root, target);
        return error;
    }
    target.unnamed = false;
    target.fd = under_temp_name(target, target.dir_fd, [&] {
        return openat(target.dir_fd, target.progress->temp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    });
    if (target.fd < 0) {
        // Nothing of ours is there to remove: the name last tried may be someone else's.
        error = errno;
        close_member_folder(root, target);
        return error;
    }
    return 0;
}

int write_member_file(const MemberTarget& target, const unsigned char* bytes, std::size_t count)
{
    return write_all(target.fd, bytes, count);
}

MemberComparison& member_comparison(MemberTarget& target)
{
    return target.comparison;
}

MadeFolders& made_folders(MemberRoot& root)
{
    return root.folders_made;
}

int write_member_file_again(const MemberTarget& target, const unsigned char* bytes, std::size_t count,
                            bool& unchanged)
{
    std::size_t written = 0;
    while (written < count) {
        const ssize_t n = write(target.fd, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int error = n < 0 ? errno : EIO;
        // What went in of this call is cut off again, and the offset put back where it was.
        const off_t end = written > 0 ? lseek(target.fd, 0, SEEK_CUR) : 0;
        const off_t before = end - static_cast<off_t>(written);
        unchanged = written == 0 || (end >= static_cast<off_t>(written) && ftruncate(target.fd, before) == 0 &&
                                     lseek(target.fd, before, SEEK_SET) == before);
        return error;
    }
    return 0;
}

SystemHandle member_file_handle(const MemberTarget& target)
{
    assert(target.fd >= 0 && "member_file_handle with no member file");
    return target.fd;
}

int place_member_file(MemberRoot& root, MemberTarget& target, Placement placement)
{
    assert(target.fd >= 0 && "place_member_file with no member file");
    return target.unnamed ? place_unnamed_file(root, target, placement) : place_temp_file(root, target, placement);
}

void discard_member_file(MemberRoot& root, MemberTarget& target)
{
    (void)fail(root, target, 0);
}

void remove_members_in_progress()
{
    ending.store(1);
    for (std::size_t slot = 0; slot < MAX_MEMBER_TARGETS; ++slot) {
        InProgress& progress = in_progress[slot];
        // The first slot is this thread's own, interrupted where it stands; another thread may be
        // making its file right now: let it finish, so that the file can be removed.
        while (slot != 0 && progress.creating.load() != 0)
            (void)sched_yield();
        if (progress.active.load() != 0)
            (void)unlinkat(progress.dir_fd, progress.temp_name, 0);
    }
}

bool short_of_room(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EMFILE || error == ENFILE;
}

// --- For staged members ------------------------------------------------------------------------

int close_under_temp_name(MemberRoot& root, MemberTarget& target)
{
    assert(target.fd >= 0 && "close_under_temp_name with no member file");
    // Owner-only before it has a name, as a file made under a temporary name is from the start.
    if (target.unnamed)
        return name_and_close(root, target, 0600 & root.new_file_mode);
    if (int error = close_member_file(target, 0))
        return fail(root, target, error);
    return 0;
}

void release_temp_name(const MemberRoot& root, MemberTarget& target)
{
    set_active(*target.progress, false);
    close_member_folder(root, target);
}

int place_staged_file(MemberRoot& root, MemberTarget& target, std::string_view name, const char* temp_name,
                      Placement placement)
{
    const std::size_t final_start = final_component_start(name);
    const std::string_view folder = name.substr(0, final_start);
    const std::string_view final_name = name.substr(final_start);
    if (final_name.size() >= sizeof target.final_name)
        return ENAMETOOLONG;
    if (int error = open_member_folder(root, target, folder))
        return error;
    std::memcpy(target.final_name, final_name.data(), final_name.size());
    target.final_name[final_name.size()] = '\0';
    // Not blocking, should a FIFO stand there now; what is placed must be the regular file we made.
    int fd = openat(target.dir_fd, temp_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != root.owner)) {
        (void)close(fd);  // opened to look at: nothing to lose
        close_member_folder(root, target);
        return EPERM;  // not ours: neither placed nor removed
    }
    if (fd < 0) {
        int error = errno;
        close_member_folder(root, target);
        return error;
    }
    InProgress& progress = *target.progress;
    std::memcpy(progress.temp_name, temp_name, sizeof progress.temp_name);
    progress.dir_fd = target.dir_fd;
    set_active(progress, true);
    target.fd = fd;
    target.unnamed = false;
    return place_temp_file(root, target, placement);
}

int create_journal_file(MemberRoot& root, MemberTarget& target)
{
    assert(target.dir_fd < 0 && target.fd < 0 && "create_journal_file on a target in use");
    int fd = under_temp_name(target, root.fd, [&] {
        return openat(root.fd, target.progress->temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0)
        return -1;
    if (unlinkat(root.fd, target.progress->temp_name, 0) != 0) {
        int error = errno;
        (void)close(fd);  // empty: nothing to lose
        set_active(*target.progress, false);
        errno = error;
        return -1;
    }
    set_active(*target.progress, false);
    return fd;
}
