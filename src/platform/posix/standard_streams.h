// Between the POSIX start-up and its streams: which standard descriptors were closed when the
// process started. Start-up holds each with the null device; standard_stream() then answers
// NO_HANDLE for it, so that what would have been read or written there fails as it would have.
#pragma once

void note_closed_at_start(int fd);
