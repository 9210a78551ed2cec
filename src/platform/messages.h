// How both commands speak: one line per message on standard error, and help or version text on
// standard output.
#pragma once

#include <string_view>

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
