// Byte streams as every system has them: the three standard streams, files opened to be read, and
// reads and writes that see through interruptions and short counts. Each system implements this
// contract in its own folder (posix/streams.cpp); nothing in it names a system type.
//
// Errors are errno values on every system. A system whose own codes differ maps them, so that a
// message says the same thing in the same words wherever it comes from.
#pragma once

#include "bundle/bundle.h"

#include <cstddef>
#include <cstdint>

// A descriptor or a handle, as the system calls it; opaque above the system's own files.
using SystemHandle = std::intptr_t;
inline constexpr SystemHandle NO_HANDLE = -1;

// The size of every block read and written in bulk: large enough that a system call's cost
// vanishes beside the copy, small enough to stay in the processor's cache.
inline constexpr std::size_t IO_BLOCK_SIZE = 128 * 1024;

enum class StandardStream { input, output, error };

// NO_HANDLE for a stream that was closed when the process started (process.h).
SystemHandle standard_stream(StandardStream which);

// Returns the count read, 0 at the end, or -1 with errno set. NO_HANDLE reads as EBADF and writes
// as EBADF, like a closed descriptor.
std::ptrdiff_t read_some(SystemHandle handle, void* buf, std::size_t cap);

// Reads from a file opened to be read, at `offset`, without moving where read_some reads next.
// Returns the count read, 0 at the file's end, or -1 with errno set.
std::ptrdiff_t read_at(SystemHandle handle, std::uint64_t offset, void* buf, std::size_t cap);

// Writes all `count` bytes. Returns 0, or the errno value of the failure; a write that takes
// nothing is a failure (EIO), never a reason to try again forever.
int write_all(SystemHandle handle, const void* bytes, std::size_t count);

bool is_terminal(SystemHandle handle);

// Whether a read of `handle` now would wait for more input to arrive: a pipe or a terminal with
// nothing in it yet. False when that cannot be told, and for files, which never make a reader wait.
bool read_would_wait(SystemHandle handle);

// Opens the file at `path`, taken from the current folder and followed if it is a link (the user
// named it), to be read: a bundle, or a list of names. Returns 0 or an errno value.
int open_to_read(const char* path, SystemHandle& handle);

// Opens what stands at `path` to write to as a stream, as `bundle -o` does for a device or a pipe
// (/dev/null, a FIFO; on Windows a device name such as NUL or CON, in any folder and with any
// extension, is the device): nothing is created, truncated or replaced. Returns 0 or an errno value.
int open_to_write(const char* path, SystemHandle& handle);

// Closes a handle this process opened. Returns 0, or the errno value of a failure (which, for a
// file being read, can still be a late read error).
int close_handle(SystemHandle handle);

// Reads what `handle` points to.
ByteSource handle_source(SystemHandle& handle);
