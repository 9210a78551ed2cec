// read(2) and write(2) as both commands use them: through EINTR, and write through short counts.
#pragma once

#include <cstddef>

// Returns the count read, 0 at the end, or -1 with errno set.
std::ptrdiff_t read_retrying(int fd, void* buf, std::size_t cap);

// Writes all `count` bytes. Returns 0, or the errno value of the failure.
int write_all(int fd, const void* bytes, std::size_t count);
