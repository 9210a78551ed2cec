// The process around a command's work, each system its own way (posix/process.cpp,
// windows/process.cpp).
#pragma once

#include <cstddef>
#include <functional>

// Each command's own entry, in its main.cpp. The system's program entry (posix/entry.cpp,
// windows/entry.cpp) hands it the arguments as UTF-8, argv[argc] a null pointer, and returns its
// exit status.
int command_main(int argc, char** argv);

// Whether the system's entry expands the wildcards * and ? in the command's unquoted arguments,
// where the system's shells leave that to each program (Windows); each command defines it. Where
// a shell expands them (POSIX), the entry never does.
extern const bool COMMAND_EXPANDS_WILDCARDS;

// For a command that writes member files: unbundle, and bundle -o. Claims the three standard
// streams: one that was closed is held, so that no member file can take its place and receive our
// messages, and standard_stream() answers NO_HANDLE for it, so that reading or writing it fails as
// it would have. Arranges that everything that would end the process first removes the member files in
// progress (a signal ignored at start stays ignored). A reader of our output that goes away, and
// a file-size limit, come back as write errors instead of ending the run. Returns 0, or the errno
// value of what could not be set up.
int set_up_process_for_files();

// For bundle writing to standard output: past a file-size limit a write fails (EFBIG), and a
// reader of its output or its messages that went away is a write error (EPIPE), rather than
// either ending the run silently. Returns 0 or an errno value.
int set_up_process_for_streams();

// Runs `start` with every signal held back on this thread, then lets them through again: the
// threads `start` makes are born holding them back for good, so that the handlers set up by
// set_up_process_for_files always run on the thread that started the process, which the member files'
// rules rely on (member_files.h). Returns what `start` returns, or an errno value of its own.
int with_signals_held(const std::function<int()>& start);

// How many processors this process may run on: at least 1.
int usable_processors();

// How many more descriptors this process could open now, counted up to `wanted` (at most 64):
// what a limit on open files leaves. Where nothing limits them as such, `wanted`.
int spare_descriptors(int wanted);

// Fills `out` with `count` (at most 256) bytes that nobody else can foresee, from the system's own
// source of randomness. Returns 0, or an errno value when it has none to give.
int unforeseeable_bytes(void* out, std::size_t count);
