/*
 * Reads a folder's entries, sorts them by key and visits them depth first, opening each subfolder
 * from its parent's handle and walking into it; each folder handle is closed when its own walk
 * ends. open_walked_file opens a walked file again by opening each folder on its path in turn,
 * starting from the folder named. It keeps the last folder open in a WalkedDirectory, so the next
 * file from the same folder reuses that handle.
 */
#include "create/walk.h"

#include <algorithm>
#include <vector>

namespace {

void close_directory(SystemHandle fd)
{
    // A folder opened to be read holds nothing to write out: a failed close loses nothing.
    (void)close_handle(fd);
}

struct Entry {
    // The name, with "/" after a folder's: sorting these keys sorts the whole names a depth-first
    // walk gives, since each folder's contents then sit where "name/" sorts.
    std::string key;
    EntryKind kind;
    int error;
};

// A failed lookup stays unreadable with its error; otherwise the kind is mapped, and only a
// folder's key gains its trailing slash.
Entry entry_of(FolderEntry&& found)
{
    Entry entry{std::move(found.name), EntryKind::unreadable, found.error};
    if (found.error == 0) {
        switch (found.kind) {
        case FileKind::regular:
            entry.kind = EntryKind::regular;
            break;
        case FileKind::directory:
            entry.kind = EntryKind::directory;
            entry.key += '/';
            break;
        case FileKind::symbolic_link:
            entry.kind = EntryKind::symbolic_link;
            break;
        case FileKind::other:
            entry.kind = EntryKind::other;
            break;
        }
    }
    return entry;
}

}  // namespace

void walk_directory(SystemHandle dir, const std::string& name, const WalkVisitor& visit, const FolderVisitor* folders)
{
    std::vector<FolderEntry> found;
    if (int error = read_folder(dir, found)) {
        close_directory(dir);
        visit(WalkEntry{NO_HANDLE, nullptr, name, EntryKind::unreadable, error});
        return;
    }
    std::vector<Entry> entries(found.size());
    std::transform(found.begin(), found.end(), entries.begin(), [](FolderEntry& one) { return entry_of(std::move(one)); });
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    if (folders)
        folders->entered(dir, name);
    // A name of "/" already ends in a slash, so its children become "/etc", not "//etc".
    const std::string prefix = name.ends_with('/') ? name : name + "/";
    for (Entry& entry : entries) {
        // The slash is needed only for sorting, so it is dropped before the key serves as the
        // entry's name.
        if (entry.kind == EntryKind::directory)
            entry.key.pop_back();
        const std::string path = prefix + entry.key;
        if (!visit(WalkEntry{dir, entry.key.c_str(), path, entry.kind, entry.error}) ||
            entry.kind != EntryKind::directory)
            continue;
        SystemHandle sub = NO_HANDLE;
        // A folder that fails to open is visited twice: first as a directory, then as unreadable.
        if (int error = open_subfolder(dir, entry.key.c_str(), sub))
            visit(WalkEntry{NO_HANDLE, nullptr, path, EntryKind::unreadable, error});
        else
            walk_directory(sub, path, visit, folders);
    }
    if (folders)
        folders->left();
    close_directory(dir);
}

void forget_walked_directory(WalkedDirectory& cache)
{
    if (cache.fd != NO_HANDLE)
        close_directory(cache.fd);
    cache.fd = NO_HANDLE;
    cache.path.clear();
}

int open_walked_file(SystemHandle top, const std::string& name, std::size_t below, WalkedDirectory& cache,
                     SystemHandle& file)
{
    const std::size_t last_slash = name.rfind('/');
    const std::string_view dir_path(name.data(), last_slash + 1);
    if (cache.fd == NO_HANDLE || cache.path != dir_path) {
        forget_walked_directory(cache);
        SystemHandle fd = NO_HANDLE;
        // For "src/lib/a.c" with below 4, this opens "src/" from top, the loop opens "lib" from
        // it, and "a.c" is then opened from the cached "src/lib/".
        int error = open_folder(top, name.substr(0, below).c_str(), fd);
        for (std::size_t start = below; error == 0 && start <= last_slash;) {
            std::size_t slash = name.find('/', start);
            SystemHandle sub = NO_HANDLE;
            error = open_subfolder(fd, name.substr(start, slash - start).c_str(), sub);
            // Each parent is closed once its child has been tried, so at most two folder handles
            // are open here at a time.
            close_directory(fd);
            fd = sub;
            start = slash + 1;
        }
        if (error != 0)
            return error;
        cache.path = dir_path;
        cache.fd = fd;
    }
    return open_entry(cache.fd, name.c_str() + last_slash + 1, file);
}
