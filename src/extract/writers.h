// Writer threads behind the disk host: the members of a bundle written side by side, with the same
// effects, in the same order, as one thread writing them one after another.
//
// The thread that reads the bundle hands each member over whole (its name, its bytes, how it may
// take its name) to one writer, as records in chunks of a fixed pool; the writer opens the member's
// folder when the member starts, writes its file and gives it its name, exactly as one thread would
// (disk_host.h), and leaves its outcome to be collected, in the order the members were handed over.
//
// What makes the effects those of one thread: members whose names touch go to the same writer,
// which takes them in order (writer_routes.h decides which writer). Memory is fixed when the
// writers start: a reader that gets ahead of its writers waits for a free chunk.
#pragma once

#include "extract/member_host.h"
#include "extract/writer_routes.h"

#include <cstddef>
#include <string_view>

struct MemberRoot;
struct Writers;

// Starts `count` writers (2 to MOST_WRITERS) beneath `root`, each with a target of its own, the
// threads holding signals back (process.h). Returns 0, or the errno value of what could not be had
// (ENOMEM for memory); then none runs.
int start_writers(MemberRoot& root, int count, Writers*& writers);

// Ends the writers, once every member handed over has been collected.
void stop_writers(Writers* writers);

// Hands over member `name`, already accepted by the name rules; its bytes follow in order, then its
// end. Waits while the name clashes with members in progress on two writers, or while every chunk
// is taken. Returns false, handing over nothing, once a writer has run short of room on the disk
// (or of descriptors): then every member handed over is finished, and the caller writes this one
// and the rest itself, as one thread would; the outcomes of those handed over are still collected.
bool hand_over_start(Writers& all, std::string_view name);
void hand_over_bytes(Writers& all, const unsigned char* bytes, std::size_t count);
void hand_over_end(Writers& all, Placement placement);

// The outcome of the oldest member handed over and not yet collected (0, NAME_TAKEN or an error
// code), into `error`: true once known; false while it is not, only when not told to wait.
bool collect_outcome(Writers& all, bool wait, int& error);
