// Member files on Windows. member_files.h states the rules; this is how they are kept here.
//
// Paths. Every open below the root is relative to a handle, as openat is: NtCreateFile with the
// folder as its RootDirectory, one component at a time, with FILE_OPEN_REPARSE_POINT so that a
// symbolic link, a junction or any other reparse point is opened itself, never followed, and
// refused as a link. No full path is ever spelt out, so no path length limit applies below the
// root. The folder a member goes into is held open, shared for reading and writing but not for
// deleting, so nobody can rename or remove it while the member is written.
//
// Contents. A member's file is created beside its final name under a temporary name, shared with
// nobody, and at once marked for deletion (FileDispositionInfo): a file so marked cannot be opened
// by anyone, and the system deletes it when its last handle closes, which happens when the
// process ends by any means, TerminateProcess included. The mark is cleared just before the file
// takes its name and set again if that fails, both under a lock that the console control handler
// takes before it ends the process, so that the handler never ends it between the two.
//
// Names. The file takes its name by a rename of its own handle (FileRenameInfo, relative to the
// folder's handle): one step, either refusing to replace anything or replacing what stands there.
// What stood at the name is untouched by every failure. A file that another program has open
// without sharing its deletion cannot be replaced: that is reported as FILE_IN_USE.
#include "platform/windows/member_files.h"

#include "bundle/names.h"
#include "platform/member_files.h"
#include "platform/temp_names.h"
#include "platform/windows/system.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

struct MemberRoot {
    HANDLE folder;
    TempNames temp_names;
};

struct MemberTarget {
    // Idle: both null. Otherwise `folder` is the folder the member goes into (the root's handle,
    // or one of its own) and `file`, once created, its file, marked for deletion, under
    // `temp_name`.
    HANDLE folder;
    HANDLE file;
    std::wstring final_name;
    std::wstring temp_name;
};

namespace {

// Held while a member's file may be without its mark for deletion; see the head of the file.
SRWLOCK marking = SRWLOCK_INIT;

struct MarkingHeld {
    MarkingHeld() { AcquireSRWLockExclusive(&marking); }
    ~MarkingHeld() { ReleaseSRWLockExclusive(&marking); }
    MarkingHeld(const MarkingHeld&) = delete;
    MarkingHeld& operator=(const MarkingHeld&) = delete;
};

int mark_for_deletion(HANDLE file, bool marked)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = marked ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) ? 0
                                                                                                     : last_errno();
}

void close_folder(const MemberRoot& root, HANDLE folder)
{
    // A folder handle holds nothing to write out: a failed close loses nothing.
    if (folder && folder != root.folder)
        (void)CloseHandle(folder);
}

void close_member_folder(const MemberRoot& root, MemberTarget& target)
{
    close_folder(root, target.folder);
    target.folder = nullptr;
}

// Folders are held shared for reading and writing, not deleting: see the head of the file.
constexpr ULONG FOLDER_SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

bool is_reparse_point(HANDLE handle)
{
    DWORD attributes = 0;
    return attributes_of(handle, attributes) == 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Why `component` of `folder` could not be opened as a folder: a reparse point (a link of any
// kind), or what the open said.
int refusal_of_component(HANDLE folder, const std::wstring& component, int error)
{
    HANDLE entry = nullptr;
    if (open_beneath(folder, component, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT, entry) !=
        0)
        return error;
    bool link = is_reparse_point(entry);
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    return link ? LINK_IN_PATH : error;
}

// Opens the folder `component` of `here`, making it where it is missing, without following a
// reparse point.
int open_component(HANDLE here, const std::wstring& component, HANDLE& next)
{
    const ULONG options = FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    int error = open_beneath(here, component, FOLDER_ACCESS, FOLDER_SHARE, FILE_OPEN, options, next);
    if (error == ENOENT) {
        // Made with the permissions it inherits; if another made it first, it is opened like any other.
        error = open_beneath(here, component, FOLDER_ACCESS, FOLDER_SHARE, FILE_CREATE, options, next);
        if (error == EEXIST)
            error = open_beneath(here, component, FOLDER_ACCESS, FOLDER_SHARE, FILE_OPEN, options, next);
    }
    if (error != 0)
        return refusal_of_component(here, component, error);
    if (is_reparse_point(next)) {
        (void)CloseHandle(next);  // a link's own handle: nothing to lose
        return LINK_IN_PATH;
    }
    return 0;
}

// The bytes of FILE_RENAME_INFORMATION naming `name` in `folder`, the name stored where the
// struct's own FileName begins. The native call takes the name as relative to the folder's
// handle on every version of the system; the Win32 wrapper may not.
std::vector<unsigned char> rename_info(HANDLE folder, const std::wstring& name, bool replace)
{
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> bytes(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(bytes.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(bytes.data() + offsetof(FILE_RENAME_INFORMATION, FileName), name.data(), name_bytes);
    return bytes;
}

// Why the name could not be replaced, from what stands there now: a folder, a read-only file, or
// a file that another program holds open without sharing its deletion.
int refusal_to_replace(const MemberTarget& target, int error)
{
    HANDLE entry = nullptr;
    if (open_beneath(target.folder, target.final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT, entry) != 0)
        return error;
    DWORD attributes = 0;
    int looked = attributes_of(entry, attributes);
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    if (looked == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return EISDIR;
    if (looked == 0 && (attributes & FILE_ATTRIBUTE_READONLY))
        return EACCES;
    // Replacing deletes the old file: ask for that the way the rename did.
    int in_use = open_beneath(target.folder, target.final_name, DELETE, SHARE_ALL, FILE_OPEN,
                              FILE_OPEN_REPARSE_POINT, entry);
    if (in_use == 0)
        (void)CloseHandle(entry);
    return in_use == EBUSY ? FILE_IN_USE : error;
}

// Ends the member's file: closed while marked, the system deletes it.
void drop_file(MemberTarget& target)
{
    (void)CloseHandle(target.file);  // marked for deletion: nothing of it is kept
    target.file = nullptr;
}

int fail(const MemberRoot& root, MemberTarget& target, int error)
{
    if (target.file)
        drop_file(target);
    close_member_folder(root, target);
    return error;
}

// Gives the file its name. Returns 0 or the error code; on failure the file is marked again.
int take_name(MemberTarget& target, Placement placement)
{
    std::vector<unsigned char> info = rename_info(target.folder, target.final_name, placement == Placement::replace);
    MarkingHeld held;
    if (int error = mark_for_deletion(target.file, false))
        return error;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(target.file, &io, info.data(), static_cast<ULONG>(info.size()),
                                           FileRenameInformation);
    if (NT_SUCCESS(status))
        return 0;
    int error = errno_of_status(status);
    // Marked again, it goes when it is closed. Should even that fail, it stays under its temporary
    // name, which tells what it is.
    (void)mark_for_deletion(target.file, true);
    return error;
}

}  // namespace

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

namespace {

// Members are written one at a time here (README): one target at a time, so that writer
// threads (writers.h) cannot be had, and the thread that reads the bundle writes every member.
// Only that thread touches this.
const MemberTarget* target_in_use = nullptr;

bool same_file(HANDLE a, HANDLE b)
{
    FILE_ID_INFO first{};
    FILE_ID_INFO second{};
    return GetFileInformationByHandleEx(a, FileIdInfo, &first, sizeof first) &&
           GetFileInformationByHandleEx(b, FileIdInfo, &second, sizeof second) &&
           first.VolumeSerialNumber == second.VolumeSerialNumber &&
           std::memcmp(&first.FileId, &second.FileId, sizeof first.FileId) == 0;
}

}  // namespace

HANDLE member_file_in_progress(HANDLE folder, std::wstring_view name)
{
    const MemberTarget* target = target_in_use;
    if (!target || !target->file || name.size() != target->temp_name.size())
        return nullptr;
    // Temporary names are ASCII: the folder's case, if it ignores case, is ASCII's.
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != lower(target->temp_name[i]))
            return nullptr;
    }
    return same_file(folder, target->folder) ? target->file : nullptr;
}

int new_member_target(MemberRoot&, MemberTarget*& target)
{
    if (target_in_use)
        return EMFILE;
    target = new (std::nothrow) MemberTarget{};
    if (!target)
        return ENOMEM;
    target_in_use = target;
    return 0;
}

void delete_member_target(MemberTarget* target)
{
    if (!target)
        return;
    delete target;
    target_in_use = nullptr;
}

// The contract's root is not const: another system keeps what it learns of the folder there.
// cppcheck-suppress constParameter
int open_member_folder(MemberRoot& root, MemberTarget& target, std::string_view folder)
{
    assert(!target.folder && !target.file && "open_member_folder on a target in use");
    HANDLE here = root.folder;
    const std::string_view separators = name_separators(NameRules::windows);
    for (std::size_t start = 0; start < folder.size();) {
        std::size_t end = folder.find_first_of(separators, start);
        if (end == std::string_view::npos)
            end = folder.size();
        std::string_view component = folder.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        std::wstring wide;
        HANDLE next = nullptr;
        int error = to_wide(component, wide) ? open_component(here, wide, next) : EILSEQ;
        close_folder(root, here);
        if (error != 0)
            return error;
        here = next;
    }
    target.folder = here;
    return 0;
}

int create_member_file(MemberRoot& root, MemberTarget& target, std::string_view final_name)
{
    assert(target.folder && !target.file && "create_member_file without its folder");
    if (!to_wide(final_name, target.final_name))
        return fail(root, target, EILSEQ);
    MarkingHeld held;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        char temp[TEMP_NAME_SIZE];
        make_temp_name(root.temp_names, temp);
        target.temp_name.assign(temp, temp + std::strlen(temp));  // ASCII
        const std::wstring& temp_name = target.temp_name;
        HANDLE file = nullptr;
        // Shared with nobody: not even another handle of ours can open it.
        const ACCESS_MASK access =
            FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE;
        int error = open_beneath(target.folder, temp_name, access, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return fail(root, target, error);
        target.file = file;
        if (int marked = mark_for_deletion(file, true)) {
            // Without the mark, closing would leave it behind: delete it by a handle that asks.
            drop_file(target);
            HANDLE doomed = nullptr;
            if (open_beneath(target.folder, temp_name, DELETE, SHARE_ALL, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, doomed) == 0)
                (void)CloseHandle(doomed);
            return fail(root, target, marked);
        }
        return 0;
    }
    return fail(root, target, EEXIST);
}

int write_member_file(const MemberTarget& target, const unsigned char* bytes, std::size_t count)
{
    return write_file_all(target.file, bytes, count);
}

SystemHandle member_file_handle(const MemberTarget& target)
{
    assert(target.file && "member_file_handle with no member file");
    return system_handle(target.file);
}

int place_member_file(MemberRoot& root, MemberTarget& target, Placement placement)
{
    assert(target.file && "place_member_file with no member file");
    int error = take_name(target, placement);
    if (error == EEXIST && placement == Placement::keep_existing)
        error = NAME_TAKEN;
    else if (error == EEXIST || error == EACCES || error == EBUSY)
        error = refusal_to_replace(target, error);
    if (error != 0)
        return fail(root, target, error);
    // Named now: closing keeps it. A late write error shows here, but the file already stands.
    (void)CloseHandle(target.file);
    target.file = nullptr;
    close_member_folder(root, target);
    return 0;
}

void discard_member_file(MemberRoot& root, MemberTarget& target)
{
    (void)fail(root, target, 0);
}

void end_process_with_members_removed(UINT status)
{
    AcquireSRWLockExclusive(&marking);
    ExitProcess(status);
}
