#include "create/walk.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int SUBDIRECTORY_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void close_directory(int fd)
{
    // A read-only directory descriptor holds nothing to write out: a failed close loses nothing.
    (void)close(fd);
}

struct Entry {
    // The name, with "/" after a directory's: sorting these keys sorts the whole names a
    // depth-first walk gives, since each directory's contents then sit where "name/" sorts.
    std::string key;
    EntryKind kind;
    int error;
};

EntryKind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::regular;
    if (S_ISDIR(mode))
        return EntryKind::directory;
    if (S_ISLNK(mode))
        return EntryKind::symbolic_link;
    return EntryKind::other;
}

// What the entry is, without following a link; d_type where the file system fills it in.
Entry look_at(int dir, const dirent& found)
{
    Entry entry{found.d_name, EntryKind::other, 0};
    switch (found.d_type) {
    case DT_REG:
        entry.kind = EntryKind::regular;
        break;
    case DT_DIR:
        entry.kind = EntryKind::directory;
        break;
    case DT_LNK:
        entry.kind = EntryKind::symbolic_link;
        break;
    case DT_UNKNOWN: {
        struct stat st{};
        if (fstatat(dir, found.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = kind_of_mode(st.st_mode);
        } else {
            entry.kind = EntryKind::unreadable;
            entry.error = errno;
        }
        break;
    }
    default:
        break;
    }
    if (entry.kind == EntryKind::directory)
        entry.key += '/';
    return entry;
}

// Every entry of the open directory but "." and "..", sorted. Returns 0, or the errno value of
// a failed read.
int read_entries(DIR* stream, std::vector<Entry>& entries)
{
    for (;;) {
        errno = 0;
        const dirent* found = readdir(stream);
        if (!found)
            break;
        std::string_view name = found->d_name;
        if (name != "." && name != "..")
            entries.push_back(look_at(dirfd(stream), *found));
    }
    if (errno != 0)
        return errno;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    return 0;
}

}  // namespace

void walk_directory(int dir, const std::string& name, const WalkVisitor& visit)
{
    DIR* stream = fdopendir(dir);
    if (!stream) {
        int error = errno;
        close_directory(dir);
        visit(WalkEntry{-1, nullptr, name, EntryKind::unreadable, error});
        return;
    }
    std::vector<Entry> entries;
    if (int error = read_entries(stream, entries)) {
        (void)closedir(stream);  // read-only, as above
        visit(WalkEntry{-1, nullptr, name, EntryKind::unreadable, error});
        return;
    }

    const std::string prefix = name.ends_with('/') ? name : name + "/";
    for (Entry& entry : entries) {
        if (entry.kind == EntryKind::directory)
            entry.key.pop_back();
        const std::string path = prefix + entry.key;
        if (!visit(WalkEntry{dirfd(stream), entry.key.c_str(), path, entry.kind, entry.error}) ||
            entry.kind != EntryKind::directory)
            continue;
        int sub = openat(dirfd(stream), entry.key.c_str(), SUBDIRECTORY_OPEN_FLAGS);
        if (sub < 0)
            visit(WalkEntry{-1, nullptr, path, EntryKind::unreadable, errno});
        else
            walk_directory(sub, path, visit);
    }
    (void)closedir(stream);  // read-only, as above
}

void forget_walked_directory(WalkedDirectory& cache)
{
    if (cache.fd >= 0)
        close_directory(cache.fd);
    cache.fd = -1;
    cache.path.clear();
}

int open_walked_file(int top, const std::string& name, std::size_t below, WalkedDirectory& cache)
{
    const std::size_t last_slash = name.rfind('/');
    const std::string_view dir_path(name.data(), last_slash + 1);
    if (cache.fd < 0 || cache.path != dir_path) {
        forget_walked_directory(cache);
        int fd = openat(top, name.substr(0, below).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (std::size_t start = below; fd >= 0 && start <= last_slash;) {
            std::size_t slash = name.find('/', start);
            int sub = openat(fd, name.substr(start, slash - start).c_str(), SUBDIRECTORY_OPEN_FLAGS);
            int error = errno;
            close_directory(fd);
            errno = error;
            fd = sub;
            start = slash + 1;
        }
        if (fd < 0)
            return -1;
        cache.path = dir_path;
        cache.fd = fd;
    }
    return openat(cache.fd, name.c_str() + last_slash + 1, INPUT_OPEN_FLAGS | O_NOFOLLOW);
}
