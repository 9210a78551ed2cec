#include "platform/inputs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// O_NONBLOCK keeps a FIFO from hanging the open; it is refused as not a regular file, and a
// regular file's reads ignore the flag.
constexpr int INPUT_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

int fd_of(SystemHandle handle)
{
    return static_cast<int>(handle);
}

int opened(int fd, SystemHandle& handle)
{
    if (fd < 0)
        return errno;
    handle = fd;
    return 0;
}

FileKind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return FileKind::regular;
    if (S_ISDIR(mode))
        return FileKind::directory;
    if (S_ISLNK(mode))
        return FileKind::symbolic_link;
    return FileKind::other;
}

// Systems differ in the errno for a link refused by O_NOFOLLOW (ELOOP, EMLINK, EFTYPE): ask the
// entry itself, so that a link is always ELOOP.
int refused_entry(int dir, const char* name, int error)
{
    struct stat st{};
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

FileTime file_time(const timespec& t)
{
    return FileTime{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

#if defined(__APPLE__)
FileTime modified_time(const struct stat& st)
{
    return file_time(st.st_mtimespec);
}
FileTime changed_time(const struct stat& st)
{
    return file_time(st.st_ctimespec);
}
#else
FileTime modified_time(const struct stat& st)
{
    return file_time(st.st_mtim);
}
FileTime changed_time(const struct stat& st)
{
    return file_time(st.st_ctim);
}
#endif

// What the entry is, without following a link; d_type where the file system fills it in.
FolderEntry look_at(int dir, const dirent& found)
{
    FolderEntry entry{found.d_name, FileKind::other, 0};
    switch (found.d_type) {
    case DT_REG:
        entry.kind = FileKind::regular;
        break;
    case DT_DIR:
        entry.kind = FileKind::directory;
        break;
    case DT_LNK:
        entry.kind = FileKind::symbolic_link;
        break;
    case DT_UNKNOWN: {
        struct stat st{};
        if (fstatat(dir, found.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.kind = kind_of_mode(st.st_mode);
        else
            entry.error = errno;
        break;
    }
    default:
        break;
    }
    return entry;
}

}  // namespace

SystemHandle current_folder()
{
    return AT_FDCWD;
}

int open_folder(SystemHandle at, const char* path, SystemHandle& folder)
{
    return opened(openat(fd_of(at), path, FOLDER_FLAGS), folder);
}

int open_input(SystemHandle at, const char* path, SystemHandle& file)
{
    return opened(openat(fd_of(at), path, INPUT_OPEN_FLAGS), file);
}

int check_other_names(SystemHandle, const char*, std::size_t)
{
    return 0;  // a name here is the file's own: no system makes a second one
}

int open_entry(SystemHandle folder, const char* name, SystemHandle& file)
{
    int fd = openat(fd_of(folder), name, INPUT_OPEN_FLAGS | O_NOFOLLOW);
    if (fd < 0)
        return refused_entry(fd_of(folder), name, errno);
    file = fd;
    return 0;
}

int open_subfolder(SystemHandle folder, const char* name, SystemHandle& sub)
{
    return opened(openat(fd_of(folder), name, FOLDER_FLAGS | O_NOFOLLOW), sub);
}

int file_facts(SystemHandle file, FileFacts& facts)
{
    struct stat st{};
    if (fstat(fd_of(file), &st) != 0)
        return errno;
    facts.kind = kind_of_mode(st.st_mode);
    facts.stamp = FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                            static_cast<std::uint64_t>(st.st_size), modified_time(st), changed_time(st)};
    return 0;
}

int read_folder(SystemHandle folder, std::vector<FolderEntry>& entries)
{
    // The stream takes its descriptor over; the caller keeps `folder` for opening the entries.
    int own = dup(fd_of(folder));
    if (own < 0)
        return errno;
    DIR* stream = fdopendir(own);
    if (!stream) {
        int error = errno;
        (void)close(own);  // read-only: nothing to lose
        return error;
    }
    for (;;) {
        errno = 0;
        const dirent* found = readdir(stream);
        if (!found)
            break;
        std::string_view name = found->d_name;
        if (name != "." && name != "..")
            entries.push_back(look_at(dirfd(stream), *found));
    }
    int error = errno;
    (void)closedir(stream);  // read-only, as above
    return error;
}
