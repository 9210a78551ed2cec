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
// Windows: a component of the member's name is the short (8.3) name of a file or folder that the
// system knows by another name, which the member would reach and replace.
inline constexpr int OTHER_NAME = -5;
// The member's name met a file whose name differs from it only in case, which its folder does not
// tell apart from it (Windows; a case-folding folder elsewhere): a member of the same bundle, say
// "Makefile" before "makefile". CASE_MET: it replaced that file, which now holds this member (a
// success, told as a warning). CASE_KEPT: Placement::keep_existing kept that file instead.
inline constexpr int CASE_MET = -6;
inline constexpr int CASE_KEPT = -7;
// The member's bytes, with the line ends being written, equal the regular file that stood at its
// name, which was left exactly as it was: same file, same times, same links (a success). Given
// whatever the placement, since nothing took the name.
inline constexpr int MEMBER_UNCHANGED = -8;
// The file at the member's name changed while the member was being compared with it, so that what
// was found equal could not be copied from it: the member failed, and that file stays as it is.
inline constexpr int STANDING_CHANGED = -9;
