// Member folders on Windows: the root a run extracts into, and the walk down to a member's folder.
//
// Every open below the root is relative to a handle, as openat is: NtCreateFile with the folder as
// its RootDirectory, one component at a time, with FILE_OPEN_REPARSE_POINT so that a symbolic
// link, a junction or any other reparse point is opened itself, never followed, and refused as a
// link. No full path is ever spelt out, so no path length limit applies below the root. The folder
// a member goes into is held open, shared for reading and writing but not for deleting, so nobody
// can rename or remove it while the member is written.
#include "bundle/names.h"
#include "platform/member_files.h"
#include "platform/windows/member_files.h"
#include "platform/windows/system.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

namespace {

// Folders are held shared for reading and writing, not deleting: see the head of the file.
constexpr ULONG FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The root and the whole folder path of the walk under way, so that a folder made on the way can be
// noted by its path while members are staged: one walk at a time, on the thread that reads the
// bundle (members are written one at a time here).
const MemberRoot* walk_root = nullptr;
std::string_view walk_path;
// Whether the walk made the folder of the component it reached last: at the walk's end, the
// member's own folder (MemberComparison::folder_made).
bool walk_made = false;

// Opens the folder `component` of `here`, making it where it is missing, without following a
// reparse point, and refuses one that `component` reaches only as the short name of another.
int open_or_make_component(HANDLE here, std::string_view utf8, const std::wstring& component, HANDLE& next)
{
    const ULONG options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    walk_made = false;
    int error = open_beneath(here, component, WALK_ACCESS, FOLDER_SHARE, FILE_OPEN, options, next);
    if (error == ENOENT) {
        // Made with the permissions it inherits; if another made it first, it is opened like any other.
        if (walk_root) {
            const auto end = static_cast<std::size_t>(utf8.data() + utf8.size() - walk_path.data());
            error = make_noted_folder(*walk_root, here, component, walk_path.substr(0, end), next);
        } else {
            error = open_beneath(here, component, WALK_ACCESS, FOLDER_SHARE, FILE_CREATE, options, next);
        }
        walk_made = error == 0;
        if (error == EEXIST)
            error = open_beneath(here, component, WALK_ACCESS, FOLDER_SHARE, FILE_OPEN, options, next);
    }
    if (error != 0)
        return refusal_of_component(here, component, error);
    return refusal_of_opened(next, utf8, component);
}

}  // namespace

bool is_reparse_point(HANDLE handle)
{
    DWORD attributes = 0;
    return attributes_of(handle, attributes) == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

int refusal_of_opened(HANDLE next, std::string_view utf8, const std::wstring& component)
{
    if (is_reparse_point(next)) {
        (void)CloseHandle(next);  // a link's own handle: nothing to lose
        return LINK_IN_PATH;
    }
    if (may_be_short_name(utf8) && reached_by_other_name(next, component)) {
        (void)CloseHandle(next);  // a folder handle: nothing to lose
        return OTHER_NAME;
    }
    return 0;
}

int refusal_of_component(HANDLE folder, const std::wstring& component, int error)
{
    HANDLE entry = nullptr;
    if (open_beneath(folder, component, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, entry) !=
        0)
        return error;
    const bool link = is_reparse_point(entry);
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    return link ? LINK_IN_PATH : error;
}

bool reached_by_other_name(HANDLE opened, const std::wstring& asked, bool case_counts)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 2; ++tries) {
        DWORD length = GetFinalPathNameByHandleW(opened, path.data(), static_cast<DWORD>(path.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
        if (length == 0)
            return true;
        if (length < path.size()) {
            path.resize(length);
            const std::size_t last = path.find_last_of(L'\\');
            const std::wstring_view name = std::wstring_view(path).substr(last == std::wstring::npos ? 0 : last + 1);
            return CompareStringOrdinal(name.data(), static_cast<int>(name.size()), asked.data(),
                                        static_cast<int>(asked.size()), case_counts ? FALSE : TRUE) != CSTR_EQUAL;
        }
        path.assign(length, L'\0');  // `length` counts the terminating zero here
    }
    return true;
}

void close_walked(HANDLE start, HANDLE folder)
{
    // A folder handle holds nothing to write out: a failed close loses nothing.
    if (folder && folder != start)
        (void)CloseHandle(folder);
}

int walk_folders(HANDLE start, std::string_view path, FolderStep step, HANDLE& reached)
{
    HANDLE here = start;
    const std::string_view separators = name_separators(NameRules::windows);
    for (std::size_t begin = 0; begin < path.size();) {
        std::size_t end = path.find_first_of(separators, begin);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(begin, end - begin);
        begin = end + 1;
        if (component.empty() || component == ".")
            continue;
        std::wstring wide;
        HANDLE next = nullptr;
        const int error = to_wide(component, wide) ? step(here, component, wide, next) : EILSEQ;
        // Each folder is held only until the next is open: the one below keeps its place.
        close_walked(start, here);
        if (error != 0)
            return error;
        here = next;
    }
    reached = here;
    return 0;
}

// --- The contract ------------------------------------------------------------------------------

int open_member_root(const char* directory, MemberRoot*& root)
{
    std::wstring path;
    if (int error = long_path(directory ? directory : ".", path))
        return error;
    // Asking to add files and folders and to list it is the one rule on every system: members
    // need a folder this process may read, write and search. Asked before anything is read.
    const DWORD access = FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_TRAVERSE |
                         FILE_READ_ATTRIBUTES | SYNCHRONIZE;
    HANDLE folder = CreateFileW(path.c_str(), access, FOLDER_SHARE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE)
        return last_errno();
    DWORD attributes = 0;
    int error = attributes_of(folder, attributes);
    if (error == 0 && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        error = ENOTDIR;
    if (error != 0) {
        (void)CloseHandle(folder);  // read-only: nothing to lose
        return error;
    }
    root = new (std::nothrow) MemberRoot{};
    if (!root) {
        (void)CloseHandle(folder);  // read-only: nothing to lose
        return ENOMEM;
    }
    root->folder = folder;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    root->temp_names.seed = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 40) ^
                            (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) ^ now.dwLowDateTime ^ 1;
    root->temp_names.made = 0;
    return 0;
}

void close_member_root(MemberRoot* root)
{
    if (!root)
        return;
    (void)CloseHandle(root->folder);  // read-only: nothing to lose
    delete root;
}

// The contract's root is not const: another system keeps what it learns of the folder there.
// cppcheck-suppress constParameter
int open_member_folder(MemberRoot& root, MemberTarget& target, std::string_view folder)
{
    assert(!target.folder && !target.file && "open_member_folder on a target in use");
    walk_root = root.staged ? &root : nullptr;
    walk_path = folder;
    walk_made = false;
    const int error = walk_folders(root.folder, folder, open_or_make_component, target.folder);
    walk_root = nullptr;
    target.comparison.folder_made = error == 0 && walk_made;
    return error;
}

// Not looked at: only the folders the walk makes count as fresh here (member_steps.cpp). A listing
// of each folder met, as POSIX makes, is not written for Windows yet: without it, every member in
// a folder the run did not make is looked at, as before.
bool member_folder_empty(const MemberTarget&)
{
    return false;
}
