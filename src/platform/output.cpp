/*
 * Collects output in the Output's buffer and writes it out in whole buffers. Callers either fill
 * the span from output_space and then call output_commit, or use output_put, which does both.
 * output_flush writes out what is buffered, and the first failed write's error is kept, so every
 * later call fails.
 */
#include "platform/output.h"

#include <algorithm>
#include <cstring>

void start_output(Output& out, SystemHandle handle)
{
    out.handle = handle;
    out.used = 0;
    out.error = 0;
    out.started = false;
}

bool output_flush(Output& out)
{
    if (out.error != 0)
        return false;
    if (out.used > 0) {
        // This is set before the write, so it holds even when the write fails.
        out.started = true;
        out.error = write_all(out.handle, out.buffer, out.used);
        out.used = 0;
    }
    return out.error == 0;
}

std::span<unsigned char> output_space(Output& out, std::size_t at_least)
{
    // A flush happens only when the free room is below at_least, and it empties the buffer.
    if (sizeof out.buffer - out.used < at_least && !output_flush(out))
        return {};
    // This catches an earlier failure when no flush was needed.
    if (out.error != 0)
        return {};
    return {out.buffer + out.used, sizeof out.buffer - out.used};
}

void output_commit(Output& out, std::size_t count)
{
    out.used += count;
}

bool output_put(Output& out, std::string_view bytes)
{
    while (!bytes.empty()) {
        // Asking for one byte takes whatever room is left, so long text fills the buffer piece by
        // piece.
        std::span<unsigned char> space = output_space(out, 1);
        if (space.empty())
            return false;
        std::size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        output_commit(out, n);
        bytes.remove_prefix(n);
    }
    return true;
}
