// Staged members on Windows: member_files.h states the rules; this is how they are kept here.
//
// A member's file, written under a temporary name and marked for deletion when its handle closes
// (member_files.cpp), is staged by a hard link of its own handle to a second temporary name beside
// its final one, and closed: the first name goes, the second stays, with the permissions it
// inherits, which are those it will have at its name. So a volume without hard links (FAT) cannot
// stage members. The journal (staged_records.h) is a file shared with nobody and deleted when
// the process ends, however it ends; its records are written at offsets of their own.
//
// The console control handler runs on a thread of its own while the others go on. A lock, taken by
// the thread that stages around each step that makes or names a staged file and around the final
// renames, is taken by the handler before it removes what the journal notes, and never given back:
// so it never removes while a step is half done, and a Ctrl-C during the final renames waits for
// them to end. A process ended by other means (TerminateProcess) leaves the staged files.
#include "platform/windows/member_files.h"

#include "bundle/names.h"
#include "platform/staged_records.h"
#include "platform/windows/system.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

struct StagedMembers {
    HANDLE journal;
    std::uint64_t size;  // bytes of whole records
    std::uint64_t members;
    const char* ending_message;
    unsigned char record[MAX_STAGED_RECORD];     // the record being written
    unsigned char read_back[MAX_STAGED_RECORD];  // the record being read back
};

namespace {

SRWLOCK staging = SRWLOCK_INIT;
// The staging the handler undoes; nullptr when there is none. Read and written under `staging`.
StagedMembers* staged_now = nullptr;

struct StagingHeld {
    StagingHeld() { AcquireSRWLockExclusive(&staging); }
    ~StagingHeld() { ReleaseSRWLockExclusive(&staging); }
    StagingHeld(const StagingHeld&) = delete;
    StagingHeld& operator=(const StagingHeld&) = delete;
};

OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// Under `staging`.
int append_record(StagedMembers& staged, unsigned char kind, Placement placement, const char* temp_name,
                  std::string_view name)
{
    const std::size_t size = encode_staged_record(staged.record, kind, placement, temp_name, name);
    if (size == 0)
        return ENAMETOOLONG;
    OVERLAPPED where = at_offset(staged.size);
    DWORD written = 0;
    if (!WriteFile(staged.journal, staged.record, static_cast<DWORD>(size), &written, &where))
        return last_errno();
    if (written != size)
        return EIO;
    staged.size += size;
    return 0;
}

bool read_bytes(HANDLE journal, unsigned char* bytes, std::size_t count, std::uint64_t offset)
{
    OVERLAPPED where = at_offset(offset);
    DWORD got = 0;
    return ReadFile(journal, bytes, static_cast<DWORD>(count), &got, &where) && got == count;
}

bool read_record(const StagedMembers& staged, std::uint64_t offset, unsigned char* buffer, StagedRecordHead& head,
                 std::string_view& name)
{
    if (!read_bytes(staged.journal, buffer, sizeof head, offset))
        return false;
    const std::ptrdiff_t size = decode_staged_head(buffer, head);
    if (size < 0 || !read_bytes(staged.journal, buffer + sizeof head, static_cast<std::size_t>(size), offset + sizeof head))
        return false;
    name = std::string_view(reinterpret_cast<const char*>(buffer + sizeof head), static_cast<std::size_t>(size));
    return true;
}

// Opens a folder of a path to remove something in it: never made, never through a link.
int open_existing_component(HANDLE here, std::string_view, const std::wstring& component, HANDLE& next)
{
    int error = open_beneath(here, component, WALK_ACCESS, SHARE_ALL, FILE_OPEN,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, next);
    if (error == 0 && is_reparse_point(next)) {
        (void)CloseHandle(next);  // a link's own handle: nothing to lose
        return LINK_IN_PATH;
    }
    return error;
}

// Removes `leaf` (a file, or an empty folder) in `folder` beneath `root`; what cannot be removed
// stays, under a name that says what it is.
void remove_beneath(HANDLE root, std::string_view folder, const std::wstring& leaf, bool is_folder)
{
    HANDLE here = nullptr;
    if (walk_folders(root, folder, open_existing_component, here) != 0)
        return;
    HANDLE entry = nullptr;
    const ULONG kind = is_folder ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE;
    if (open_beneath(here, leaf, DELETE, SHARE_ALL, FILE_OPEN, kind | FILE_OPEN_REPARSE_POINT, entry) == 0) {
        // Refused for a folder that is not empty: then it stays, as it should.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        (void)SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition);
        (void)CloseHandle(entry);  // deleted, or left as it was: nothing to lose
    }
    close_walked(root, here);
}

// Under `staging`: removes the staged files noted from `from` on, then the folders made for the
// run that are empty, newest first.
void undo_staging(HANDLE root, StagedMembers& staged, std::uint64_t from)
{
    StagedRecordHead head{};
    std::string_view name;
    for (std::uint64_t at = from; at < staged.size && read_record(staged, at, staged.read_back, head, name);
         at += head.size) {
        if (head.kind == STAGED_MEMBER) {
            const std::wstring temp(head.temp_name, head.temp_name + std::strlen(head.temp_name));  // ASCII
            remove_beneath(root, name.substr(0, final_component_start(name)), temp, false);
        }
    }
    for (std::uint64_t end = staged.size; end >= RECORD_SIZE_BYTES;) {
        std::uint32_t size = 0;
        if (!read_bytes(staged.journal, staged.read_back, RECORD_SIZE_BYTES, end - RECORD_SIZE_BYTES))
            return;
        std::memcpy(&size, staged.read_back, RECORD_SIZE_BYTES);
        if (size > end || !read_record(staged, end - size, staged.read_back, head, name))
            return;
        end -= size;
        if (head.kind == FOLDER_MADE) {
            const std::size_t leaf = final_component_start(name);
            std::wstring wide;
            if (to_wide(name.substr(leaf), wide))
                remove_beneath(root, name.substr(0, leaf), wide, true);
        }
    }
}

// Under `staging`.
void end_staging(MemberRoot& root, StagedMembers& staged)
{
    staged_now = nullptr;
    root.staged = nullptr;
    staged.members = 0;
}

// The root the handler removes beneath; set with staged_now.
HANDLE staged_root = nullptr;

}  // namespace

int make_noted_folder(const MemberRoot& root, HANDLE here, const std::wstring& component, std::string_view path,
                      HANDLE& next)
{
    StagingHeld held;
    // As member_folders.cpp opens every folder: shared for reading and writing, not deleting.
    int error = open_beneath(here, component, WALK_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, next);
    if (error != 0)
        return error;
    if (int noted = append_record(*root.staged, FOLDER_MADE, Placement::replace, nullptr, path)) {
        // Not noted, it would outlive a run that applies nothing; it is empty, being new.
        (void)CloseHandle(next);  // a folder handle: nothing to lose
        HANDLE made = nullptr;
        if (open_beneath(here, component, DELETE, SHARE_ALL, FILE_OPEN,
                         FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE, made) == 0)
            (void)CloseHandle(made);  // marked for deletion: that is the point
        return noted;
    }
    return 0;
}

int open_staged_members(MemberRoot& root, MemberTarget&, const char* ending_message, StagedMembers*& staged)
{
    assert(!staged_now && "one staging per process");
    staged = new (std::nothrow) StagedMembers;
    if (!staged)
        return ENOMEM;
    int error = EEXIST;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS && error == EEXIST; ++i) {
        char temp[TEMP_NAME_SIZE];
        make_temp_name(root.temp_names, temp);
        const std::wstring name(temp, temp + std::strlen(temp));  // ASCII
        // Shared with nobody, and gone when the process ends, however it ends.
        error = open_beneath(root.folder, name, FILE_READ_DATA | FILE_WRITE_DATA | DELETE, 0, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, staged->journal);
    }
    if (error != 0) {
        delete staged;
        staged = nullptr;
        return error;
    }
    staged->size = 0;
    staged->members = 0;
    staged->ending_message = ending_message;
    StagingHeld held;
    root.staged = staged;
    staged_now = staged;
    staged_root = root.folder;
    return 0;
}

int stage_member(MemberRoot& root, MemberTarget& target, StagedMembers& staged, std::string_view name, int error,
                 Placement placement)
{
    if (error == 0) {
        // What would stop the member taking its name is found now, before anything is applied.
        HANDLE entry = nullptr;
        int looked = open_beneath(target.folder, target.final_name, FILE_READ_ATTRIBUTES, SHARE_ALL, FILE_OPEN,
                                  FILE_OPEN_REPARSE_POINT, entry);
        if (looked == 0) {
            DWORD attributes = 0;
            const bool folder = attributes_of(entry, attributes) == 0 && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
            (void)CloseHandle(entry);  // opened to look at: nothing to lose
            error = placement == Placement::keep_existing ? NAME_TAKEN : folder ? EISDIR : 0;
        } else if (looked != ENOENT) {
            error = looked;
        }
    }
    if (error != 0) {
        discard_member_file(root, target);
        return error;
    }
    StagingHeld held;
    std::wstring staged_name;
    char temp[TEMP_NAME_SIZE];
    int linked = EEXIST;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS && linked == EEXIST; ++i) {
        make_temp_name(root.temp_names, temp);
        staged_name.assign(temp, temp + std::strlen(temp));  // ASCII
        linked = link_file_as(target.file, target.folder, staged_name);
    }
    const int noted = linked == 0 ? append_record(staged, STAGED_MEMBER, placement, temp, name) : linked;
    // Closing the member's handle removes its first name; the staged one stays, if noted.
    HANDLE folder = target.folder;
    target.folder = nullptr;
    discard_member_file(root, target);
    if (linked == 0 && noted != 0) {
        HANDLE entry = nullptr;
        if (open_beneath(folder, staged_name, DELETE, SHARE_ALL, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE, entry) == 0)
            (void)CloseHandle(entry);  // marked for deletion: that is the point
    }
    close_walked(root.folder, folder);
    if (noted == 0)
        ++staged.members;
    return noted;
}

std::uint64_t staged_member_count(const StagedMembers& staged)
{
    return staged.members;
}

int apply_staged_members(MemberRoot& root, MemberTarget& target, StagedMembers& staged, void* context,
                         void (*told)(void* context, std::string_view name, int outcome), std::string& failed_name)
{
    StagingHeld held;
    root.staged = nullptr;  // a folder made again now is not noted: the lock is held
    int result = 0;
    StagedRecordHead head{};
    std::string_view name;
    std::uint64_t at = 0;
    for (; at < staged.size; at += head.size) {
        if (!read_record(staged, at, staged.read_back, head, name)) {
            result = EIO;
            break;
        }
        if (head.kind != STAGED_MEMBER)
            continue;
        const std::size_t leaf = final_component_start(name);
        result = open_member_folder(root, target, name.substr(0, leaf));
        if (result == 0 && !to_wide(name.substr(leaf), target.final_name))
            result = EILSEQ;
        if (result == 0) {
            target.temp_name.assign(head.temp_name, head.temp_name + std::strlen(head.temp_name));  // ASCII
            target.final_may_be_short = may_be_short_name(name.substr(leaf));
            // Marked for deletion, as a member's file is while it is written: placed, only its
            // temporary name goes when it is closed; on failure, all of it.
            const ACCESS_MASK access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE;
            result = open_beneath(target.folder, target.temp_name, access, 0, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE,
                                  target.file);
            if (result != 0) {
                target.file = nullptr;
                close_walked(root.folder, target.folder);
                target.folder = nullptr;
            }
        }
        if (result == 0) {
            result = place_member_file(root, target, head.keep_existing ? Placement::keep_existing : Placement::replace);
            if (result == CASE_MET)
                result = 0;  // it stands at its name, having replaced one of another case
        }
        if (result == NAME_TAKEN || result == CASE_KEPT) {
            told(context, name, NAME_TAKEN);  // kept, as asked; its file is gone
            result = 0;
            continue;
        }
        if (result != 0) {
            failed_name.assign(name);
            break;
        }
        told(context, name, 0);
    }
    if (result != 0)
        undo_staging(root.folder, staged, at);
    end_staging(root, staged);
    return result;
}

void discard_staged_members(MemberRoot& root, StagedMembers& staged)
{
    StagingHeld held;
    undo_staging(root.folder, staged, 0);
    end_staging(root, staged);
}

void close_staged_members(MemberRoot& root, StagedMembers* staged)
{
    if (!staged)
        return;
    bool staging_now = false;
    {
        StagingHeld held;
        staging_now = staged_now == staged;
    }
    if (staging_now)
        discard_staged_members(root, *staged);
    (void)CloseHandle(staged->journal);  // marked for deletion: nothing of it is kept
    delete staged;
}

void remove_staged_members()
{
    AcquireSRWLockExclusive(&staging);  // never given back: the process is ending
    if (!staged_now)
        return;
    undo_staging(staged_root, *staged_now, 0);
    const char* message = staged_now->ending_message;
    DWORD written = 0;
    (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, static_cast<DWORD>(std::strlen(message)), &written,
                    nullptr);  // the handler has no one else to tell
}
