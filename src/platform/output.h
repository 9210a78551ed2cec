// Standard output through one buffer, for both commands. After the first failed write every
// later one fails too, and `error` tells why.
#pragma once

#include "platform/streams.h"

#include <cstddef>
#include <span>
#include <string_view>

struct Output {
    SystemHandle handle;
    unsigned char buffer[IO_BLOCK_SIZE];
    std::size_t used;
    int error;     // errno of the first failed write, or 0
    bool started;  // whether any byte has been written, not just buffered
};

// Starts `out` on `handle`. The buffer is left as it is: its pages cost memory only once
// something is written.
void start_output(Output& out, SystemHandle handle);

bool output_put(Output& out, std::string_view bytes);
// Room for at least `at_least` bytes (at most the buffer's size) to be filled in place and then
// kept with output_commit; writes out what is buffered first if needed. Empty after a failure.
std::span<unsigned char> output_space(Output& out, std::size_t at_least);
void output_commit(Output& out, std::size_t count);
bool output_flush(Output& out);
