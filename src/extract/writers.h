// Writer threads behind the disk host: the members of a bundle written side by side, with the same
// effects, in the same order, as one thread writing them one after another.
//
// The thread that reads the bundle hands each member over whole (its name, its bytes, how it may
// take its name) to one writer, through a ring of bytes of that writer's own; the writer opens the
// member's folder when the member starts, writes its file and gives it its name, exactly as one
// thread would (start_member and end_member, platform/member_files.h), and leaves its outcome to be collected, in the order the members were
// handed over.
//
// What makes the effects those of one thread: two members that touch the same name go to the same
// writer, which takes them in order. A member touches its own name and the folders of its path; two
// members clash when they have the same name, when one's name is a folder of the other's path, or
// when one lies inside the other. A member that clashes with a member still in progress goes to that
// member's writer, or, when it clashes with members of two writers, waits until it clashes with one.
// Every other member goes to the writer already at work in its folder, or, for a folder nobody is
// at work in, to the writer with least to do (a writer far behind shares its folder). Names are compared as the folder
// would resolve them: empty and "." components dropped, and ASCII letters in one case, so that a
// folder that ignores case cannot make two names the writers keep apart one name. (Letters beyond
// ASCII that such a folder folds, and names it normalises, are not folded here.)
//
// Memory is bounded: each writer's ring is of a fixed size, and a reader that gets ahead of its
// writers waits for room. At most MAX_PENDING_MEMBERS members are handed over and not collected.
#pragma once

#include "extract/member_host.h"

#include <cstddef>
#include <string_view>

struct MemberRoot;
struct Writers;

// More writers than this add nothing: creating files in one folder is then the limit.
inline constexpr int MOST_WRITERS = 4;

// Starts `count` writers (2 to MOST_WRITERS) beneath `root`, each with a target of its own, the
// threads holding signals back (process.h). Returns 0, or the errno value of what could not be had;
// then none runs.
int start_writers(MemberRoot& root, int count, Writers*& writers);

// Ends the writers, once every member handed over has been collected.
void stop_writers(Writers* writers);

// Hands over member `name`, already accepted by the name rules; its bytes follow in order, then its
// end. Waits while the name clashes with members in progress on two writers, or while the writer's
// ring is full.
void hand_over_start(Writers& all, std::string_view name);
void hand_over_bytes(Writers& all, const unsigned char* bytes, std::size_t count);
void hand_over_end(Writers& all, Placement placement);

// The outcome of the oldest member handed over and not yet collected (0, NAME_TAKEN or an error
// code), into `error`: true once known; false while it is not, only when not told to wait.
bool collect_outcome(Writers& all, bool wait, int& error);
