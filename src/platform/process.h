// The process around a command's work, each system its own way (posix/process.cpp,
// windows/process.cpp).
#pragma once

// Each command's own entry, in its main.cpp. The system's program entry (posix/entry.cpp,
// windows/entry.cpp) hands it the arguments as UTF-8, argv[argc] a null pointer, and returns its
// exit status.
int command_main(int argc, char** argv);

// Whether the system's entry expands the wildcards * and ? in the command's unquoted arguments,
// where the system's shells leave that to each program (Windows); each command defines it. Where
// a shell expands them (POSIX), the entry never does.
extern const bool COMMAND_EXPANDS_WILDCARDS;

// For unbundle, which writes member files. Claims the three standard streams: one that was closed
// is held, so that no member file can take its place and receive our messages, and
// standard_stream() answers NO_HANDLE for it, so that reading or writing it fails as it would
// have. Arranges that everything that would end the process first removes the member files in
// progress (a signal ignored at start stays ignored). A reader of our output that goes away, and
// a file-size limit, come back as write errors instead of ending the run. Returns 0, or the errno
// value of what could not be set up.
int start_member_writer();

// For bundle, which writes one stream: past a file-size limit a write fails (EFBIG) rather than
// ending the run silently. Returns 0 or an errno value.
int start_stream_writer();
