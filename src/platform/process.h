// The process around a command's work, each system its own way (posix/process.cpp).
#pragma once

// For a command that writes member files: unbundle, and bundle -o. Claims the three standard streams: one that was closed
// is held, so that no member file can take its place and receive our messages, and
// standard_stream() answers NO_HANDLE for it, so that reading or writing it fails as it would
// have. Arranges that everything that would end the process first removes the member files in
// progress (a signal ignored at start stays ignored). A reader of our output that goes away, and
// a file-size limit, come back as write errors instead of ending the run. Returns 0, or the errno
// value of what could not be set up.
int start_member_writer();

// For bundle writing to standard output: past a file-size limit a write fails (EFBIG), and a
// reader of its output or its messages that went away is a write error (EPIPE), rather than
// either ending the run silently. Returns 0 or an errno value.
int start_stream_writer();
