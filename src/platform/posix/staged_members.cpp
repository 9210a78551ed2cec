// Staged members on a POSIX system: member_files.h states the rules; this is how they are kept.
//
// The journal. An unlinked file, appended to by the one thread that stages (the thread that
// started the process, which handles its signals) and read back to apply or to undo. Each record
// is whole before the journal's size counts it, so the signal handler, which reads the journal
// with pread into buffers of its own, sees only whole records (staged_records.h).
//
// Between a member's file taking its temporary name and its record counting, the member's slot
// among the files in progress covers it; for a moment both do, and the handler at worst unlinks a
// name twice.
#include "platform/posix/member_files.h"

#include "bundle/names.h"
#include "platform/process.h"
#include "platform/staged_records.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_RECORD = MAX_STAGED_RECORD;
constexpr std::size_t WINDOW_SIZE = 64 * 1024;
static_assert(WINDOW_SIZE >= MAX_RECORD, "a window holds any record whole");
// Room to spell out a folder's path, and a name in it, each with its zero byte.
constexpr std::size_t PATH_ROOM = 2 * LINE_BUFFER_SIZE;

}  // namespace

struct StagedMembers {
    int fd;
    int root_fd;
    // Bytes of whole records; the handler reads no further. Written by the thread that stages,
    // read by the handler that interrupts it: a lock-free atomic is safe in a handler.
    std::atomic<std::uint64_t> size;
    std::uint64_t members;  // noted and not yet applied or discarded
    const char* ending_message;
    unsigned char record[MAX_RECORD];     // the record being written
    unsigned char read_back[MAX_RECORD];  // the record being read back, to discard
    // The final renames read the journal a window at a time: two reads a member would cost a
    // tenth of their time on many small members.
    unsigned char window[WINDOW_SIZE];
    std::uint64_t window_start;
    std::size_t window_size;
    char path[PATH_ROOM];
};

namespace {

// The staging the signal handler undoes; nullptr when there is none.
std::atomic<StagedMembers*> staged_now;
// The handler's own buffers: it may interrupt a read that uses the journal's. Static because a
// handler cannot allocate.
unsigned char handler_record[MAX_RECORD];
char handler_path[PATH_ROOM];

int pwrite_all(int fd, const unsigned char* bytes, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        ssize_t n = pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? EIO : errno;
        bytes += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

// Async-signal-safe. False when the bytes cannot all be read.
bool pread_all(int fd, unsigned char* bytes, std::size_t count, std::uint64_t offset)
{
    while (count > 0) {
        ssize_t n = pread(fd, bytes, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

int append_record(StagedMembers& staged, unsigned char kind, Placement placement, const char* temp_name,
                  std::string_view name)
{
    const std::size_t size = encode_staged_record(staged.record, kind, placement, temp_name, name);
    if (size == 0)
        return ENAMETOOLONG;
    const std::uint64_t at = staged.size.load();
    if (int error = pwrite_all(staged.fd, staged.record, size, at))
        return error;
    staged.size.store(at + size);
    return 0;
}

// Reads the record at `offset` into `buffer`: its head, and its name. Async-signal-safe.
bool read_record(int fd, std::uint64_t offset, unsigned char* buffer, StagedRecordHead& head, std::string_view& name)
{
    if (!pread_all(fd, buffer, sizeof head, offset))
        return false;
    const std::ptrdiff_t size = decode_staged_head(buffer, head);
    if (size < 0)
        return false;
    const auto name_size = static_cast<std::size_t>(size);
    if (!pread_all(fd, buffer + sizeof head, name_size, offset + sizeof head))
        return false;
    name = std::string_view(reinterpret_cast<const char*>(buffer + sizeof head), name_size);
    return true;
}

// The record at `offset`, through the journal's window, refilled from `offset` when the record
// is not in it whole. `name` is good until the next call. False when it cannot be read.
bool read_through_window(StagedMembers& staged, std::uint64_t offset, StagedRecordHead& head, std::string_view& name)
{
    auto in_window = [&](std::size_t count) {
        return offset >= staged.window_start && offset + count <= staged.window_start + staged.window_size;
    };
    auto refill = [&] {
        const std::uint64_t left = staged.size.load() - offset;
        const std::size_t want = left < WINDOW_SIZE ? static_cast<std::size_t>(left) : WINDOW_SIZE;
        staged.window_start = offset;
        staged.window_size = pread_all(staged.fd, staged.window, want, offset) ? want : 0;
    };
    if (!in_window(sizeof head))
        refill();
    if (!in_window(sizeof head))
        return false;
    std::ptrdiff_t size = decode_staged_head(staged.window + (offset - staged.window_start), head);
    if (size < 0)
        return false;
    if (!in_window(head.size)) {
        refill();
        if (!in_window(head.size))
            return false;
    }
    name = std::string_view(reinterpret_cast<const char*>(staged.window + (offset - staged.window_start) + sizeof head),
                            static_cast<std::size_t>(size));
    return true;
}

// The size of the record that ends at `end`, or 0. Async-signal-safe.
std::uint32_t size_of_record_before(int fd, std::uint64_t end, unsigned char* buffer)
{
    std::uint32_t size = 0;
    if (end < RECORD_SIZE_BYTES || !pread_all(fd, buffer, RECORD_SIZE_BYTES, end - RECORD_SIZE_BYTES))
        return 0;
    std::memcpy(&size, buffer, RECORD_SIZE_BYTES);
    return size <= end ? size : 0;
}

// Removes `leaf` (with `flags` for unlinkat) in the folder `folder` beneath `root_fd`, reached
// without following a link and without making anything; `path` is room for the folder's path
// (its first LINE_BUFFER_SIZE bytes).
// Async-signal-safe: every call here is.
void remove_beneath(int root_fd, std::string_view folder, const char* leaf, int flags, char* path)
{
    std::memcpy(path, folder.data(), folder.size());
    path[folder.size()] = '\0';
    int here = root_fd;
    for (char* component = path; *component != '\0';) {
        char* slash = std::strchr(component, '/');
        char* next = slash ? slash + 1 : component + std::strlen(component);
        if (slash)
            *slash = '\0';
        if (*component != '\0' && std::strcmp(component, ".") != 0) {
            int fd = openat(here, component, FOLDER_OPEN_FLAGS | O_NOFOLLOW);
            if (here != root_fd)
                (void)close(here);  // a folder: nothing to write out
            if (fd < 0)
                return;  // gone, or moved away: nothing of ours to remove there
            here = fd;
        }
        component = next;
    }
    (void)unlinkat(here, leaf, flags);  // at worst something stays, under a name that says what it is
    if (here != root_fd)
        (void)close(here);
}

// Removes the staged files noted from `from` on, then every folder made for the run that is
// empty, newest first. Async-signal-safe, given buffers of its own: `buffer` of MAX_RECORD bytes,
// `path` of PATH_ROOM.
void undo_staging(const StagedMembers& staged, std::uint64_t from, unsigned char* buffer, char* path)
{
    const std::uint64_t end = staged.size.load();
    StagedRecordHead head{};
    std::string_view name;
    for (std::uint64_t at = from; at < end && read_record(staged.fd, at, buffer, head, name); at += head.size) {
        if (head.kind == STAGED_MEMBER) {
            remove_beneath(staged.root_fd, name.substr(0, final_component_start(name)), head.temp_name, 0, path);
        }
    }
    for (std::uint64_t at = end; at > 0;) {
        const std::uint32_t size = size_of_record_before(staged.fd, at, buffer);
        if (size == 0 || !read_record(staged.fd, at - size, buffer, head, name))
            return;
        at -= size;
        if (head.kind == FOLDER_MADE) {
            const std::size_t leaf_start = final_component_start(name);
            // The folder's own name, zero-terminated, in the second half of `path`.
            char* leaf = path + LINE_BUFFER_SIZE;
            std::memcpy(leaf, name.data() + leaf_start, name.size() - leaf_start);
            leaf[name.size() - leaf_start] = '\0';
            remove_beneath(staged.root_fd, name.substr(0, leaf_start), leaf, AT_REMOVEDIR, path);
        }
    }
}

void end_staging(MemberRoot& root, StagedMembers& staged)
{
    staged_now.store(nullptr);
    root.staged = nullptr;
    staged.members = 0;
}

}  // namespace

int note_folder_made(StagedMembers& staged, std::string_view path)
{
    return append_record(staged, FOLDER_MADE, Placement::replace, nullptr, path);
}

int open_staged_members(MemberRoot& root, MemberTarget& target, const char* ending_message, StagedMembers*& staged)
{
    assert(!staged_now.load() && "one staging per process");
    staged = new (std::nothrow) StagedMembers;
    if (!staged)
        return ENOMEM;
    staged->fd = create_journal_file(root, target);
    if (staged->fd < 0) {
        int error = errno;
        delete staged;
        staged = nullptr;
        return error;
    }
    staged->root_fd = root.fd;
    staged->size.store(0);
    staged->window_start = 0;
    staged->window_size = 0;
    staged->members = 0;
    staged->ending_message = ending_message;
    root.staged = staged;
    staged_now.store(staged);
    return 0;
}

int stage_member(MemberRoot& root, MemberTarget& target, StagedMembers& staged, std::string_view name, int error,
                 Placement placement)
{
    if (error != 0) {
        discard_member_file(root, target);
        return error;
    }
    // What would stop the member taking its name is found now, before anything is applied.
    struct stat st{};
    int looked = fstatat(target.dir_fd, target.final_name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    if (looked == 0 && placement == Placement::keep_existing)
        looked = NAME_TAKEN;
    else if (looked == 0 && S_ISDIR(st.st_mode))
        looked = EISDIR;
    if (looked != 0 && looked != ENOENT) {
        discard_member_file(root, target);
        return looked;
    }
    if (int closed = close_under_temp_name(root, target))
        return closed;
    if (int noted = append_record(staged, STAGED_MEMBER, placement, target.progress->temp_name, name)) {
        discard_member_file(root, target);
        return noted;
    }
    release_temp_name(root, target);
    ++staged.members;
    return 0;
}

std::uint64_t staged_member_count(const StagedMembers& staged)
{
    return staged.members;
}

int apply_staged_members(MemberRoot& root, MemberTarget& target, StagedMembers& staged, void* context,
                         void (*told)(void* context, std::string_view name, int outcome), std::string& failed_name)
{
    int result = 0;
    const int held = with_signals_held([&] {
        const std::uint64_t end = staged.size.load();
        StagedRecordHead head{};
        std::string_view name;
        std::uint64_t at = 0;
        for (; at < end; at += head.size) {
            if (!read_through_window(staged, at, head, name)) {
                result = EIO;
                break;
            }
            if (head.kind != STAGED_MEMBER)
                continue;
            result = place_staged_file(root, target, name, head.temp_name,
                                       head.keep_existing ? Placement::keep_existing : Placement::replace);
            if (result == NAME_TAKEN) {
                told(context, name, NAME_TAKEN);  // kept, as asked; its file is gone
                result = 0;
                continue;
            }
            if (result != 0) {
                failed_name.assign(name);
                break;  // its file is gone, most often; if not, the undo below removes it
            }
            told(context, name, 0);
        }
        if (result != 0)
            undo_staging(staged, at, staged.read_back, staged.path);
        end_staging(root, staged);
        return 0;
    });
    return result != 0 ? result : held;
}

void discard_staged_members(MemberRoot& root, StagedMembers& staged)
{
    // A signal in the midst undoes the same again: each step is harmless twice.
    undo_staging(staged, 0, staged.read_back, staged.path);
    end_staging(root, staged);
}

void close_staged_members(MemberRoot& root, StagedMembers* staged)
{
    if (!staged)
        return;
    if (staged_now.load() == staged)
        discard_staged_members(root, *staged);
    (void)close(staged->fd);  // unlinked: nothing of it is kept
    delete staged;
}

void remove_staged_members()
{
    const StagedMembers* staged = staged_now.load();
    if (!staged)
        return;
    undo_staging(*staged, 0, handler_record, handler_path);
    const char* message = staged->ending_message;
    (void)write(STDERR_FILENO, message, std::strlen(message));  // a handler has no one else to tell
}
