// Which writer takes a member: a pure decision over the members in flight, so that a table test can
// hold it to its rules and the threads only carry it out (writers.h).
//
// Two members clash when the folder could make them touch: the same name, or one's name a folder of
// the other's path. Members that clash go to the same writer, which takes them in bundle order;
// a member that clashes with members on two writers waits until it clashes with one.
//
// A name is compared as the folder would resolve it: empty and "." components dropped, ASCII
// letters in one case. Each member is known by its claims, 64-bit hashes of the folded text of its
// path: the root, each folder, and its own name. Equal texts have equal hashes, so a clash is never
// missed; two texts with one hash only make a member wait or follow another to its writer.
//
// A folder that folds case beyond ASCII, or normalises Unicode, could make two different bytes one
// name. So a name with a byte above 0x7F claims, as its own name, the folder that holds its first
// such component: every member beneath that folder then clashes with it. A name deeper than
// DEEPEST_CLAIM folders claims its folder at that depth, likewise. Both only make members wait or
// share a writer, never miss a clash, and keep a member's claims small whatever its name.
//
// Memory is fixed: each writer keeps the claims of its members in flight in a ring of its own, in
// the order it takes them, and a member whose claims do not fit waits (or goes to a writer with
// room) until earlier members are done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// More writers than this add nothing: creating files in one folder is then the limit.
inline constexpr int MOST_WRITERS = 4;

inline constexpr std::size_t DEEPEST_CLAIM = 32;  // folders, the root among them

struct MemberClaims {
    std::uint64_t own;
    std::size_t folder_count;                           // at least 1 unless the name claims the root
    std::array<std::uint64_t, DEEPEST_CLAIM> folders;   // the root first, outermost first
};

// The claims of `name` (accepted by the name rules), in one pass over it.
MemberClaims claims_of(std::string_view name);

// Words of claim ring per writer: a member takes 2 + its folders.
inline constexpr std::size_t CLAIM_WORDS = 8192;
static_assert(CLAIM_WORDS >= 2 + DEEPEST_CLAIM);

// The claims of the members in flight, per writer in the order the writer takes them, and counted
// per claim in a table of fixed size.
struct InFlight {
    struct Slot {
        std::uint64_t hash;                              // 0: free
        std::array<std::uint16_t, MOST_WRITERS> own;     // members whose own name this is
        std::array<std::uint16_t, MOST_WRITERS> folder;  // members of whose path this is a folder
        std::array<std::uint16_t, MOST_WRITERS> direct;  // members in this very folder
    };
    // Twice the most claims that can be in flight, so that a probe ends soon.
    static constexpr std::size_t SLOTS = 2 * MOST_WRITERS * CLAIM_WORDS;
    std::unique_ptr<Slot[]> table;
    struct Ring {
        std::array<std::uint64_t, CLAIM_WORDS> words;
        std::size_t first = 0;  // position of the oldest member's claims
        std::size_t end = 0;    // positions count words since the start, never wrapping
        std::uint32_t members = 0;
    };
    std::array<Ring, MOST_WRITERS> rings;
};
static_assert(InFlight::SLOTS % 2 == 0 && (InFlight::SLOTS & (InFlight::SLOTS - 1)) == 0);
// Counts fit: no more members than this are in flight (MAX_PENDING_MEMBERS is far lower).
static_assert(CLAIM_WORDS / 2 <= 0xffff);

// An empty InFlight, or nullptr when its memory cannot be had.
std::unique_ptr<InFlight> new_in_flight();

inline constexpr int WAIT = -1;

// How much each writer has queued and not yet taken (in chunks of bytes): a folder's members
// follow the writer at work in it until it has far more to do than another.
using Backlogs = std::array<std::size_t, MOST_WRITERS>;

// The writer (0 to writers - 1) for a member of these claims, or WAIT: it clashes with members of two
// writers, or the writer it must go to has no room for its claims. A member that clashes with no
// one goes to the writer at work in its folder, or, when none is or that one has far more to do,
// to the writer with the fewest members in flight.
int route(const InFlight& in_flight, const MemberClaims& claims, int writers, const Backlogs& backlogs);

// Records a member handed to `writer` (route's answer), and gives back the claims of the oldest
// member in flight on `writer`, once it is done.
void add_member(InFlight& in_flight, const MemberClaims& claims, int writer);
void remove_oldest(InFlight& in_flight, int writer);
