// Member files on Windows. member_files.h states the rules; this is how they are kept here, once
// member_folders.cpp has reached and holds the folder a member goes into.
//
// Contents. A member's file is created beside its final name under a temporary name, shared with
// nobody, and created already to be deleted when its handle closes (FILE_DELETE_ON_CLOSE, in the
// same call that creates it): the system deletes it when the process ends by any means,
// TerminateProcess included, with no moment between its creation and its mark.
//
// Names. The file takes its name by a hard link of its own handle (FileLinkInformation, relative
// to the folder's handle): one step, either refusing to replace anything or replacing what stands
// there. Closing the handle then removes the temporary name alone; a process ended in between
// leaves the member whole at its name and nothing else. Where the volume has no hard links (FAT),
// the delete-on-close mark is cleared instead (FileDispositionInfoEx, Windows 10 1709 and later)
// and the file renamed, the two under a lock that the console control handler takes before it
// ends the process, so that the handler never ends it between them. What stood at the name is
// untouched by every failure. A file that another program has open without sharing its deletion
// cannot be replaced: that is reported as FILE_IN_USE.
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

namespace {

// Held while a member's file may be without its mark for deletion (on a volume without hard
// links); see the head of the file.
SRWLOCK marking = SRWLOCK_INIT;

struct MarkingHeld {
    MarkingHeld() { AcquireSRWLockExclusive(&marking); }
    ~MarkingHeld() { ReleaseSRWLockExclusive(&marking); }
    MarkingHeld(const MarkingHeld&) = delete;
    MarkingHeld& operator=(const MarkingHeld&) = delete;
};

// Sets or clears the mark FILE_DELETE_ON_CLOSE gave the file. Not every system has the call
// (Windows 10 1709 and later; not wine): then an errno value.
int mark_for_deletion_on_close(HANDLE file, bool marked)
{
    // FILE_DISPOSITION_INFO_EX's flags: FILE_DISPOSITION_FLAG_DELETE, FILE_DISPOSITION_FLAG_ON_CLOSE.
    constexpr DWORD DELETE_FLAG = 0x1;
    constexpr DWORD ON_CLOSE_FLAG = 0x8;
    constexpr auto DISPOSITION_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
    FILE_DISPOSITION_INFO_EX disposition{};
    disposition.Flags = ON_CLOSE_FLAG | (marked ? DELETE_FLAG : 0);
    return SetFileInformationByHandle(file, DISPOSITION_INFO_EX, &disposition, sizeof disposition) ? 0
                                                                                                     : last_errno();
}

void close_member_folder(const MemberRoot& root, MemberTarget& target)
{
    close_walked(root.folder, target.folder);
    target.folder = nullptr;
}

// Whether the member's name, in its folder, reaches something of another name (see
// reached_by_other_name); false when nothing stands there.
bool final_name_reaches_other(const MemberTarget& target)
{
    if (!target.final_may_be_short)
        return false;
    HANDLE entry = nullptr;
    if (open_beneath(target.folder, target.final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT, entry) != 0)
        return false;
    const bool other = reached_by_other_name(entry, target.final_name);
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    return other;
}

// The bytes of FILE_RENAME_INFORMATION naming `name` in `folder`, the name stored where the
// struct's own FileName begins; FILE_LINK_INFORMATION has the same layout. The native call takes
// the name as relative to the folder's handle on every version of the system; the Win32 wrapper
// may not.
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

// Ends the member's file: closed while marked (as it was created), the system deletes it.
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

// Where hard links cannot be made: the mark cleared and the file renamed. Returns 0 or the error
// code; on failure the file is marked again.
int rename_unmarked(MemberTarget& target, std::vector<unsigned char>& info)
{
    MarkingHeld held;
    if (int error = mark_for_deletion_on_close(target.file, false))
        return error;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(target.file, &io, info.data(), static_cast<ULONG>(info.size()),
                                           FileRenameInformation);
    if (NT_SUCCESS(status))
        return 0;
    int error = errno_of_status(status);
    // Marked again, it goes when it is closed. Should even that fail, it stays under its temporary
    // name, which tells what it is.
    (void)mark_for_deletion_on_close(target.file, true);
    return error;
}

// Whether what stands at the member's name has a name that differs from it in case alone: the
// folder ignores case, and met another file. False when nothing stands there, or the name is
// the same to the letter.
bool name_taken_in_other_case(const MemberTarget& target)
{
    HANDLE entry = nullptr;
    if (open_beneath(target.folder, target.final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT, entry) != 0)
        return false;
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(entry, path.data(), static_cast<DWORD>(path.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length >= path.size()) {
        path.assign(length, L'\0');
        length = GetFinalPathNameByHandleW(entry, path.data(), static_cast<DWORD>(path.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    }
    (void)CloseHandle(entry);  // opened to look at: nothing to lose
    if (length == 0 || length >= path.size())
        return false;
    path.resize(length);
    const std::size_t last = path.find_last_of(L'\\');
    return std::wstring_view(path).substr(last == std::wstring::npos ? 0 : last + 1) != target.final_name;
}

// Links the file under its name, or renames it where the volume has no hard links. Returns 0 or
// the error code.
int link_to_name(MemberTarget& target, bool replace)
{
    std::vector<unsigned char> info = rename_info(target.folder, target.final_name, replace);
    IO_STATUS_BLOCK io{};
    NTSTATUS status =
        NtSetInformationFile(target.file, &io, info.data(), static_cast<ULONG>(info.size()), FileLinkInformation);
    if (NT_SUCCESS(status))
        return 0;
    // STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST: what a volume without hard links says.
    constexpr NTSTATUS NO_HARD_LINKS[] = {static_cast<NTSTATUS>(0xC00000BBL), static_cast<NTSTATUS>(0xC0000010L)};
    if (status == NO_HARD_LINKS[0] || status == NO_HARD_LINKS[1])
        return rename_unmarked(target, info);
    return errno_of_status(status);
}

// Gives the file its name; closing it then removes the temporary one. Returns 0, CASE_MET,
// CASE_KEPT or the error code; on failure the file is still to be deleted when closed. The name is
// first taken only where nothing stands, so that what stands there, if anything, is looked at
// before it is replaced: a member that meets a file whose name differs in case alone is told of.
int take_name(MemberTarget& target, Placement placement)
{
    if (final_name_reaches_other(target))
        return OTHER_NAME;
    int error = link_to_name(target, false);
    if (error != EEXIST)
        return error;
    const bool other_case = name_taken_in_other_case(target);
    if (placement == Placement::keep_existing)
        return other_case ? CASE_KEPT : EEXIST;
    error = link_to_name(target, true);
    return error == 0 && other_case ? CASE_MET : error;
}

}  // namespace

// --- The contract ------------------------------------------------------------------------------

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
    target->comparison.standing.handle = NO_HANDLE;
    target_in_use = target;
    return 0;
}

void delete_member_target(MemberTarget* target)
{
    if (!target)
        return;
    if (target->comparison.standing.handle != NO_HANDLE)
        (void)CloseHandle(handle_of(target->comparison.standing.handle));  // read-only: nothing to lose
    delete target;
    target_in_use = nullptr;
}

int create_member_file(MemberRoot& root, MemberTarget& target, std::string_view final_name)
{
    assert(target.folder && !target.file && "create_member_file without its folder");
    if (!to_wide(final_name, target.final_name))
        return fail(root, target, EILSEQ);
    target.final_may_be_short = may_be_short_name(final_name);
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        char temp[TEMP_NAME_SIZE];
        make_temp_name(root.temp_names, temp);
        target.temp_name.assign(temp, temp + std::strlen(temp));  // ASCII
        const std::wstring& temp_name = target.temp_name;
        HANDLE file = nullptr;
        // Shared with nobody: not even another handle of ours can open it. To be deleted on close
        // from the moment it exists: see the head of the file.
        const ACCESS_MASK access =
            FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE;
        int error = open_beneath(target.folder, temp_name, access, 0, FILE_CREATE,
                                 FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, file);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return fail(root, target, error);
        target.file = file;
        return 0;
    }
    return fail(root, target, EEXIST);
}

int write_member_file(const MemberTarget& target, const unsigned char* bytes, std::size_t count)
{
    return write_file_all(target.file, bytes, count);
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
    // One member at a time here: nobody waits for room, so nobody tries again.
    unchanged = false;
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
    if (error != 0 && error != CASE_MET)
        return fail(root, target, error);
    // Named now: closing keeps it. A late write error shows here, but the file already stands.
    (void)CloseHandle(target.file);
    target.file = nullptr;
    close_member_folder(root, target);
    return error;  // 0, or CASE_MET
}

void discard_member_file(MemberRoot& root, MemberTarget& target)
{
    (void)fail(root, target, 0);
}

int link_file_as(HANDLE file, HANDLE folder, const std::wstring& name)
{
    std::vector<unsigned char> info = rename_info(folder, name, false);
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtSetInformationFile(file, &io, info.data(), static_cast<ULONG>(info.size()), FileLinkInformation);
    if (NT_SUCCESS(status))
        return 0;
    // STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST: what a volume without hard links says.
    if (status == static_cast<NTSTATUS>(0xC00000BBL) || status == static_cast<NTSTATUS>(0xC0000010L))
        return ENOTSUP;
    return errno_of_status(status);
}

void end_process_with_members_removed(UINT status)
{
    // Staged members first: their lock is taken before this one wherever both are held.
    remove_staged_members();
    AcquireSRWLockExclusive(&marking);
    ExitProcess(status);
}

bool short_of_room(int error)
{
    return error == ENOSPC || error == EFBIG || error == EMFILE || error == ENFILE;
}
