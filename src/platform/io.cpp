/*
 * Wraps read(2) and write(2) so that callers never see EINTR or a partial write, and exposes a
 * descriptor as a ByteSource. Messages go to standard error as "PROGRAM: ...", and one
 * process-wide flag records whether any of them failed to be written.
 */
#include "platform/io.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

std::ptrdiff_t read_retrying(int fd, void* buf, std::size_t cap)
{
    for (;;) {
        ssize_t n = read(fd, buf, cap);
        // Only EINTR is retried; any other failure returns -1 with errno left for the caller.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int write_all(int fd, const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that takes nothing would loop forever, so it ends as EIO.
        if (n == 0)
            return EIO;
        // After a short write, the loop goes on with the bytes still unwritten.
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

std::ptrdiff_t read_descriptor(void* context, unsigned char* buf, std::size_t cap)
{
    // The int is read at each call, so a later change to the caller's descriptor is seen.
    int fd = *static_cast<const int*>(context);
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    return read_retrying(fd, buf, cap);
}

// Whether a message was lost. Standard error is one stream for the whole process, so whether
// writing to it ever failed is a fact about the process too, like errno.
bool lost_a_message;

}  // namespace

ByteSource descriptor_source(int& fd)
{
    return ByteSource{read_descriptor, &fd};
}

void complain(std::string_view message)
{
    std::string line = std::string(PROGRAM_NAME) + ": " + std::string(message) + "\n";
    // A failed message is only recorded, never returned: messages must not stop the work.
    if (write_all(STDERR_FILENO, line.data(), line.size()) != 0)
        lost_a_message = true;
}

void warn(std::string_view what, std::string_view reason)
{
    complain(std::string(what) + ": " + std::string(reason));
}

bool warn_failed()
{
    return lost_a_message;
}

void report_output_failure(int error)
{
    warn("standard output", std::strerror(error));
}

int print_text(std::string_view text)
{
    if (int error = write_all(STDOUT_FILENO, text.data(), text.size())) {
        report_output_failure(error);
        return 1;
    }
    return 0;
}
