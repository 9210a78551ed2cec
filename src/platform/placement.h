// The member-file contract's own words: how a finished member may take its name, and the result
// codes of a member's steps. Every layer above speaks of members in these words; none of them
// defines a code of its own.
#pragma once

// What a member may do to whatever stands at its name when it is done.
enum class Placement {
    replace,        // the new member replaces it
    keep_existing,  // the new member is dropped if the name is taken, by anything at all
};

// A member's steps answer 0, an errno value (positive), or one of the codes below, all negative,
// so that no errno value can ever be read as one of them.
// Placement::keep_existing found the name taken.
inline constexpr int NAME_TAKEN = -1;
// A link stood where a folder of the member's path should be.
inline constexpr int LINK_IN_PATH = -2;
// The member is being written on another thread: its outcome (0, NAME_TAKEN or an error code)
// comes later, in the order the members were ended.
inline constexpr int MEMBER_PENDING = -3;
// Windows: the file at the member's name is open in another program that does not let it be
// replaced (a sharing violation).
inline constexpr int FILE_IN_USE = -4;
