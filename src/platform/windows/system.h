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
