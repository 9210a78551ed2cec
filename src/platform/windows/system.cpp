/*
 * Maps Windows error codes and native statuses onto errno values, converts text between UTF-8 and
 * UTF-16, turns a typed path into its full "\\?\" form, opens names relative to an open folder,
 * reads a handle's attributes and writes whole buffers. errno_of_status and last_errno both go
 * through the one table in errno_of. long_path, open_beneath, attributes_of and write_file_all
 * return 0 or an errno value, while the two converters answer true or false.
 */
#include "platform/windows/system.h"

#include <cerrno>
#include <climits>
#include <vector>

// Only ERROR_SUCCESS gives 0; any code without a case here, listed or not, falls through to EIO.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_SUCCESS:
        return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    case ERROR_NO_UNICODE_TRANSLATION:
        return EILSEQ;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    default:
        return EIO;
    }
}

int errno_of_status(NTSTATUS status)
{
    // RtlNtStatusToDosError first turns the status into a Win32 code, so the same table serves
    // native calls.
    return errno_of(RtlNtStatusToDosError(status));
}

int last_errno()
{
    return errno_of(GetLastError());
}

bool to_wide(std::string_view utf8, std::wstring& wide)
{
    wide.clear();
    if (utf8.empty())
        return true;
    // MultiByteToWideChar takes an int length, so a longer view cannot be passed at all.
    if (utf8.size() > INT_MAX)
        return false;
    const int in = static_cast<int>(utf8.size());
    // The first call, with no buffer, only counts UTF-16 units; MB_ERR_INVALID_CHARS makes bad
    // input fail with 0 instead of becoming U+FFFD.
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, nullptr, 0);
    if (size <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(size));
    // Any count other than the one just measured counts as failure.
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), in, wide.data(), size) == size;
}

bool to_utf8(std::wstring_view wide, std::string& utf8)
{
    utf8.clear();
    if (wide.empty())
        return true;
    // A unit becomes at most 3 bytes, and a surrogate pair 4, so capping at INT_MAX / 4 units
    // keeps the byte count within an int.
    if (wide.size() > INT_MAX / 4)
        return false;
    const int in = static_cast<int>(wide.size());
    int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), in, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return false;
    utf8.resize(static_cast<std::size_t>(size));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), in, utf8.data(), size, nullptr,
                               nullptr) == size;
}

int long_path(const char* utf8, std::wstring& path)
{
    std::wstring typed;
    if (!to_wide(utf8, typed))
        return EILSEQ;
    if (typed.empty())
        return ENOENT;
    // Already in the form that is passed on as it stands.
    if (typed.starts_with(L"\\\\?\\")) {
        path = typed;
        return 0;
    }
    // The full path, with "/" turned into "\" and "." and ".." taken away, as Windows does for
    // any path; the "\\?\" form then keeps it from being cut at 260 characters.
    std::vector<wchar_t> full(MAX_PATH);
    // GetFullPathNameW returns the length without the terminator when the buffer is big enough,
    // and otherwise the size it needs with the terminator. For a 300-character result it first
    // answers 301; after resizing to 301 it answers 300, and the resize to 300 drops the
    // terminator.
    for (;;) {
        DWORD size = GetFullPathNameW(typed.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (size == 0)
            return last_errno();
        if (size < full.size()) {
            full.resize(size);
            break;
        }
        full.resize(size);
    }
    std::wstring_view whole(full.data(), full.size());
    // A "\\.\" device path has no long form and is kept as it is.
    if (whole.starts_with(L"\\\\.\\")) {
        path.assign(whole);  // a device: no long form
    } else if (whole.starts_with(L"\\\\")) {
        path = L"\\\\?\\UNC\\";
        path.append(whole.substr(2));
    } else {
        path = L"\\\\?\\";
        path.append(whole);
    }
    return 0;
}

int open_beneath(HANDLE folder, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, HANDLE& opened)
{
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    // UNICODE_STRING counts bytes in a USHORT, and 0xFFFE is its largest even value, so a longer
    // name is refused rather than truncated.
    if (bytes > 0xFFFE)
        return ENAMETOOLONG;
    UNICODE_STRING object_name{};
    object_name.Buffer = const_cast<wchar_t*>(name.data());
    object_name.Length = static_cast<USHORT>(bytes);
    object_name.MaximumLength = static_cast<USHORT>(bytes);
    OBJECT_ATTRIBUTES attributes{};
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT needs SYNCHRONIZE access. Together they make a handle whose
    // reads and writes, given without OVERLAPPED, wait until they complete.
    NTSTATUS status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                   share, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(status))
        return errno_of_status(status);
    // `opened` is set only on success and is left untouched on error.
    opened = handle;
    return 0;
}

int attributes_of(HANDLE handle, DWORD& attributes)
{
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
        return last_errno();
    attributes = basic.FileAttributes;
    return 0;
}

int write_file_all(HANDLE handle, const unsigned char* bytes, std::size_t count)
{
    const unsigned char* p = bytes;
    while (count > 0) {
        // WriteFile takes a DWORD length, so each call asks for at most 1 GiB. A 3 GiB buffer
        // takes at least three calls.
        const DWORD want = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(handle, p, want, &written, nullptr))
            return last_errno();
        // A write that succeeds but takes nothing would loop forever, so it ends the loop as EIO.
        if (written == 0)
            return EIO;
        p += written;
        count -= written;
    }
    return 0;
}
