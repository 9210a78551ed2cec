// Files read to be bundled, on Windows. A path the user typed is opened as Windows reads paths
// (drives, shares, "..", links followed); below a folder so opened everything is opened relative
// to its handle with FILE_OPEN_REPARSE_POINT, so a link or junction met in a walk is seen as one
// (ELOOP) and never followed.
#include "platform/inputs.h"

#include "bundle/names.h"
#include "platform/windows/member_files.h"
#include "platform/windows/system.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What current_folder() answers: no handle, but the folder relative paths are taken from.
constexpr SystemHandle CURRENT_FOLDER = -2;

constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// `path` relative to a folder handle: its components joined by "\", "." and empty ones left out
// (NtCreateFile takes neither). The callers never pass "..": the name rules refuse it.
bool relative_path(const char* path, std::wstring& wide)
{
    std::string joined;
    std::string_view rest(path);
    const std::string_view separators = name_separators(NameRules::windows);
    for (std::size_t start = 0; start <= rest.size();) {
        std::size_t end = rest.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = rest.size();
        std::string_view component = rest.substr(start, end - start);
        if (!component.empty() && component != ".")
            joined.append(joined.empty() ? "" : "\\").append(component);
        start = end + 1;
    }
    return to_wide(joined, wide);
}

// Opens `path` from `at`, followed if it is a link.
int open_path(SystemHandle at, const char* path, ACCESS_MASK access, ULONG options, HANDLE& opened)
{
    if (at == CURRENT_FOLDER) {
        std::wstring full;
        if (int error = long_path(path, full))
            return error;
        // Backup semantics: a folder opens too (it is walked), as on POSIX.
        HANDLE h = CreateFileW(full.c_str(), access | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return last_errno();
        opened = h;
        return 0;
    }
    std::wstring relative;
    if (!relative_path(path, relative))
        return EILSEQ;
    if (relative.empty()) {
        // The folder itself ("." or "dir/"): a handle of its own, to be closed like any other.
        HANDLE self = GetCurrentProcess();
        return DuplicateHandle(self, handle_of(at), self, &opened, 0, FALSE, DUPLICATE_SAME_ACCESS) ? 0 : last_errno();
    }
    return open_beneath(handle_of(at), relative, access, SHARE_ALL, FILE_OPEN, options, opened);
}

// Opens `prefix` from `at` as open_path does, but a reparse point itself rather than what it
// leads to, only to look at it.
int open_to_look(SystemHandle at, std::string_view prefix, HANDLE& opened)
{
    const std::string utf8(prefix);
    if (at == CURRENT_FOLDER) {
        std::wstring full;
        if (int error = long_path(utf8.c_str(), full))
            return error;
        HANDLE h = CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return last_errno();
        opened = h;
        return 0;
    }
    std::wstring relative;
    if (!relative_path(utf8.c_str(), relative))
        return EILSEQ;
    return open_beneath(handle_of(at), relative, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT,
                        opened);
}

// Opens the entry `name` of `folder` without following a reparse point: ELOOP for one.
int open_entry_itself(SystemHandle folder, const char* name, ACCESS_MASK access, ULONG options, SystemHandle& out)
{
    std::wstring wide;
    if (!to_wide(name, wide))
        return EILSEQ;
    HANDLE h = nullptr;
    if (int error = open_beneath(handle_of(folder), wide, access, SHARE_ALL, FILE_OPEN,
                                 options | FILE_OPEN_REPARSE_POINT, h)) {
        // Our own member file in progress (bundle -o) opens for nobody: a handle of its own tells
        // the caller what it is.
        HANDLE own = error == EBUSY || error == EACCES ? member_file_in_progress(handle_of(folder), wide) : nullptr;
        HANDLE self = GetCurrentProcess();
        if (!own || !DuplicateHandle(self, own, self, &h, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return error;
    }
    DWORD attributes = 0;
    int error = attributes_of(h, attributes);
    if (error == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        error = ELOOP;
    if (error != 0) {
        (void)CloseHandle(h);  // opened to be read: nothing to lose
        return error;
    }
    out = system_handle(h);
    return 0;
}

FileKind kind_of(DWORD attributes)
{
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return FileKind::symbolic_link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return FileKind::directory;
    return FileKind::regular;
}

// A FILETIME's 100-nanosecond ticks since 1601.
FileTime file_time(std::uint64_t ticks)
{
    return FileTime{static_cast<std::int64_t>(ticks / 10000000), static_cast<std::int64_t>(ticks % 10000000 * 100)};
}

}  // namespace

SystemHandle current_folder()
{
    return CURRENT_FOLDER;
}

int open_folder(SystemHandle at, const char* path, SystemHandle& folder)
{
    HANDLE h = nullptr;
    if (int error = open_path(at, path, FOLDER_ACCESS, FILE_DIRECTORY_FILE, h))
        return error;
    DWORD attributes = 0;
    int error = attributes_of(h, attributes);
    if (error == 0 && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        error = ENOTDIR;
    if (error != 0) {
        (void)CloseHandle(h);  // opened to be read: nothing to lose
        return error;
    }
    folder = system_handle(h);
    return 0;
}

int open_input(SystemHandle at, const char* path, SystemHandle& file)
{
    HANDLE h = nullptr;
    if (int error = open_path(at, path, GENERIC_READ, 0, h))
        return error;
    file = system_handle(h);
    return 0;
}

int check_other_names(SystemHandle at, const char* path, std::size_t from)
{
    // Only a component with a short name's shape is looked at, each through the path up to it:
    // most paths have none and cost nothing.
    const std::string_view whole(path);
    const std::string_view separators = name_separators(NameRules::windows);
    for (std::size_t begin = from; begin < whole.size();) {
        std::size_t end = whole.find_first_of(separators, begin);
        if (end == std::string_view::npos)
            end = whole.size();
        const std::string_view component = whole.substr(begin, end - begin);
        begin = end + 1;
        std::wstring wide;
        HANDLE h = nullptr;
        if (!may_be_short_name(component) || !to_wide(component, wide) ||
            open_to_look(at, whole.substr(0, end), h) != 0)
            continue;
        const bool other = reached_by_other_name(h, wide);
        (void)CloseHandle(h);  // opened to look at: nothing to lose
        if (other)
            return OTHER_NAME;
    }
    return 0;
}

int open_entry(SystemHandle folder, const char* name, SystemHandle& file)
{
    return open_entry_itself(folder, name, GENERIC_READ, 0, file);
}

int open_subfolder(SystemHandle folder, const char* name, SystemHandle& sub)
{
    return open_entry_itself(folder, name, FOLDER_ACCESS, FILE_DIRECTORY_FILE, sub);
}

int file_facts(SystemHandle file, FileFacts& facts)
{
    HANDLE h = handle_of(file);
    if (file == NO_HANDLE)
        return EBADF;
    // A pipe, a console or the null device: no file of the disk, so nothing a file could be.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        facts = FileFacts{FileKind::other, {}};
        return 0;
    }
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return last_errno();
    // The volume and the file's number on it. FileIdInfo answers for every handle of a disk file
    // (wine's GetFileInformationByHandle refuses some standard handles); its 128-bit number holds
    // the 64-bit one of NTFS in its first half.
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
        std::uint64_t halves[2];
        static_assert(sizeof halves == sizeof id.FileId);
        std::memcpy(halves, &id.FileId, sizeof halves);
        device = id.VolumeSerialNumber;
        number = halves[0] ^ halves[1];
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info))
            return last_errno();
        device = info.dwVolumeSerialNumber;
        number = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    facts.kind = kind_of(basic.FileAttributes);
    facts.stamp = FileStamp{device, number, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                            file_time(static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart)),
                            file_time(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart))};
    return 0;
}

int read_folder(SystemHandle folder, std::vector<FolderEntry>& entries)
{
    // Entries are DWORD-aligned records; the buffer is too.
    std::vector<DWORD> buffer(64 * 1024 / sizeof(DWORD));
    const auto size = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
    FILE_INFO_BY_HANDLE_CLASS from = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(handle_of(folder), from, buffer.data(), size)) {
            DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
        }
        from = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            std::wstring_view wide(found->FileName, found->FileNameLength / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                FolderEntry entry{{}, kind_of(found->FileAttributes), 0};
                if (!to_utf8(wide, entry.name)) {
                    // An unpaired surrogate: no UTF-8 name to give it; the walk reports it.
                    entry.name.assign(1, '?');
                    entry.error = EILSEQ;
                }
                entries.push_back(std::move(entry));
            }
            if (found->NextEntryOffset == 0)
                break;
            at += found->NextEntryOffset;
        }
    }
}
