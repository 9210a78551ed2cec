// Byte streams on Windows: handles read and written with ReadFile and WriteFile, in binary, so
// that CR and Ctrl-Z bytes reach the format's own rules untouched. A console is the exception:
// text for it is UTF-8 here and UTF-16 there, written with WriteConsoleW, so that names show as
// themselves whatever the console's code page.
#include "platform/streams.h"

#include "bundle/names.h"
#include "platform/windows/system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string>

namespace {

// The bytes of a UTF-8 sequence that a write to a console cut in two, kept for the next write
// there: the output buffer is flushed in blocks, wherever the block ends.
struct ConsoleTail {
    HANDLE console;
    unsigned char bytes[4];
    std::size_t count;
};
ConsoleTail console_tails[2];  // standard output's and standard error's

ConsoleTail& tail_for(HANDLE console)
{
    auto* found = std::find_if(std::begin(console_tails), std::end(console_tails),
                               [console](const ConsoleTail& tail) { return tail.console == console; });
    if (found != std::end(console_tails))
        return *found;
    ConsoleTail& spare = console_tails[console_tails[0].console ? 1 : 0];
    spare = ConsoleTail{console, {}, 0};
    return spare;
}

bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// How many of the last bytes of `text` begin a UTF-8 sequence that does not end within it.
std::size_t unfinished_sequence(std::string_view text)
{
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back for its lead byte
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

int write_console(HANDLE console, const unsigned char* bytes, std::size_t count)
{
    ConsoleTail& tail = tail_for(console);
    std::string text(reinterpret_cast<const char*>(tail.bytes), tail.count);
    text.append(reinterpret_cast<const char*>(bytes), count);
    tail.count = unfinished_sequence(text);
    text.copy(reinterpret_cast<char*>(tail.bytes), tail.count, text.size() - tail.count);
    text.resize(text.size() - tail.count);
    std::wstring wide(text.size(), L'\0');
    // Anything that is not UTF-8 shows as U+FFFD: a message escapes names, so only raw member
    // contents sent to a console could hold such bytes.
    int size = text.empty() ? 0
                            : MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                  wide.data(), static_cast<int>(wide.size()));
    if (!text.empty() && size <= 0)
        return last_errno();
    const wchar_t* p = wide.data();
    auto left = static_cast<DWORD>(size);
    while (left > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, p, left, &written, nullptr))
            return last_errno();
        if (written == 0)
            return EIO;
        p += written;
        left -= written;
    }
    return 0;
}

}  // namespace

SystemHandle standard_stream(StandardStream which)
{
    DWORD id = STD_ERROR_HANDLE;
    switch (which) {
    case StandardStream::input:
        id = STD_INPUT_HANDLE;
        break;
    case StandardStream::output:
        id = STD_OUTPUT_HANDLE;
        break;
    case StandardStream::error:
        break;
    }
    HANDLE handle = GetStdHandle(id);
    // A process started without the stream has none: null, or the invalid handle.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return NO_HANDLE;
    return system_handle(handle);
}

std::ptrdiff_t read_some(SystemHandle handle, void* buf, std::size_t cap)
{
    if (handle == NO_HANDLE) {
        errno = EBADF;
        return -1;
    }
    DWORD got = 0;
    const DWORD want = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
    if (!ReadFile(handle_of(handle), buf, want, &got, nullptr)) {
        DWORD error = GetLastError();
        // The writer of a pipe has closed it: that is its end.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return 0;
        errno = errno_of(error);
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

std::ptrdiff_t read_at(SystemHandle handle, std::uint64_t offset, void* buf, std::size_t cap)
{
    if (handle == NO_HANDLE) {
        errno = EBADF;
        return -1;
    }
    // On a handle opened for synchronous reads, an offset given with the read reads there and
    // nowhere else.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD want = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
    if (!ReadFile(handle_of(handle), buf, want, &got, &at)) {
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        errno = errno_of(error);
        return -1;
    }
    return static_cast<std::ptrdiff_t>(got);
}

int write_all(SystemHandle handle, const void* bytes, std::size_t count)
{
    if (handle == NO_HANDLE)
        return EBADF;
    HANDLE h = handle_of(handle);
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (is_console(h))
        return write_console(h, p, count);
    return write_file_all(h, p, count);
}

bool is_terminal(SystemHandle handle)
{
    return handle != NO_HANDLE && is_console(handle_of(handle));
}

bool read_would_wait(SystemHandle handle)
{
    if (handle == NO_HANDLE)
        return false;
    HANDLE h = handle_of(handle);
    if (GetFileType(h) != FILE_TYPE_PIPE)
        return false;  // a file never makes its reader wait; a console cannot be asked
    DWORD waiting = 0;
    // Nothing in the pipe yet, and its writer still there: a read would wait.
    return PeekNamedPipe(h, nullptr, 0, nullptr, &waiting, nullptr) && waiting == 0;
}

int open_to_read(const char* path, SystemHandle& handle)
{
    std::wstring full;
    if (int error = long_path(path, full))
        return error;
    // Others may go on reading, writing, renaming or deleting it: a bundle is read once, in order.
    HANDLE h = CreateFileW(full.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A folder opens only when asked for as one: say what it is, as read() would.
        DWORD attributes = GetFileAttributesW(full.c_str());
        bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        return folder ? EISDIR : errno_of(error);
    }
    handle = system_handle(h);
    return 0;
}

int open_to_write(const char* path, SystemHandle& handle)
{
    // A device name is the device wherever it stands ("NUL", "out\\nul.txt"): reached as \\.\NUL,
    // since the long form of the path would name a file called NUL instead.
    std::string_view whole(path);
    std::string_view last = whole.substr(final_component_start(whole, NameRules::windows));
    std::wstring full;
    if (check_member_name(last, NameRules::windows) == NameProblem::device_name) {
        std::string_view device = last.substr(0, last.find_first_of(".:"));
        while (!device.empty() && device.back() == ' ')
            device.remove_suffix(1);
        std::wstring wide;
        if (!to_wide(std::string(device), wide))
            return EINVAL;
        full = L"\\\\.\\" + wide;
    } else if (int error = long_path(path, full)) {
        return error;
    }
    HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_errno();
    handle = system_handle(h);
    return 0;
}

int close_handle(SystemHandle handle)
{
    return CloseHandle(handle_of(handle)) ? 0 : last_errno();
}
