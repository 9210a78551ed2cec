/*
 * Collects standard output in one 128 KiB buffer that callers either fill in place (output_space,
 * then output_commit) or copy into (output_put). output_flush writes it out, and the first write
 * error is kept, so every later call fails. Standard input is also offered as a ByteSource, and
 * messages go to standard error.
 */
#include "create/output.h"

#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Files are read straight into this buffer, so it is also the size of bundle's reads.
constexpr std::size_t OUTPUT_BUFFER_SIZE = 128 * 1024;

struct Output {
    unsigned char buffer[OUTPUT_BUFFER_SIZE];
    std::size_t used = 0;
    int error = 0;
    bool started = false;
};

Output output;

std::ptrdiff_t read_standard_input(void*, unsigned char* buf, std::size_t cap)
{
    return read_retrying(STDIN_FILENO, buf, cap);
}

}  // namespace

ByteSource standard_input_source()
{
    return ByteSource{read_standard_input, nullptr};
}

void report(std::string_view line)
{
    // Standard error is the last place to report to: if it fails, the exit status still tells.
    (void)write_all(STDERR_FILENO, line.data(), line.size());
}

bool output_flush()
{
    if (output.error != 0)
        return false;
    if (output.used > 0) {
        // Set before the write is tried, so it stays true even when that write fails.
        output.started = true;
        output.error = write_all(STDOUT_FILENO, output.buffer, output.used);
        output.used = 0;
    }
    return output.error == 0;
}

std::span<unsigned char> output_space(std::size_t at_least)
{
    // Flushes only when the free room is too small: with 8 KiB free and 16 KiB asked for, the
    // buffer is written out and all 128 KiB is offered.
    if (OUTPUT_BUFFER_SIZE - output.used < at_least && !output_flush())
        return {};
    if (output.error != 0)
        return {};
    return {output.buffer + output.used, OUTPUT_BUFFER_SIZE - output.used};
}

void output_commit(std::size_t count)
{
    output.used += count;
}

bool output_put(std::string_view bytes)
{
    while (!bytes.empty()) {
        // Asking for a single byte flushes only a full buffer, so bytes are packed until it fills.
        std::span<unsigned char> space = output_space(1);
        if (space.empty())
            return false;
        std::size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        output_commit(n);
        bytes.remove_prefix(n);
    }
    return true;
}

int output_error()
{
    return output.error;
}

bool output_started()
{
    return output.started;
}
