// What both commands need from the system besides their own files: read(2) and write(2) that see
// through EINTR and short counts, input of any descriptor as a ByteSource, and one way to speak.
#pragma once

#include "bundle/bundle.h"

#include <cstddef>
#include <string_view>

// The size of every block read and written in bulk: large enough that a system call's cost
// vanishes beside the copy, small enough to stay in the processor's cache.
inline constexpr std::size_t IO_BLOCK_SIZE = 128 * 1024;

// Returns the count read, 0 at the end, or -1 with errno set.
std::ptrdiff_t read_retrying(int fd, void* buf, std::size_t cap);

// Writes all `count` bytes. Returns 0, or the errno value of the failure; a write that takes
// nothing is a failure (EIO), never a reason to try again forever.
int write_all(int fd, const void* bytes, std::size_t count);

// Reads the descriptor that `fd` points to; -1 there reads as EBADF, for an input that was closed
// before the program started.
ByteSource descriptor_source(int& fd);

// The name every message begins with; each program defines it.
extern const char* const PROGRAM_NAME;

// "PROGRAM: MESSAGE" on standard error. Messages are secondary to the work: a failed write never
// stops the caller, and warn_failed() tells later whether one was lost.
void complain(std::string_view message);
// "PROGRAM: WHAT: REASON", where WHAT is the operand, member or stream the reason is about.
void warn(std::string_view what, std::string_view reason);
bool warn_failed();
// "PROGRAM: standard output: REASON" for the errno value `error`.
void report_output_failure(int error);

// Writes `text` to standard output at once, unbuffered: for --help and --version, which are all a
// run writes. Returns the exit status: 0, or 1 after a warning that standard output failed.
int print_text(std::string_view text);
