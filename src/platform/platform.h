// The host layer: what the extraction driver needs from the system, and nothing more.
//
// standard_input() is the bundle; member_open/member_write/member_close make one member file at a
// time; write_diagnostic puts one line on standard error. These functions are the seam between
// the driver and the host: a test build links its own versions of them in place of these.
#pragma once

#include "bundle/bundle.h"

#include <string_view>

// Standard input as a ByteSource, read in whatever blocks the caller's buffer allows.
ByteSource standard_input();

// Starts member `name` (already accepted by check_member_name) beneath the current directory:
// a new temporary file next to where the member will stand. Returns 0, or an errno value when
// nothing could be started; then nothing was left behind.
int member_open(std::string_view name);

// A ByteSink for the member started last. Buffers, and writes in large pieces; the first
// failure is kept and later bytes are dropped, for member_close to report.
void member_write(void* context, const unsigned char* bytes, std::size_t count);

// Ends the member: writes out what is buffered, closes it and renames it over the member's name.
// Returns 0, or an errno value; on failure the temporary file is removed and whatever stood at
// the name before is left exactly as it was.
int member_close();

// The reason to print for an errno value from member_open or member_close.
const char* member_error_text(int error);

// Writes one line (its text should end in "\n") to standard error.
void write_diagnostic(std::string_view line);

// The process around an entry function: claims the standard descriptors, reads the command line
// (--help, --version; anything else is a usage error, status 2), arranges for a temporary file
// to be removed on SIGINT, SIGTERM and SIGHUP, then runs `entry` and returns its status.
int run_program(int argc, char** argv, int (*entry)());
