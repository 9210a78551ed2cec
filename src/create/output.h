// What bundle needs from the host besides its input files: standard output in large writes,
// standard input as a ByteSource for --list, and messages on standard error.
#pragma once

#include "bundle/bundle.h"

#include <cstddef>
#include <span>
#include <string_view>

// Standard input, read in whatever blocks the caller's buffer allows.
ByteSource standard_input_source();

// Writes one line (its text should end in "\n") to standard error.
void report(std::string_view line);

// Standard output goes through one buffer. After the first failed write, everything fails and
// output_error() tells why.
bool output_put(std::string_view bytes);
// Room for at least `at_least` bytes (at most the buffer's size) to be filled in place and then
// kept with output_commit; writes out what is buffered first if needed. Empty after a failure.
std::span<unsigned char> output_space(std::size_t at_least);
void output_commit(std::size_t count);
bool output_flush();
int output_error();
// Whether any byte has been written to standard output, rather than just buffered.
bool output_started();
