// The process around a command's work, each system its own way (posix/process.cpp).
#pragma once

#include <functional>

// For a command that writes member files: unbundle, and bundle -o. Claims the three standard
// streams: one that was closed is held, so that no member file can take its place and receive our
// messages, and standard_stream() answers NO_HANDLE for it, so that reading or writing it fails as
// it would have. Arranges that everything that would end the process first removes the member files in
// progress (a signal ignored at start stays ignored). A reader of our output that goes away, and
// a file-size limit, come back as write errors instead of ending the run. Returns 0, or the errno
// value of what could not be set up.
int start_member_writer();

// For bundle writing to standard output: past a file-size limit a write fails (EFBIG), and a
// reader of its output or its messages that went away is a write error (EPIPE), rather than
// either ending the run silently. Returns 0 or an errno value.
int start_stream_writer();

// Runs `start` with every signal held back on this thread, then lets them through again: the
// threads `start` makes are born holding them back for good, so that the handlers set up by
// start_member_writer always run on the thread that started the process, which the member files'
// rules rely on (member_system.h). Returns what `start` returns, or an errno value of its own.
int with_signals_held(const std::function<int()>& start);

// How many processors this process may run on: at least 1.
int usable_processors();
