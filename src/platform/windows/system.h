// Inside the Windows system layer: what its files share. Names cross into the system as UTF-16 and come
// back as UTF-8; errors come back as errno values (streams.h), or as the hosts' own codes
// (member_host.h) where no errno value says what happened.
#pragma once

#include "platform/streams.h"

#include <windows.h>
#include <winternl.h>

#include <bit>
#include <cstddef>
#include <string>
#include <string_view>

// A handle is a pointer; the contract keeps it as an integer of the same size.
static_assert(sizeof(HANDLE) == sizeof(SystemHandle));

inline HANDLE handle_of(SystemHandle handle)
{
    return std::bit_cast<HANDLE>(handle);
}

inline SystemHandle system_handle(HANDLE handle)
{
    return std::bit_cast<SystemHandle>(handle);
}

// The errno value for a Windows error code: the nearest in meaning, EIO where none fits, and
// EBUSY for a sharing violation (another program has the file open and does not share it).
int errno_of(DWORD error);
// The same for a status that a native call (Nt...) returned.
int errno_of_status(NTSTATUS status);
// errno_of(GetLastError()).
int last_errno();

// UTF-8 to UTF-16. False when `utf8` is not valid UTF-8, which has no UTF-16 form.
bool to_wide(std::string_view utf8, std::wstring& wide);
// UTF-16 to UTF-8. False when `wide` holds an unpaired surrogate.
bool to_utf8(std::wstring_view wide, std::string& utf8);

// The path the user typed (relative, with "/" or "\", a drive, a UNC share) as a full path in
// the "\\?\" form, which no 260-character limit applies to. Returns 0 or an errno value.
int long_path(const char* utf8, std::wstring& path);

// Opens `name`, one component or several separated by "\", beneath the open folder `folder`:
// the closest the system has to openat. `options` are NtCreateFile's (FILE_DIRECTORY_FILE,
// FILE_OPEN_REPARSE_POINT, ...); the handle is always synchronous. Returns 0 or an errno value.
int open_beneath(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, HANDLE& opened);

// The handle's attributes (FILE_ATTRIBUTE_...). Returns 0 or an errno value.
int attributes_of(HANDLE handle, DWORD& attributes);

// Writes all `count` bytes to a file or pipe. Returns 0 or an errno value; a write that takes
// nothing is EIO.
int write_file_all(HANDLE handle, const unsigned char* bytes, std::size_t count);

// Every way another program may use a file or folder we have open.
inline constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The access a walk down folders asks of each: enough to open what lies beneath and to look at
// its attributes, nothing that writes.
inline constexpr ACCESS_MASK WALK_ACCESS = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// One step of walk_folders: opens `component` (UTF-16; `utf8` is the same component as the name
// spelt it) as a folder beneath `here`, into `next`. Returns 0 or the error that ends the walk,
// with `next` then closed.
using FolderStep = int (*)(HANDLE here, std::string_view utf8, const std::wstring& component, HANDLE& next);

// Walks the folder part of a member's name beneath `start`, one component at a time, each opened
// by `step` relative to the handle before it, so that nobody can swap a folder already passed for
// a link. Components are split on Windows's separators; empty ones and "." are skipped. Each folder is closed once the next is open, `start`
// never. Returns 0 with `reached` (`start` itself for a name without folders), or the error of
// the first component that failed (EILSEQ for one that is not UTF-8), nothing left open.
int walk_folders(HANDLE start, std::string_view path, FolderStep step, HANDLE& reached);
// Closes a folder that walk_folders reached, unless it is where the walk started.
void close_walked(HANDLE start, HANDLE folder);

// Whether the handle is a reparse point: a symbolic link, a junction or any other kind.
bool is_reparse_point(HANDLE handle);
// Why `component` of `folder` could not be opened as a folder: LINK_IN_PATH for a reparse point
// (a link of any kind), else `error`, what the open said.
int refusal_of_component(HANDLE folder, const std::wstring& component, int error);
// Why the folder `next`, just opened by the component `component` (`utf8` as the name spells it),
// may not be gone into: LINK_IN_PATH for a reparse point, OTHER_NAME for a short name of a folder
// that stands under another name; then `next` is closed. 0 when it may.
int refusal_of_opened(HANDLE next, std::string_view utf8, const std::wstring& component);
// Whether `opened`, reached by the component `asked`, stands under another name: `asked` was the
// short (8.3) name Windows made for it, and a member would write through it into, or over, a file
// or folder of that other name. The system's long name for it is compared with `asked`, letters
// in either case. When that name cannot be had, it counts as another: only a component with a
// short name's shape is asked about. With `case_counts`, a name that differs in case alone is
// another name too.
bool reached_by_other_name(HANDLE opened, const std::wstring& asked, bool case_counts = false);
