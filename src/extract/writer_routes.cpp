// Claims, the table of claims in flight, and route (writer_routes.h says what they keep).
#include "extract/writer_routes.h"

#include "bundle/names.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <numeric>

namespace {

// FNV-1a, 64 bits: fed byte by byte, so that the hash of every prefix of the folded path comes on
// the way to the hash of the whole.
constexpr std::uint64_t HASH_START = 0xcbf29ce484222325u;

std::uint64_t hash_byte(std::uint64_t hash, unsigned char byte)
{
    return (hash ^ byte) * 0x100000001b3u;
}

// Where a claim's hash starts looking in the table: FNV's low bits are weak, so they are mixed.
std::size_t home_of(std::uint64_t hash)
{
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdu;
    hash ^= hash >> 33;
    return static_cast<std::size_t>(hash) & (InFlight::SLOTS - 1);
}

// 0 marks a free slot: a claim that hashes to it is taken as 1, which can only add a collision.
std::uint64_t stored(std::uint64_t hash)
{
    return hash == 0 ? 1 : hash;
}

// The slot holding `hash`, or the free slot where it would go. The table is never more than half
// full (writer_routes.h), so a free slot is always met.
std::size_t find_slot(const InFlight& in_flight, std::uint64_t hash)
{
    hash = stored(hash);
    std::size_t at = home_of(hash);
    while (in_flight.table[at].hash != 0 && in_flight.table[at].hash != hash)
        at = (at + 1) & (InFlight::SLOTS - 1);
    return at;
}

const InFlight::Slot* look_up(const InFlight& in_flight, std::uint64_t hash)
{
    const InFlight::Slot& slot = in_flight.table[find_slot(in_flight, hash)];
    return slot.hash != 0 ? &slot : nullptr;
}

bool unused(const InFlight::Slot& slot)
{
    for (std::size_t w = 0; w < MOST_WRITERS; ++w) {
        if (slot.own[w] != 0 || slot.folder[w] != 0 || slot.direct[w] != 0)
            return false;
    }
    return true;
}

// Empties slot `at` and moves back the slots after it that would no longer be found (linear
// probing's deletion, with no marks left behind).
void free_slot(InFlight& in_flight, std::size_t at)
{
    auto& table = in_flight.table;
    std::size_t next = at;
    for (;;) {
        next = (next + 1) & (InFlight::SLOTS - 1);
        if (table[next].hash == 0)
            break;
        const std::size_t home = home_of(table[next].hash);
        // Whether `home` lies cyclically in (at, next]: then the slot is still found where it is.
        const bool stays = at <= next ? (at < home && home <= next) : (at < home || home <= next);
        if (!stays) {
            table[at] = table[next];
            at = next;
        }
    }
    table[at] = InFlight::Slot{};
}

using Counts = std::array<std::uint16_t, MOST_WRITERS> InFlight::Slot::*;

void count(InFlight& in_flight, std::uint64_t hash, Counts which, int writer, int by)
{
    const std::size_t at = find_slot(in_flight, hash);
    InFlight::Slot& slot = in_flight.table[at];
    slot.hash = stored(hash);
    auto& counts = slot.*which;
    counts[static_cast<std::size_t>(writer)] = static_cast<std::uint16_t>(counts[static_cast<std::size_t>(writer)] + by);
    if (unused(slot))
        free_slot(in_flight, at);
}

unsigned bits_of(const std::array<std::uint16_t, MOST_WRITERS>& counts)
{
    unsigned bits = 0;
    for (std::size_t w = 0; w < MOST_WRITERS; ++w) {
        if (counts[w] != 0)
            bits |= 1u << w;
    }
    return bits;
}

std::size_t room_in(const InFlight::Ring& ring)
{
    return CLAIM_WORDS - (ring.end - ring.first);
}

// The folder a member goes into: the last of its folders (the root holds a name claimed as the root).
std::uint64_t folder_of(const MemberClaims& claims)
{
    return claims.folder_count > 0 ? claims.folders[claims.folder_count - 1] : claims.own;
}

// A writer whose backlog is this many chunks, when another's is under a quarter of it, shares its
// folder's next members.
constexpr std::size_t SPILL_BACKLOG = 4;
// Likewise by members in flight, when another has less than half as many.
constexpr std::uint32_t SPILL_MEMBERS = 512;

}  // namespace

MemberClaims claims_of(std::string_view name)
{
    MemberClaims claims{HASH_START, 0, {}};
    std::uint64_t hash = HASH_START;  // of the folded path so far: the root's at first
    bool any = false;                 // a component is in `hash`
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(find_separator(name, start), name.size());
        const std::string_view component = name.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".")
            continue;
        bool beyond_ascii = false;
        for (char c : component)
            beyond_ascii = beyond_ascii || static_cast<unsigned char>(c) > 0x7f;
        if (beyond_ascii || claims.folder_count == DEEPEST_CLAIM) {
            // The folder that holds it is the claim; the folders so far are its folders.
            claims.own = hash;
            return claims;
        }
        claims.folders[claims.folder_count++] = hash;
        if (any)
            hash = hash_byte(hash, '/');
        hash = std::accumulate(component.begin(), component.end(), hash, [](std::uint64_t so_far, char c) {
            return hash_byte(so_far, static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        });
        any = true;
    }
    // The last component is the name itself, not a folder.
    claims.own = hash;
    return claims;
}

std::unique_ptr<InFlight> new_in_flight()
{
    std::unique_ptr<InFlight> in_flight(new (std::nothrow) InFlight);
    if (!in_flight)
        return nullptr;
    in_flight->table.reset(new (std::nothrow) InFlight::Slot[InFlight::SLOTS]());
    return in_flight->table ? std::move(in_flight) : nullptr;
}

namespace {

// The writers whose members in flight clash with these claims, one bit each.
unsigned clashing_writers(const InFlight& in_flight, const MemberClaims& claims)
{
    unsigned clashing = 0;
    if (const InFlight::Slot* same = look_up(in_flight, claims.own))
        clashing |= bits_of(same->own) | bits_of(same->folder);  // the same name, or a folder of theirs
    for (std::size_t f = 0; f < claims.folder_count; ++f) {
        if (const InFlight::Slot* folder = look_up(in_flight, claims.folders[f]))
            clashing |= bits_of(folder->own);  // it lies inside one of theirs
    }
    return clashing;
}

int least_loaded(const InFlight& in_flight, int writers)
{
    int least = 0;
    for (int w = 1; w < writers; ++w) {
        if (in_flight.rings[static_cast<std::size_t>(w)].members < in_flight.rings[static_cast<std::size_t>(least)].members)
            least = w;
    }
    return least;
}

// Creating files in one folder from two threads mostly has each wait for the folder's lock: a
// folder's members go to the writer already at work in it, unless that writer is far behind the
// least loaded one.
int writer_for_folder(const InFlight& in_flight, const MemberClaims& claims, int writers, const Backlogs& backlogs,
                      int least)
{
    const InFlight::Slot* in_folder = look_up(in_flight, folder_of(claims));
    if (!in_folder)
        return least;
    int busiest = 0;
    for (int w = 1; w < writers; ++w) {
        if (in_folder->direct[static_cast<std::size_t>(w)] > in_folder->direct[static_cast<std::size_t>(busiest)])
            busiest = w;
    }
    const auto b = static_cast<std::size_t>(busiest);
    const auto l = static_cast<std::size_t>(least);
    const bool many =
        in_flight.rings[b].members >= SPILL_MEMBERS && in_flight.rings[l].members < in_flight.rings[b].members / 2;
    const bool much = backlogs[b] >= SPILL_BACKLOG && backlogs[l] < backlogs[b] / 4;
    return in_folder->direct[b] != 0 && !many && !much ? busiest : least;
}

}  // namespace

int route(const InFlight& in_flight, const MemberClaims& claims, int writers, const Backlogs& backlogs)
{
    assert(writers >= 1 && writers <= MOST_WRITERS);
    const std::size_t words = 2 + claims.folder_count;
    auto fits = [&](int writer) { return room_in(in_flight.rings[static_cast<std::size_t>(writer)]) >= words; };
    if (unsigned clashing = clashing_writers(in_flight, claims)) {
        if ((clashing & (clashing - 1)) != 0)
            return WAIT;  // two writers'
        int writer = 0;
        while ((clashing & (1u << writer)) == 0)
            ++writer;
        return fits(writer) ? writer : WAIT;
    }
    const int least = least_loaded(in_flight, writers);
    const int chosen = writer_for_folder(in_flight, claims, writers, backlogs, least);
    if (fits(chosen))
        return chosen;
    return fits(least) ? least : WAIT;
}

void add_member(InFlight& in_flight, const MemberClaims& claims, int writer)
{
    InFlight::Ring& ring = in_flight.rings[static_cast<std::size_t>(writer)];
    assert(room_in(ring) >= 2 + claims.folder_count && "a member routed to a writer with no room");
    auto put = [&ring](std::uint64_t word) { ring.words[ring.end++ % CLAIM_WORDS] = word; };
    put(claims.folder_count);
    put(claims.own);
    count(in_flight, claims.own, &InFlight::Slot::own, writer, 1);
    for (std::size_t f = 0; f < claims.folder_count; ++f) {
        put(claims.folders[f]);
        count(in_flight, claims.folders[f], &InFlight::Slot::folder, writer, 1);
    }
    count(in_flight, folder_of(claims), &InFlight::Slot::direct, writer, 1);
    ++ring.members;
}

void remove_oldest(InFlight& in_flight, int writer)
{
    InFlight::Ring& ring = in_flight.rings[static_cast<std::size_t>(writer)];
    assert(ring.members > 0 && "claims given back that were never made");
    auto take = [&ring] { return ring.words[ring.first++ % CLAIM_WORDS]; };
    const std::uint64_t folders = take();
    const std::uint64_t own = take();
    std::uint64_t folder = own;  // the one it goes into
    count(in_flight, own, &InFlight::Slot::own, writer, -1);
    for (std::uint64_t f = 0; f < folders; ++f) {
        folder = take();
        count(in_flight, folder, &InFlight::Slot::folder, writer, -1);
    }
    count(in_flight, folder, &InFlight::Slot::direct, writer, -1);
    --ring.members;
}
