/*
 * Implements the stream contract over POSIX descriptors: start-up calls note_closed_at_start for
 * each of 0, 1 and 2 it found closed, before any stream is used, and standard_stream then answers
 * NO_HANDLE for that one. Reads and writes take NO_HANDLE as EBADF and repeat any call cut short
 * by a signal (EINTR).
 */
#include "platform/streams.h"

#include "platform/posix/standard_streams.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <unistd.h>

namespace {

// Set at start-up, before anything is read or written; read-only after that.
bool closed_at_start[3];

}  // namespace

void note_closed_at_start(int fd)
{
    // Only descriptors 0, 1 and 2 have a slot; any other value is ignored.
    if (fd >= 0 && fd < 3)
        closed_at_start[fd] = true;
}

SystemHandle standard_stream(StandardStream which)
{
    int fd = STDERR_FILENO;
    switch (which) {
    case StandardStream::input:
        fd = STDIN_FILENO;
        break;
    case StandardStream::output:
        fd = STDOUT_FILENO;
        break;
    case StandardStream::error:
        break;
    }
    // The held descriptor still opens the null device, so NO_HANDLE is what makes reading or
    // writing it fail with EBADF.
    return closed_at_start[fd] ? NO_HANDLE : fd;
}

std::ptrdiff_t read_some(SystemHandle handle, void* buf, std::size_t cap)
{
    if (handle == NO_HANDLE) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        ssize_t n = read(static_cast<int>(handle), buf, cap);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

std::ptrdiff_t read_at(SystemHandle handle, std::uint64_t offset, void* buf, std::size_t cap)
{
    if (handle == NO_HANDLE) {
        errno = EBADF;
        return -1;
    }
    // pread takes a signed off_t, so an offset above its largest value would turn negative; it
    // fails as EOVERFLOW before the call.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EOVERFLOW;
        return -1;
    }
    for (;;) {
        ssize_t n = pread(static_cast<int>(handle), buf, cap, static_cast<off_t>(offset));
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int write_all(SystemHandle handle, const void* bytes, std::size_t count)
{
    if (handle == NO_HANDLE)
        return EBADF;
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t n = write(static_cast<int>(handle), p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that takes nothing would otherwise repeat forever; it ends as EIO.
        if (n == 0)
            return EIO;
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool is_terminal(SystemHandle handle)
{
    return isatty(static_cast<int>(handle)) == 1;
}

bool read_would_wait(SystemHandle handle)
{
    if (handle == NO_HANDLE)
        return false;
    pollfd ready{static_cast<int>(handle), POLLIN, 0};
    // With a timeout of 0, poll answers 0 only when nothing is ready; an error (-1) or any event,
    // end of input included, counts as not waiting.
    return poll(&ready, 1, 0) == 0;  // nothing yet, neither bytes nor the end
}

namespace {

// A path the user named, followed if it is a link; never made our controlling terminal.
int open_named(const char* path, int access, SystemHandle& handle)
{
    int fd = open(path, access | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    handle = fd;
    return 0;
}

}  // namespace

int open_to_read(const char* path, SystemHandle& handle)
{
    return open_named(path, O_RDONLY, handle);
}

int open_to_write(const char* path, SystemHandle& handle)
{
    return open_named(path, O_WRONLY, handle);
}

int close_handle(SystemHandle handle)
{
    return close(static_cast<int>(handle)) == 0 ? 0 : errno;
}
