// A member's steps in the order every system takes them, and the words for their errors: logic
// that does not depend on the system, kept once above the per-system files.
#include "platform/member_files.h"

#include "bundle/bundle.h"
#include "bundle/names.h"
#include "platform/process.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <numeric>

const char* describe_member_error(int error)
{
    switch (error) {
    case LINK_IN_PATH:
        return "refused: a symbolic link stands in the member's directory path";
    case NAME_TAKEN:
        return "the name is taken";
    case FILE_IN_USE:
        return "another program has the file open and does not let it be replaced: it was kept as it was";
    case CASE_MET:
        return "warning: a file whose name differs from this one only in case stood here, and this folder does not "
               "tell the two apart: that file now holds this member";
    case CASE_KEPT:
        return "kept the existing file, whose name differs from this one only in case (this folder does not tell "
               "the two apart)";
    case MEMBER_UNCHANGED:
        return "unchanged: the file at its name already held these contents";
    case STANDING_CHANGED:
        return "the file at its name changed while this member was compared with it: it was left as it is";
    case OTHER_NAME:
        return "refused: Windows takes a component of the name for the short name of a file or folder that "
               "stands under another name";
    default:
        return std::strerror(error);
    }
}

// --- Comparing with the file at the name ----------------------------------------------------
//
// Why here: the order of the steps is the same on every system; a system only opens the file
// standing at the name (open_standing_file) and reads it (read_at).
//
// Why a digest rather than a second comparison: once a difference shows, the bytes found equal
// must reach the member's new file, and the bundle's own are gone (a pipe cannot be read twice,
// and holding them would make memory grow with the member). They are copied from the handle that
// was compared, but whoever owns that file may have written into it since. The copy is checked
// against a keyed digest of the member's bytes, taken as they were compared; the key is drawn for
// the target and never leaves the process, so no bytes written into the file in the meantime can
// pass for the member's. A copy that does not match fails the member (STANDING_CHANGED): the file
// at the name stays as it is, and the member's file goes.
//
// Why only a regular file we may read: a link is replaced, never followed (its target may lie
// outside the folder); a FIFO or a device may never end or may act on being read; an unreadable
// file is replaced as before. All of them take the usual road.

namespace {

void close_standing(MemberComparison& comparison)
{
    (void)close_handle(comparison.standing.handle);  // read-only: nothing to lose
    comparison.standing.handle = NO_HANDLE;
}

// How many of `bytes` equal the standing file's bytes that follow those found equal so far.
// Stops at the first difference, at the file's end as it was opened, or at a read that fails
// (which is taken as a difference: the copy that follows meets the failure, if it lasts).
std::size_t count_equal(MemberComparison& comparison, const unsigned char* bytes, std::size_t count)
{
    std::size_t same = 0;
    while (same < count) {
        const std::uint64_t at = comparison.compared + same;
        if (at >= comparison.standing.size)
            return same;  // the member is longer
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({count - same, sizeof comparison.block, comparison.standing.size - at}));
        const std::ptrdiff_t got = read_at(comparison.standing.handle, at, comparison.block, want);
        if (got <= 0)
            return same;  // shorter than it was, or unreadable: a difference either way
        const auto length = static_cast<std::size_t>(got);
        if (std::memcmp(comparison.block, bytes + same, length) != 0) {
            const auto pair = std::mismatch(comparison.block, comparison.block + length, bytes + same);
            return same + static_cast<std::size_t>(pair.first - comparison.block);
        }
        same += length;
    }
    return same;
}

// Copies the bytes found equal from the standing file into the member's file, just created,
// checking them against the digest of the member's own.
int copy_equal_part(MemberTarget& target, MemberComparison& comparison)
{
    KeyedDigest copied = start_digest(comparison.key);
    for (std::uint64_t at = 0; at < comparison.compared;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof comparison.block, comparison.compared - at));
        const std::ptrdiff_t got = read_at(comparison.standing.handle, at, comparison.block, want);
        if (got < 0)
            return errno;
        if (got == 0)
            return STANDING_CHANGED;  // it was cut short since
        add_to_digest(copied, comparison.block, static_cast<std::size_t>(got));
        if (int error = write_member_file(target, comparison.block, static_cast<std::size_t>(got)))
            return error;
        at += static_cast<std::uint64_t>(got);
    }
    return finish_digest(copied) == finish_digest(comparison.digest) ? 0 : STANDING_CHANGED;
}

// The member differs from the standing file: it gets a file of its own, which starts with the
// part found equal. The standing file is closed; on failure the stage is `failed` when the target
// is idle, else `writing`, with the member's file still there for end_member to discard.
int stop_comparing(MemberRoot& root, MemberTarget& target, MemberComparison& comparison)
{
    std::string_view final_name(comparison.final_name, comparison.final_size);
    int error = create_member_file(root, target, final_name);
    if (error != 0) {
        comparison.stage = MemberStage::failed;
        close_standing(comparison);
        return error;
    }
    comparison.stage = MemberStage::writing;
    error = copy_equal_part(target, comparison);
    close_standing(comparison);
    return error;
}

// --- Folders this run made, or found empty ----------------------------------------------------
//
// Why: into an empty tree, the look at each member's name (open_standing_file) finds nothing, and
// costs a failed system call per member, which many tiny members feel. In a folder the run made
// itself nothing was there to find, and no more in one that was empty when the run first went
// into it (made beforehand, as a script may make a tree's folders first): there the look is
// spared, at the price, once for each folder, of a look at whether it is empty (Windows does not
// look: only the folders it makes count).
//
// Why a hint is enough: not comparing is always safe. The member then takes the usual road, a new
// file that replaces whatever stands at its name, as every member did before members were
// compared. So no identity check is made: a folder swapped for another by someone else after the
// run made it or looked into it, a file put into it since, two paths whose hashes meet, or a name
// the bundle repeats (its second member rewrites the file the first wrote) only lose the
// "unchanged" saving for that member, never correctness or confinement, which
// open_member_folder and the file's creation keep as always. For the same reason the root counts
// as any folder: found empty at its first member, nothing of the user's stood in it.
//
// Why relaxed atomics: the bits are shared by the root's targets on their writer threads, and
// are only ever set, never cleared, until the root closes. A bit carries nothing else with it: a
// thread that sees it set acts on it alone, and one that does not yet see a bit another thread
// just set compares (or looks into the folder once more), which is always right. Two threads
// that look into a new folder at once may find it empty or not (the other's member may be there
// already): either answer is safe. No order with other memory is needed, only that neither the
// word nor its update tears, which relaxed fetch_or and load give.
//
// Two bits a folder from one 64-bit hash: with 2^18 bits, 10,000 folders leave well under one
// hint in a hundred false.

constexpr std::size_t MADE_FOLDER_MASK = MADE_FOLDER_BITS - 1;

struct FolderBits {
    std::size_t first;
    std::size_t second;
};

FolderBits folder_bits(std::string_view folder)
{
    // FNV-1a, then mixed: its low bits are weak.
    std::uint64_t hash = std::accumulate(folder.begin(), folder.end(), std::uint64_t{0xcbf29ce484222325u},
                                         [](std::uint64_t sum, char c) {
                                             return (sum ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
                                         });
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    return FolderBits{static_cast<std::size_t>(hash) & MADE_FOLDER_MASK,
                      static_cast<std::size_t>(hash >> 32) & MADE_FOLDER_MASK};
}

void set_bits(std::atomic<std::uint64_t>* words, FolderBits bits)
{
    for (const std::size_t bit : {bits.first, bits.second})
        words[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
}

bool has_bit(const std::atomic<std::uint64_t>* words, std::size_t bit)
{
    return ((words[bit / 64].load(std::memory_order_relaxed) >> (bit % 64)) & 1u) != 0;
}

bool has_bits(const std::atomic<std::uint64_t>* words, FolderBits bits)
{
    return has_bit(words, bits.first) && has_bit(words, bits.second);
}

// Whether the member's folder `folder`, just opened on `target`, held nothing of the user's when
// the run first went into it, as far as the filters tell; notes it when open_member_folder has
// just made it, and looks into it the first time it is met.
bool fresh_folder(MemberRoot& root, MemberTarget& target, std::string_view folder)
{
    MadeFolders& folders = made_folders(root);
    const FolderBits bits = folder_bits(folder);
    if (member_comparison(target).folder_made) {
        set_bits(folders.made, bits);
        return true;
    }
    if (has_bits(folders.made, bits))
        return true;
    if (has_bits(folders.seen, bits))
        return false;
    set_bits(folders.seen, bits);
    if (!member_folder_empty(target))
        return false;
    set_bits(folders.made, bits);
    return true;
}

}  // namespace

int start_member(MemberRoot& root, MemberTarget& target, std::string_view name)
{
    return start_member(root, target, name, true);
}

int start_member(MemberRoot& root, MemberTarget& target, std::string_view name, bool compare)
{
    // The system spells names out in buffers of this size.
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    const std::size_t final_start = final_component_start(name);
    const std::string_view folder = name.substr(0, final_start);
    if (int error = open_member_folder(root, target, folder))
        return error;
    const std::string_view final_name = name.substr(final_start);
    MemberComparison& comparison = member_comparison(target);
    comparison.stage = MemberStage::writing;
    // A folder is noted even when this member is not to be compared, for the members after it.
    if (fresh_folder(root, target, folder))
        compare = false;
    // Where nothing stands at the name (the common case of a new tree), the look that finds
    // nothing is all this costs. The key is drawn once for the target, when first needed; without
    // one, nothing is compared.
    if (compare && open_standing_file(target, final_name, comparison.standing) == 0) {
        if (!comparison.keyed)
            comparison.keyed = unforeseeable_bytes(&comparison.key, sizeof comparison.key) == 0;
        if (!comparison.keyed) {
            close_standing(comparison);
            return create_member_file(root, target, final_name);
        }
        comparison.stage = MemberStage::comparing;
        comparison.compared = 0;
        comparison.digest = start_digest(comparison.key);
        std::memcpy(comparison.final_name, final_name.data(), final_name.size());
        comparison.final_size = final_name.size();
        return 0;
    }
    return create_member_file(root, target, final_name);
}

namespace {

// How many of `bytes` are left to be written once those equal to the standing file are taken, and
// the member has a file of its own if any are; `error` says why it could not get one.
std::size_t compare_member(MemberRoot& root, MemberTarget& target, const unsigned char* bytes, std::size_t count,
                           int& error)
{
    error = 0;
    MemberComparison& comparison = member_comparison(target);
    if (comparison.stage != MemberStage::comparing)
        return count;
    const std::size_t same = count_equal(comparison, bytes, count);
    add_to_digest(comparison.digest, bytes, same);
    comparison.compared += same;
    if (same == count)
        return 0;
    error = stop_comparing(root, target, comparison);
    return count - same;
}

}  // namespace

int write_member(MemberRoot& root, MemberTarget& target, const unsigned char* bytes, std::size_t count)
{
    int error = 0;
    const std::size_t rest = compare_member(root, target, bytes, count, error);
    if (error != 0 || rest == 0)
        return error;
    return write_member_file(target, bytes + (count - rest), rest);
}

int write_member_again(MemberRoot& root, MemberTarget& target, const unsigned char* bytes, std::size_t count,
                       bool& unchanged, std::size_t& taken)
{
    int error = 0;
    const std::size_t rest = compare_member(root, target, bytes, count, error);
    taken = count - rest;
    unchanged = false;
    if (error != 0 || rest == 0)
        return error;
    return write_member_file_again(target, bytes + taken, rest, unchanged);
}

int settle_member(MemberRoot& root, MemberTarget& target, int error, bool& idle)
{
    idle = false;
    MemberComparison& comparison = member_comparison(target);
    if (comparison.stage == MemberStage::failed) {
        comparison.stage = MemberStage::writing;
        idle = true;
        return error;
    }
    if (comparison.stage == MemberStage::comparing) {
        if (error == 0 && comparison.compared == comparison.standing.size) {
            close_standing(comparison);
            comparison.stage = MemberStage::writing;
            discard_member_file(root, target);  // no file: only its folder closes
            idle = true;
            return MEMBER_UNCHANGED;
        }
        if (error == 0) {
            // The member is a part of the file, which goes on: a file of its own after all.
            error = stop_comparing(root, target, comparison);
            if (comparison.stage == MemberStage::failed) {
                comparison.stage = MemberStage::writing;
                idle = true;
                return error;
            }
        } else {
            close_standing(comparison);
            comparison.stage = MemberStage::writing;
        }
    }
    return error;
}

int end_member(MemberRoot& root, MemberTarget& target, int error, Placement placement)
{
    bool idle = false;
    error = settle_member(root, target, error, idle);
    if (idle)
        return error;
    if (error != 0) {
        discard_member_file(root, target);
        return error;
    }
    return place_member_file(root, target, placement);
}
