#include "platform/io.h"

#include <cerrno>
#include <unistd.h>

std::ptrdiff_t read_retrying(int fd, void* buf, std::size_t cap)
{
    for (;;) {
        ssize_t n = read(fd, buf, cap);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int write_all(int fd, const void* bytes, std::size_t count)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
        ssize_t n = write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return 0;
}
