// The rings, the writer threads and the table of names in progress (writers.h says what they keep).
//
// A ring carries records, each a head (kind, payload length) and its payload, padded to 8 bytes:
//   start  the member's sequence number and its name;
//   bytes  a run of the member's bytes (a member's bytes fill one record while it can grow in place,
//          so that the writer writes them in one call, straight from the ring);
//   end    how the member may take its name;
//   skip   the rest of the ring to its edge, where the next record would not fit;
//   stop   the end of the writer.
// Positions count bytes since the start, never wrapping; a position's place in the ring is the
// position modulo its size. The reader writes records and publishes how far they go; the writer
// reads up to there and says how far it is done with them, which frees the room. Either side sleeps
// only when the other has nothing for it, and is woken only when it sleeps.
//
// Every atomic here is sequentially consistent (the default), and the sleep/wake pairs rely on it:
// a side stores its "I sleep" (or "I await N") flag and then loads the other's position, while the
// other stores its position and then loads the flag. Only a single total order of those four
// accesses rules out both sides missing each other (each seeing the other's old value) and sleeping
// for ever; acquire/release alone would allow it. Do not weaken them.
#include "extract/writers.h"

#include "bundle/names.h"
#include "platform/member_files.h"
#include "platform/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

constexpr std::size_t RING_SIZE = std::size_t{1} << 20;
// A record of bytes this long is handed over as it is, so that a long member streams through.
constexpr std::size_t LONGEST_BYTES_RECORD = 256 * 1024;
// A writer that sleeps is woken once this much waits for it, not for every record: waking a thread
// costs more than writing a small member, and one that wakes for each ends up doing little else.
// Whoever is about to wait for a writer wakes it whatever waits. Likewise the reader, waiting for
// room or for outcomes, is woken once a good deal is done, not at each member.
constexpr std::size_t WAKE_AFTER = 64 * 1024;
constexpr std::size_t ROOM_TO_WAKE_FOR = RING_SIZE / 4;
constexpr std::uint64_t FINISHES_TO_WAKE_FOR = 128;
// A writer with this many members in progress in a folder shares the folder's next members with a
// writer that has less than half as many to do.
constexpr std::uint32_t SPILL_AT = 1024;
constexpr std::size_t NOWHERE = ~std::size_t{0};

enum class Kind : std::uint32_t { start, bytes, end, skip, stop };

struct RecordHead {
    Kind kind;
    std::uint32_t length;  // of the payload, before padding
};
constexpr std::size_t HEAD_SIZE = sizeof(RecordHead);
static_assert(HEAD_SIZE == 8 && RING_SIZE % 8 == 0 && LONGEST_BYTES_RECORD < RING_SIZE / 2);

constexpr std::size_t padded(std::size_t n)
{
    return (n + 7) & ~std::size_t{7};
}

// What each side writes sits on cache lines of its own, so that neither side's writes keep taking
// the other's lines away from it; and each side looks at the other's position only when what it
// last saw is not enough.
constexpr std::size_t CACHE_LINE = 64;

struct Ring {
    std::unique_ptr<unsigned char[]> bytes{new unsigned char[RING_SIZE]};
    std::mutex mutex;
    std::condition_variable writer_wakes;
    std::condition_variable reader_wakes;
    // Written by the reader.
    alignas(CACHE_LINE) std::atomic<std::size_t> published{0};  // records before it may be read
    std::size_t written = 0;           // the reader's end of what it wrote: published <= written
    std::size_t open_bytes = NOWHERE;  // where the bytes record being filled begins
    std::size_t woken_at = 0;          // what was published when the writer was last woken
    std::size_t seen_done_with = 0;    // done_with, as the reader last read it
    // Written by the writer.
    alignas(CACHE_LINE) std::atomic<std::size_t> done_with{0};  // records before it are done with
    // Written only by a side about to sleep, read by the other often.
    // Not 0: the reader sleeps until the writer is done with everything before this position.
    alignas(CACHE_LINE) std::atomic<std::size_t> reader_awaits{0};
    alignas(CACHE_LINE) std::atomic<bool> writer_sleeps{false};

    unsigned char* at(std::size_t position) const { return bytes.get() + position % RING_SIZE; }
};

// One member handed over and not yet collected, in its slot (its sequence number modulo SLOTS).
struct Handed {
    std::atomic<int> finished{0};  // set by its writer once `outcome` holds the outcome
    int outcome = 0;
    // Kept by the reading thread alone.
    bool released = true;  // its claims are given back
    int writer = 0;
    std::string key;
};

// How many members in progress on each writer have a name as their own, as one of their folders,
// or as the folder they go into (the key "" for the top folder).
using Counts = std::array<std::uint32_t, MOST_WRITERS>;
struct Claims {
    Counts own{};
    Counts folder{};
    Counts direct{};
};

constexpr std::size_t SLOTS = 8192;
static_assert(SLOTS > MAX_PENDING_MEMBERS);

}  // namespace

struct Writer {
    Ring ring;
    MemberTarget* target = nullptr;
    std::thread thread;
};

struct Writers {
    MemberRoot* root = nullptr;
    int count = 0;
    std::array<Writer, MOST_WRITERS> writer;
    std::array<Handed, SLOTS> handed;
    std::uint64_t next_sequence = 0;  // of the next member handed over
    std::uint64_t next_collect = 0;
    std::uint64_t next_release = 0;   // every member before it has given its claims back
    Writer* current = nullptr;        // the writer of the member being handed over
    std::unordered_map<std::string, Claims> claims;
    Counts load{};  // members in progress on each writer
    // Writers tell of finished members through these.
    std::atomic<std::uint64_t> finished_count{0};
    std::mutex finished_mutex;
    std::condition_variable reader_hears;
    // Not 0: the reader sleeps until finished_count reaches this.
    std::atomic<std::uint64_t> reader_awaits{0};
};

namespace {

// --- The reader's side of a ring ---------------------------------------------------------------

enum class Wake { when_worth_it, now };

// Makes what was written readable, and wakes a sleeping writer when there is enough for it, or now.
void publish(Ring& ring, Wake wake = Wake::when_worth_it)
{
    assert(ring.open_bytes == NOWHERE && "a record published before it is whole");
    ring.published.store(ring.written);
    if (ring.written == ring.woken_at || !ring.writer_sleeps.load())
        return;
    if (wake == Wake::when_worth_it && ring.written - ring.woken_at < WAKE_AFTER)
        return;
    ring.woken_at = ring.written;
    // Taken and let go, so that a writer between its last look and its sleep is asleep by now.
    { std::lock_guard<std::mutex> until_asleep(ring.mutex); }
    ring.writer_wakes.notify_one();
}

// The room free for the reader, as far as it knows; read afresh from the writer when that is less
// than `wanted`.
std::size_t free_room(Ring& ring, std::size_t wanted = 1)
{
    std::size_t room = RING_SIZE - (ring.written - ring.seen_done_with);
    if (room < wanted) {
        ring.seen_done_with = ring.done_with.load();
        room = RING_SIZE - (ring.written - ring.seen_done_with);
    }
    return room;
}

void close_bytes(Ring& ring)
{
    if (ring.open_bytes == NOWHERE)
        return;
    ring.written = padded(ring.written);
    ring.open_bytes = NOWHERE;
}

// Waits until `room` bytes are free. What was written is published first: the writer may be
// waiting for it, and working through it frees the room.
void wait_for_room(Ring& ring, std::size_t room)
{
    close_bytes(ring);
    publish(ring, Wake::now);
    if (free_room(ring, room) >= room)
        return;
    room = std::max(room, ROOM_TO_WAKE_FOR);
    std::unique_lock<std::mutex> lock(ring.mutex);
    ring.reader_awaits.store(ring.written + room - RING_SIZE);
    ring.reader_wakes.wait(lock, [&] { return free_room(ring, room) >= room; });
    ring.reader_awaits.store(0);
}

// Writes a record's head where the record fits in one piece (a skip record fills the ring to its
// edge where it would not), with room for `payload` bytes after it.
RecordHead* place_record(Ring& ring, Kind kind, std::size_t payload)
{
    close_bytes(ring);
    const std::size_t size = HEAD_SIZE + padded(payload);
    const std::size_t to_edge = RING_SIZE - ring.written % RING_SIZE;
    if (to_edge < size) {
        if (free_room(ring, to_edge) < to_edge)
            wait_for_room(ring, to_edge);
        *reinterpret_cast<RecordHead*>(ring.at(ring.written)) =
            RecordHead{Kind::skip, static_cast<std::uint32_t>(to_edge - HEAD_SIZE)};
        ring.written += to_edge;
    }
    if (free_room(ring, size) < size)
        wait_for_room(ring, size);
    auto* head = reinterpret_cast<RecordHead*>(ring.at(ring.written));
    *head = RecordHead{kind, static_cast<std::uint32_t>(payload)};
    ring.written += size;
    return head;
}

// Appends to the bytes record being filled, or starts one.
void put_bytes(Ring& ring, const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        if (ring.open_bytes == NOWHERE) {
            place_record(ring, Kind::bytes, 0);
            ring.open_bytes = ring.written - HEAD_SIZE;
        }
        auto* head = reinterpret_cast<RecordHead*>(ring.at(ring.open_bytes));
        // The record grows in place, up to the ring's edge and to its longest.
        const std::size_t edge = ring.open_bytes - ring.open_bytes % RING_SIZE + RING_SIZE;
        const std::size_t in_place = std::min(edge - ring.written, LONGEST_BYTES_RECORD - head->length);
        if (in_place == 0) {
            close_bytes(ring);
            publish(ring);
            continue;
        }
        const std::size_t free = free_room(ring, std::min(count, in_place));
        if (free == 0) {
            wait_for_room(ring, 8);  // closes the record: the next piece starts another
            continue;
        }
        const std::size_t take = std::min({count, in_place, free});
        std::memcpy(ring.at(ring.written), bytes, take);
        head->length += static_cast<std::uint32_t>(take);
        ring.written += take;
        bytes += take;
        count -= take;
    }
}

void put_stop(Writer& writer)
{
    place_record(writer.ring, Kind::stop, 0);
    publish(writer.ring, Wake::now);
}

// --- A writer ----------------------------------------------------------------------------------

// The position up to which records may be read, once it is past `position`.
std::size_t wait_for_records(Ring& ring, std::size_t position)
{
    std::size_t published = ring.published.load();
    if (published > position)
        return published;
    std::unique_lock<std::mutex> lock(ring.mutex);
    ring.writer_sleeps.store(true);
    ring.writer_wakes.wait(lock, [&] { return (published = ring.published.load()) > position; });
    ring.writer_sleeps.store(false);
    return published;
}

void done_with(Ring& ring, std::size_t position)
{
    ring.done_with.store(position);
    std::size_t awaited = ring.reader_awaits.load();
    if (awaited != 0 && position >= awaited) {
        { std::lock_guard<std::mutex> until_asleep(ring.mutex); }
        ring.reader_wakes.notify_one();
    }
}

// Tells the reader that the member in `handed` has its outcome there.
void tell_finished(Writers& all, Handed& handed)
{
    handed.finished.store(1);
    const std::uint64_t count = all.finished_count.fetch_add(1) + 1;
    const std::uint64_t awaited = all.reader_awaits.load();
    if (awaited != 0 && count >= awaited) {
        { std::lock_guard<std::mutex> until_asleep(all.finished_mutex); }
        all.reader_hears.notify_all();
    }
}

// One writer: takes the records in order and does for each member what one thread would do.
void run_writer(Writers& all, Writer& me)
{
    MemberRoot& root = *all.root;
    std::size_t position = 0;
    std::uint64_t sequence = 0;
    bool started = false;  // the member's file was created
    int error = 0;         // the member's first failure
    for (;;) {
        const std::size_t end = wait_for_records(me.ring, position);
        while (position < end) {
            const RecordHead head = *reinterpret_cast<const RecordHead*>(me.ring.at(position));
            const unsigned char* payload = me.ring.at(position + HEAD_SIZE);
            switch (head.kind) {
            case Kind::start: {
                std::memcpy(&sequence, payload, sizeof sequence);
                std::string_view name(reinterpret_cast<const char*>(payload + sizeof sequence),
                                      head.length - sizeof sequence);
                error = start_member(root, *me.target, name);
                started = error == 0;
                break;
            }
            case Kind::bytes:
                if (started && error == 0)
                    error = write_member_file(*me.target, payload, head.length);
                break;
            case Kind::end: {
                auto placement = static_cast<Placement>(payload[0]);
                Handed& handed = all.handed[sequence % SLOTS];
                handed.outcome = started ? end_member(root, *me.target, error, placement) : error;
                started = false;
                error = 0;
                tell_finished(all, handed);
                break;
            }
            case Kind::skip:
                break;
            case Kind::stop:
                return;
            }
            position += HEAD_SIZE + padded(head.length);
            // Said at each member's end, when its bytes have gone, and when the batch is done.
            if (head.kind == Kind::end || head.kind == Kind::bytes || position == end)
                done_with(me.ring, position);
        }
    }
}

// --- The table of names in progress ------------------------------------------------------------

// The name as the folder would resolve it, for comparing: "/"-separated components without empty
// ones and ".", ASCII letters in lower case.
std::string member_key(std::string_view name)
{
    std::string key;
    key.reserve(name.size());
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(find_separator(name, start), name.size());
        const std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!key.empty())
                key += '/';
            for (char c : component)
                key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        start = end + 1;
    }
    return key;
}

// Calls visit(folder) for each folder of the key's path, outermost first.
template <typename Visit>
void each_folder(const std::string& key, Visit visit)
{
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        visit(key.substr(0, slash));
}

// The folder a member of this key goes into: "" for the top one.
std::string folder_of(const std::string& key)
{
    const std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

bool no_claims(const Claims& claims)
{
    auto zero = [](std::uint32_t count) { return count == 0; };
    return std::all_of(claims.own.begin(), claims.own.end(), zero) &&
           std::all_of(claims.folder.begin(), claims.folder.end(), zero) &&
           std::all_of(claims.direct.begin(), claims.direct.end(), zero);
}

void claim(Writers& all, const std::string& key, std::size_t writer)
{
    ++all.claims[key].own[writer];
    each_folder(key, [&](const std::string& folder) { ++all.claims[folder].folder[writer]; });
    ++all.claims[folder_of(key)].direct[writer];
    ++all.load[writer];
}

void unclaim(Writers& all, const std::string& key, std::size_t writer)
{
    auto give_back = [&](const std::string& name, Counts Claims::*counts) {
        auto found = all.claims.find(name);
        assert(found != all.claims.end() && "a claim given back twice");
        --(found->second.*counts)[writer];
        if (no_claims(found->second))
            all.claims.erase(found);
    };
    give_back(key, &Claims::own);
    each_folder(key, [&](const std::string& folder) { give_back(folder, &Claims::folder); });
    give_back(folder_of(key), &Claims::direct);
    --all.load[writer];
}

// The writers whose members in progress clash with a member of this key, one bit each.
unsigned clashing_writers(const Writers& all, const std::string& key)
{
    unsigned writers = 0;
    auto mark = [&](const std::array<std::uint32_t, MOST_WRITERS>& counts) {
        for (std::size_t w = 0; w < counts.size(); ++w) {
            if (counts[w] != 0)
                writers |= 1u << w;
        }
    };
    if (auto found = all.claims.find(key); found != all.claims.end()) {
        mark(found->second.own);     // the same name
        mark(found->second.folder);  // a folder of theirs
    }
    each_folder(key, [&](const std::string& folder) {
        if (auto found = all.claims.find(folder); found != all.claims.end())
            mark(found->second.own);  // it lies inside one of theirs
    });
    return writers;
}

void release(Writers& all, Handed& handed)
{
    unclaim(all, handed.key, static_cast<std::size_t>(handed.writer));
    handed.released = true;
}

// Gives back the claims of the members that have finished, in the order they were handed over, up
// to the first still in progress: what every member costs, however many are in progress.
void release_finished_in_order(Writers& all)
{
    for (; all.next_release < all.next_sequence; ++all.next_release) {
        Handed& handed = all.handed[all.next_release % SLOTS];
        if (!handed.released) {
            if (handed.finished.load() == 0)
                return;
            release(all, handed);
        }
    }
}

// Gives back the claims of every member that has finished, also those behind one in progress: for a
// member that clashes, before it waits.
void release_every_finished(Writers& all)
{
    release_finished_in_order(all);
    for (std::uint64_t sequence = all.next_release; sequence < all.next_sequence; ++sequence) {
        Handed& handed = all.handed[sequence % SLOTS];
        if (!handed.released && handed.finished.load() != 0)
            release(all, handed);
    }
}

// Waits until `count` more members have finished than when finished_count read `seen` (fewer if
// fewer are in progress). Every writer with work waiting is woken first, with all there is for it
// so far: they may be waiting for it.
void wait_for_finishes(Writers& all, std::uint64_t seen, std::uint64_t count)
{
    for (int w = 0; w < all.count; ++w) {
        Ring& ring = all.writer[static_cast<std::size_t>(w)].ring;
        close_bytes(ring);  // the member being handed over may be in the middle of its bytes
        publish(ring, Wake::now);
    }
    // The member being handed over cannot finish before it has all its bytes: it is not waited for.
    const std::uint64_t ended = all.next_sequence - (all.current ? 1 : 0);
    const std::uint64_t in_progress = ended > seen ? ended - seen : 0;
    const std::uint64_t target = seen + std::max<std::uint64_t>(1, std::min(count, in_progress));
    if (all.finished_count.load() >= target)
        return;
    std::unique_lock<std::mutex> lock(all.finished_mutex);
    all.reader_awaits.store(target);
    all.reader_hears.wait(lock, [&] { return all.finished_count.load() >= target; });
    all.reader_awaits.store(0);
}

// How much a writer has still to do: members, and bytes of its ring not yet done with.
struct Backlog {
    std::uint32_t members;
    std::size_t bytes;
};

Backlog backlog_of(const Writers& all, std::size_t writer)
{
    const Ring& ring = all.writer[writer].ring;
    return Backlog{all.load[writer], ring.written - ring.done_with.load()};
}

// The writer with the fewest members in progress.
std::size_t least_loaded(const Writers& all)
{
    std::size_t least = 0;
    for (std::size_t w = 1; w < static_cast<std::size_t>(all.count); ++w) {
        if (all.load[w] < all.load[least])
            least = w;
    }
    return least;
}

// The writer for a member of this key that clashes with nobody's. Two writers creating files in one
// folder at once mostly wait for each other (each new name takes the folder's lock), so a folder's
// members go to the writer already at work in it, and a folder nobody is at work in to the writer
// with least to do. Only when that writer has far more to do than another (by members, or by the
// bytes in its ring) does a folder's next member go to the other: a bundle of one large folder
// still keeps both at work.
std::size_t writer_for_folder(const Writers& all, const std::string& key)
{
    const std::size_t least = least_loaded(all);
    auto found = all.claims.find(folder_of(key));
    if (found == all.claims.end())
        return least;
    const Counts& direct = found->second.direct;
    const auto busiest =
        static_cast<std::size_t>(std::max_element(direct.begin(), direct.begin() + all.count) - direct.begin());
    if (direct[busiest] == 0)
        return least;  // nobody is at work in the folder
    if (busiest == least)
        return busiest;
    const Backlog in_folder = backlog_of(all, busiest);
    const Backlog other = backlog_of(all, least);
    const bool many = in_folder.members >= SPILL_AT && other.members < in_folder.members / 2;
    const bool much = in_folder.bytes >= RING_SIZE / 2 && other.bytes < in_folder.bytes / 4;
    return many || much ? least : busiest;
}

// The writer for a member of this key, once it clashes with the members of one writer at most.
std::size_t choose_writer(Writers& all, const std::string& key)
{
    release_finished_in_order(all);
    for (;;) {
        const std::uint64_t seen = all.finished_count.load();
        unsigned clashing = clashing_writers(all, key);
        if (clashing != 0) {
            release_every_finished(all);
            clashing = clashing_writers(all, key);
        }
        if (clashing == 0)
            return writer_for_folder(all, key);
        if ((clashing & (clashing - 1)) == 0) {  // one writer's
            std::size_t writer = 0;
            while ((clashing & (1u << writer)) == 0)
                ++writer;
            return writer;
        }
        wait_for_finishes(all, seen, 1);
    }
}

void end_threads(Writers& all)
{
    for (int w = 0; w < all.count; ++w) {
        Writer& writer = all.writer[static_cast<std::size_t>(w)];
        put_stop(writer);
        writer.thread.join();
    }
    all.count = 0;
    for (Writer& writer : all.writer) {
        delete_member_target(writer.target);
        writer.target = nullptr;
    }
}

}  // namespace

int start_writers(MemberRoot& root, int count, Writers*& writers)
{
    assert(count >= 2 && count <= MOST_WRITERS);
    std::unique_ptr<Writers> all(new (std::nothrow) Writers);
    if (!all)
        return ENOMEM;
    all->root = &root;
    int error = 0;
    for (int w = 0; w < count && error == 0; ++w)
        error = new_member_target(root, all->writer[static_cast<std::size_t>(w)].target);
    if (error == 0) {
        error = with_signals_held([&] {
            for (; all->count < count; ++all->count) {
                try {
                    Writer& writer = all->writer[static_cast<std::size_t>(all->count)];
                    writer.thread = std::thread(run_writer, std::ref(*all), std::ref(writer));
                } catch (const std::system_error& failure) {
                    // How the standard threads say that the system has no thread to give: the
                    // run goes on with one.
                    return failure.code().value() != 0 ? failure.code().value() : EAGAIN;
                }
            }
            return 0;
        });
    }
    if (error != 0) {
        end_threads(*all);
        return error;
    }
    writers = all.release();
    return 0;
}

void stop_writers(Writers* writers)
{
    if (!writers)
        return;
    assert(writers->next_collect == writers->next_sequence && "writers stopped with members uncollected");
    end_threads(*writers);
    delete writers;
}

void hand_over_start(Writers& all, std::string_view name)
{
    assert(!all.current && "a member started before the last one ended");
    assert(all.next_sequence - all.next_collect < MAX_PENDING_MEMBERS && "more members uncollected than allowed");
    std::string key = member_key(name);
    const std::size_t chosen = choose_writer(all, key);

    const std::uint64_t sequence = all.next_sequence++;
    Handed& handed = all.handed[sequence % SLOTS];
    handed.finished.store(0);
    handed.released = false;
    handed.writer = static_cast<int>(chosen);
    handed.key = std::move(key);
    claim(all, handed.key, chosen);

    all.current = &all.writer[chosen];
    Ring& ring = all.current->ring;
    RecordHead* head = place_record(ring, Kind::start, sizeof sequence + name.size());
    unsigned char* payload = reinterpret_cast<unsigned char*>(head) + HEAD_SIZE;
    std::memcpy(payload, &sequence, sizeof sequence);
    std::memcpy(payload + sizeof sequence, name.data(), name.size());
    publish(ring);  // the writer opens the folder and creates the file while the bytes come
}

void hand_over_bytes(Writers& all, const unsigned char* bytes, std::size_t count)
{
    assert(all.current && "bytes handed over with no member started");
    put_bytes(all.current->ring, bytes, count);
}

void hand_over_end(Writers& all, Placement placement)
{
    assert(all.current && "a member ended that was not started");
    Ring& ring = all.current->ring;
    RecordHead* head = place_record(ring, Kind::end, 1);
    reinterpret_cast<unsigned char*>(head)[HEAD_SIZE] = static_cast<unsigned char>(placement);
    publish(ring);
    all.current = nullptr;
}

bool collect_outcome(Writers& all, bool wait, int& error)
{
    assert(all.next_collect < all.next_sequence && "nothing handed over to collect");
    Handed& handed = all.handed[all.next_collect % SLOTS];
    for (;;) {
        // Read before the look: a finish after the look then shows as a change from it.
        const std::uint64_t seen = all.finished_count.load();
        if (handed.finished.load() != 0)
            break;
        if (!wait)
            return false;
        wait_for_finishes(all, seen, FINISHES_TO_WAKE_FOR);
    }
    release_finished_in_order(all);
    error = handed.outcome;
    ++all.next_collect;
    return true;
}
