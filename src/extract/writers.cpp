// The pool of chunks, the writer threads and the order of outcomes (writers.h says what they keep).
//
// One lock guards everything the threads share: the free chunks, each writer's queue of chunks to
// take, which members each writer is writing and has finished, and who sleeps. The reader fills a
// chunk of its own for each writer outside the lock and queues it once full (or when the reader is
// about to wait: a writer may be waiting for what it holds); a writer takes a queued chunk, works
// through it outside the lock, saying under the lock as each member starts and ends, then gives
// the chunk back to the pool. So a chunk belongs to one thread at a time and changes hands under
// the lock. Every wait is on a condition variable and re-checks its condition under the lock;
// whoever changes what another waits for wakes it when it sleeps. Nothing else is shared, and
// there are no atomics: the lock is taken once a chunk by the reader and twice a member by a
// writer, which costs no processor time `perf stat` can see on 100,000 tiny members
// (bench/README.md).
//
// A chunk carries records, each a head (kind, payload length) and its payload, padded to 8 bytes:
//   start  the member's name;
//   bytes  a run of its bytes (one record per chunk, grown in place, written in one call);
//   end    how it may take its name.
// A member's records may run over several chunks of its writer, which takes them in order.
//
// Outcomes. A writer puts the outcome of its n-th member in its slot n modulo MAX_PENDING_MEMBERS,
// then, under the lock, counts it finished and marks its number (carried by its start record) done:
// `done_below` is the number of the first member not finished. The reader reads a slot only below
// that count, and no writer gets MAX_PENDING_MEMBERS members ahead of the reader, which collects
// before it hands over more (member_host.h): a slot is never written while it is read. The reader
// keeps the writer of each member handed over, in bundle order, and collects in that order.
//
// Room on the disk. One thread writes each member with the room the members before it left. So a
// member writes at most a chunk's worth of bytes beside members before it that are not finished;
// the rest waits for them: what it takes from them is bounded. A writer that runs short of what all
// members share (short_of_room: room on the disk, descriptors) may have been crowded out by a
// member another writer is writing. So the writers are `alone` from then on: each member starts
// only once every member before it is finished, and the reader hands over no more (once those
// handed over are finished it writes the rest itself, disk_host.cpp). The member that ran short
// keeps what it has written and holds until every member before it is finished and no other writer
// is at work (each finished, holding too, or waiting with the reader for more of the bundle), then
// tries the failed step once more: what it meets then is its fate. What may still differ from one
// thread is told in README.md (Threads).
#include "extract/writers.h"

#include "bundle/bundle.h"
#include "platform/member_files.h"
#include "platform/process.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr std::size_t CHUNK_SIZE = 128 * 1024;
// Enough for each writer to have work queued while the reader fills its next chunk.
constexpr std::size_t CHUNKS_PER_WRITER = 6;
constexpr std::size_t MOST_CHUNKS = CHUNKS_PER_WRITER * MOST_WRITERS;
constexpr std::size_t NO_CHUNK = ~std::size_t{0};

enum class Kind : std::uint32_t { start, bytes, end };

struct RecordHead {
    Kind kind;
    std::uint32_t length;  // of the payload, before padding
};
constexpr std::size_t HEAD_SIZE = sizeof(RecordHead);

constexpr std::size_t padded(std::size_t n)
{
    return (n + 7) & ~std::size_t{7};
}

// A start record (the member's number, then its name) always fits in an empty chunk.
constexpr std::size_t NUMBER_SIZE = sizeof(std::uint64_t);
static_assert(HEAD_SIZE == 8 && CHUNK_SIZE % 8 == 0 && HEAD_SIZE + NUMBER_SIZE + padded(LINE_BUFFER_SIZE) <= CHUNK_SIZE);

// Chunk numbers, first in first out.
struct ChunkQueue {
    std::array<std::uint8_t, MOST_CHUNKS> chunk{};
    std::size_t first = 0;
    std::size_t count = 0;

    void push(std::size_t c)
    {
        assert(count < MOST_CHUNKS);
        chunk[(first + count++) % MOST_CHUNKS] = static_cast<std::uint8_t>(c);
    }
    std::size_t pop()
    {
        assert(count > 0);
        const std::size_t c = chunk[first];
        first = (first + 1) % MOST_CHUNKS;
        --count;
        return c;
    }
};
static_assert(MOST_CHUNKS <= 256);

}  // namespace

struct Writer {
    std::thread thread;
    MemberTarget* target = nullptr;
    std::condition_variable wakes;
    // Under the lock.
    ChunkQueue queued;
    std::uint64_t finished = 0;  // members whose outcomes are in `outcomes`
    bool sleeping = false;       // waiting for a chunk
    std::uint64_t number = 0;    // of its member, the last started
    bool writing = false;        // the member's file may hold room on the disk
    bool holding = false;        // short of room, waiting to try again
    // Written by the writer, read by the reader below `finished`.
    std::unique_ptr<int[]> outcomes;
    // The reader's own.
    std::size_t filling = NO_CHUNK;  // the chunk being filled for this writer
    std::size_t used = 0;            // its bytes so far
    std::size_t open_bytes = NO_CHUNK;  // where the bytes record being grown begins
    std::uint64_t collected = 0;
    std::uint64_t released = 0;  // members whose claims are given back
};

struct Writers {
    MemberRoot* root = nullptr;
    int count = 0;  // writers running
    std::unique_ptr<unsigned char[]> pool;
    std::mutex mutex;
    std::condition_variable reader_wakes;
    // Under the lock.
    ChunkQueue free;
    std::array<std::size_t, MOST_CHUNKS> length{};  // of a queued chunk's records
    bool reader_sleeping = false;
    bool stopping = false;
    std::uint64_t finished = 0;  // by every writer
    bool alone = false;            // a writer ran short of room: one member at a time from now on
    std::uint64_t done_below = 0;  // every member numbered below it is finished
    std::array<std::uint8_t, MAX_PENDING_MEMBERS> done{};  // finished ones above it, by number
    std::array<Writer, MOST_WRITERS> writer;
    // The reader's own.
    std::unique_ptr<InFlight> in_flight;
    std::array<std::uint8_t, MAX_PENDING_MEMBERS> order{};  // the writer of each member, oldest first
    std::size_t order_first = 0;
    std::size_t order_count = 0;
    int current = -1;  // the writer of the member being handed over
    std::uint64_t handed = 0;  // members handed over, and so the next one's number
};

namespace {

unsigned char* chunk_at(Writers& all, std::size_t c)
{
    return all.pool.get() + c * CHUNK_SIZE;
}

// Once the writers are alone, a change in who writes what matters to writers waiting for their
// turn or for room: they look again. Under the lock.
void wake_writers_if_alone(Writers& all)
{
    if (!all.alone)
        return;
    for (int w = 0; w < all.count; ++w)
        all.writer[static_cast<std::size_t>(w)].wakes.notify_one();
}

// --- The reader's side -------------------------------------------------------------------------

void close_bytes(Writer& writer)
{
    if (writer.open_bytes == NO_CHUNK)
        return;
    writer.used = padded(writer.used);
    writer.open_bytes = NO_CHUNK;
}

// Queues the chunk being filled for `writer`, if it holds anything. Under the lock.
void queue_filled(Writers& all, Writer& writer)
{
    if (writer.filling == NO_CHUNK || writer.used == 0)
        return;
    close_bytes(writer);
    all.length[writer.filling] = writer.used;
    writer.queued.push(writer.filling);
    writer.filling = NO_CHUNK;
    writer.used = 0;
    if (writer.sleeping)
        writer.wakes.notify_one();
}

// Waits, under `lock`, until `ready`; every chunk being filled is queued first, for the writers
// may be waiting for it.
template <typename Ready>
void reader_wait(Writers& all, std::unique_lock<std::mutex>& lock, Ready ready)
{
    for (int w = 0; w < all.count; ++w)
        queue_filled(all, all.writer[static_cast<std::size_t>(w)]);
    all.reader_sleeping = true;
    wake_writers_if_alone(all);  // a writer that waits for room may be waiting for this
    all.reader_wakes.wait(lock, ready);
    all.reader_sleeping = false;
}

// Room for `size` bytes in the chunk being filled for `writer`: the full one is queued and a free
// one taken, waiting for one if none is.
void make_room(Writers& all, Writer& writer, std::size_t size)
{
    if (writer.filling != NO_CHUNK && CHUNK_SIZE - padded(writer.used) >= size)
        return;
    std::unique_lock<std::mutex> lock(all.mutex);
    queue_filled(all, writer);
    if (all.free.count == 0)
        reader_wait(all, lock, [&all] { return all.free.count > 0; });
    writer.filling = all.free.pop();
    writer.used = 0;
}

// A record's head, with room for `payload` bytes after it.
RecordHead* place_record(Writers& all, Writer& writer, Kind kind, std::size_t payload)
{
    close_bytes(writer);
    const std::size_t size = HEAD_SIZE + padded(payload);
    make_room(all, writer, size);
    auto* head = reinterpret_cast<RecordHead*>(chunk_at(all, writer.filling) + writer.used);
    *head = RecordHead{kind, static_cast<std::uint32_t>(payload)};
    writer.used += size;
    return head;
}

// Gives back the claims of the members the writers have finished.
void release_finished(Writers& all, const std::array<std::uint64_t, MOST_WRITERS>& finished)
{
    for (int w = 0; w < all.count; ++w) {
        Writer& writer = all.writer[static_cast<std::size_t>(w)];
        for (; writer.released < finished[static_cast<std::size_t>(w)]; ++writer.released)
            remove_oldest(*all.in_flight, w);
    }
}

// The writer for a member of these claims, once route gives one: until then, the reader waits for
// members to finish. WAIT once a writer has run short of room: then nobody is chosen any more.
int choose_writer(Writers& all, const MemberClaims& claims)
{
    for (;;) {
        std::array<std::uint64_t, MOST_WRITERS> finished{};
        Backlogs backlogs{};
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(all.mutex);
            if (all.alone)
                return WAIT;
            seen = all.finished;
            for (std::size_t w = 0; w < static_cast<std::size_t>(all.count); ++w) {
                finished[w] = all.writer[w].finished;
                backlogs[w] = all.writer[w].queued.count;
            }
        }
        release_finished(all, finished);
        const int chosen = route(*all.in_flight, claims, all.count, backlogs);
        if (chosen != WAIT)
            return chosen;
        std::unique_lock<std::mutex> lock(all.mutex);
        reader_wait(all, lock, [&all, seen] { return all.finished != seen || all.alone; });
    }
}

// --- A writer ----------------------------------------------------------------------------------

// Member `me.number` starts: once the writers are alone, only when every member before it is
// finished. Under `lock`.
void begin_member(Writers& all, Writer& me, std::unique_lock<std::mutex>& lock, std::uint64_t number)
{
    me.wakes.wait(lock, [&] { return !all.alone || all.done_below >= number; });
    me.number = number;
    me.writing = true;
}

// Member `me.number` is finished: counted, and marked done. Under the lock.
void end_member_counted(Writers& all, Writer& me)
{
    me.writing = false;
    me.holding = false;
    ++me.finished;
    ++all.finished;
    all.done[me.number % MAX_PENDING_MEMBERS] = 1;
    for (; all.done[all.done_below % MAX_PENDING_MEMBERS] != 0; ++all.done_below)
        all.done[all.done_below % MAX_PENDING_MEMBERS] = 0;
    for (int w = 0; w < all.count; ++w) {
        Writer& other = all.writer[static_cast<std::size_t>(w)];
        if (other.holding || all.alone)
            other.wakes.notify_one();
    }
    if (all.alone && all.reader_sleeping)
        all.reader_wakes.notify_one();
}

// Whether another writer is at work on the disk: writing a member's file, and neither waiting
// for its turn to try again nor, with the reader, for more of the bundle. Under the lock.
bool others_at_work(const Writers& all, const Writer& me)
{
    for (int w = 0; w < all.count; ++w) {
        const Writer& other = all.writer[static_cast<std::size_t>(w)];
        if (&other != &me && other.writing && !other.holding && !(other.sleeping && all.reader_sleeping))
            return true;
    }
    return false;
}

// Waits, holding what member `me.number` has written, until every member before it is finished
// and, with `quiet`, no other writer is at work either. Under `lock`.
void hold(Writers& all, Writer& me, std::unique_lock<std::mutex>& lock, bool quiet)
{
    me.holding = true;
    wake_writers_if_alone(all);
    me.wakes.wait(lock, [&] { return all.done_below >= me.number && !(quiet && others_at_work(all, me)); });
    me.holding = false;
}

// `me` has run short of room: from now on the writers are alone, and it holds (see above) until
// it may try again.
void when_short(Writers& all, Writer& me)
{
    std::unique_lock<std::mutex> lock(all.mutex);
    if (!all.alone) {
        all.alone = true;
        if (all.reader_sleeping)
            all.reader_wakes.notify_one();
    }
    hold(all, me, lock, true);
}

// What one writer knows of the member it is writing, from one record to the next.
struct MemberAtWork {
    bool started = false;  // the member's file was created
    int error = 0;         // the member's first failure
    std::uint64_t finished = 0;
    std::size_t bytes = 0;  // written of the member so far
    bool its_turn = false;  // every member before it is finished
};

void take_start(Writers& all, Writer& me, MemberAtWork& member, const unsigned char* payload, std::size_t length)
{
    std::uint64_t number = 0;
    std::memcpy(&number, payload, NUMBER_SIZE);
    const std::string_view name(reinterpret_cast<const char*>(payload + NUMBER_SIZE), length - NUMBER_SIZE);
    {
        std::unique_lock<std::mutex> lock(all.mutex);
        begin_member(all, me, lock, number);
        member.its_turn = all.done_below >= number;
    }
    member.bytes = 0;
    member.error = start_member(*all.root, *me.target, name);
    if (short_of_room(member.error)) {
        when_short(all, me);
        member.error = start_member(*all.root, *me.target, name);
    }
    member.started = member.error == 0;
}

void take_bytes(Writers& all, Writer& me, MemberAtWork& member, const unsigned char* payload, std::size_t length)
{
    if (!member.started || member.error != 0)
        return;
    if (member.bytes + length > CHUNK_SIZE && !member.its_turn) {
        // The room a member takes beside the members before it is bounded: one thread would have
        // written them first, and the disk may not hold all of them.
        std::unique_lock<std::mutex> lock(all.mutex);
        hold(all, me, lock, false);
        member.its_turn = true;
    }
    bool unchanged = false;
    std::size_t taken = 0;
    member.error = write_member_again(*all.root, *me.target, payload, length, unchanged, taken);
    if (short_of_room(member.error)) {
        when_short(all, me);
        // The bytes taken were found equal to the standing file and are in place.
        if (unchanged)
            member.error = write_member_again(*all.root, *me.target, payload + taken, length - taken, unchanged, taken);
    }
    member.bytes += length;
}

void take_end(Writers& all, Writer& me, MemberAtWork& member, Placement placement)
{
    const int outcome = member.started ? end_member(*all.root, *me.target, member.error, placement) : member.error;
    if (short_of_room(outcome) && member.error == 0)
        when_short(all, me);  // its file is gone: only alone from now on
    me.outcomes[member.finished % MAX_PENDING_MEMBERS] = outcome;
    ++member.finished;
    member.started = false;
    member.error = 0;
    std::lock_guard<std::mutex> lock(all.mutex);
    end_member_counted(all, me);
}

// Waits for the writer's next chunk. Returns false once the writers stop and none is left.
bool next_chunk(Writers& all, Writer& me, std::size_t& chunk, std::size_t& length)
{
    std::unique_lock<std::mutex> lock(all.mutex);
    if (me.queued.count == 0)
        wake_writers_if_alone(all);  // about to wait for more of the bundle
    me.sleeping = true;
    me.wakes.wait(lock, [&] { return me.queued.count > 0 || all.stopping; });
    me.sleeping = false;
    if (me.queued.count == 0)
        return false;
    chunk = me.queued.pop();
    length = all.length[chunk];
    return true;
}

// One writer: takes its chunks in order and does for each member what one thread would do.
void run_writer(Writers& all, Writer& me)
{
    MemberAtWork member;
    std::size_t chunk = 0;
    std::size_t length = 0;
    while (next_chunk(all, me, chunk, length)) {
        const unsigned char* bytes = chunk_at(all, chunk);
        for (std::size_t at = 0; at < length;) {
            RecordHead head;
            std::memcpy(&head, bytes + at, HEAD_SIZE);
            const unsigned char* payload = bytes + at + HEAD_SIZE;
            switch (head.kind) {
            case Kind::start:
                take_start(all, me, member, payload, head.length);
                break;
            case Kind::bytes:
                take_bytes(all, me, member, payload, head.length);
                break;
            case Kind::end:
                take_end(all, me, member, static_cast<Placement>(payload[0]));
                break;
            }
            at += HEAD_SIZE + padded(head.length);
        }
        std::lock_guard<std::mutex> lock(all.mutex);
        all.free.push(chunk);
        if (all.reader_sleeping)
            all.reader_wakes.notify_one();
    }
}

void end_threads(Writers& all)
{
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        all.stopping = true;
        for (int w = 0; w < all.count; ++w)
            all.writer[static_cast<std::size_t>(w)].wakes.notify_one();
    }
    for (int w = 0; w < all.count; ++w)
        all.writer[static_cast<std::size_t>(w)].thread.join();
    all.count = 0;
    for (Writer& writer : all.writer) {
        delete_member_target(writer.target);
        writer.target = nullptr;
    }
}

// What the writers need besides their threads, all of it before any starts: afterwards the run
// allocates nothing for them.
int allocate(Writers& all, int count)
{
    all.pool.reset(new (std::nothrow) unsigned char[CHUNKS_PER_WRITER * static_cast<std::size_t>(count) * CHUNK_SIZE]);
    all.in_flight = new_in_flight();
    if (!all.pool || !all.in_flight)
        return ENOMEM;
    for (std::size_t c = 0; c < CHUNKS_PER_WRITER * static_cast<std::size_t>(count); ++c)
        all.free.push(c);
    for (std::size_t w = 0; w < static_cast<std::size_t>(count); ++w) {
        all.writer[w].outcomes.reset(new (std::nothrow) int[MAX_PENDING_MEMBERS]);
        if (!all.writer[w].outcomes)
            return ENOMEM;
    }
    return 0;
}

}  // namespace

int start_writers(MemberRoot& root, int count, Writers*& writers)
{
    assert(count >= 2 && count <= MOST_WRITERS);
    std::unique_ptr<Writers> all(new (std::nothrow) Writers);
    if (!all)
        return ENOMEM;
    all->root = &root;
    int error = allocate(*all, count);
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
                } catch (const std::bad_alloc&) {
                    return ENOMEM;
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
    assert(writers->order_count == 0 && "writers stopped with members uncollected");
    end_threads(*writers);
    delete writers;
}

bool hand_over_start(Writers& all, std::string_view name)
{
    assert(all.current < 0 && "a member started before the last one ended");
    assert(all.order_count < MAX_PENDING_MEMBERS && "more members uncollected than allowed");
    const MemberClaims claims = claims_of(name);
    const int chosen = choose_writer(all, claims);
    if (chosen == WAIT) {
        // Short of room: once every member handed over is finished, the caller writes on alone.
        std::unique_lock<std::mutex> lock(all.mutex);
        reader_wait(all, lock, [&all] { return all.finished == all.handed; });
        return false;
    }
    add_member(*all.in_flight, claims, chosen);
    all.order[(all.order_first + all.order_count++) % MAX_PENDING_MEMBERS] = static_cast<std::uint8_t>(chosen);
    all.current = chosen;
    RecordHead* head =
        place_record(all, all.writer[static_cast<std::size_t>(chosen)], Kind::start, NUMBER_SIZE + name.size());
    const std::uint64_t number = all.handed++;
    std::memcpy(reinterpret_cast<unsigned char*>(head) + HEAD_SIZE, &number, NUMBER_SIZE);
    std::memcpy(reinterpret_cast<unsigned char*>(head) + HEAD_SIZE + NUMBER_SIZE, name.data(), name.size());
    return true;
}

void hand_over_bytes(Writers& all, const unsigned char* bytes, std::size_t count)
{
    assert(all.current >= 0 && "bytes handed over with no member started");
    Writer& writer = all.writer[static_cast<std::size_t>(all.current)];
    while (count > 0) {
        if (writer.open_bytes == NO_CHUNK || writer.used == CHUNK_SIZE) {
            place_record(all, writer, Kind::bytes, 0);
            writer.open_bytes = writer.used - HEAD_SIZE;
        }
        // The record grows in place to the chunk's end.
        auto* head = reinterpret_cast<RecordHead*>(chunk_at(all, writer.filling) + writer.open_bytes);
        const std::size_t take = std::min(count, CHUNK_SIZE - writer.used);
        std::memcpy(chunk_at(all, writer.filling) + writer.used, bytes, take);
        head->length += static_cast<std::uint32_t>(take);
        writer.used += take;
        bytes += take;
        count -= take;
    }
}

void hand_over_end(Writers& all, Placement placement)
{
    assert(all.current >= 0 && "a member ended that was not started");
    RecordHead* head = place_record(all, all.writer[static_cast<std::size_t>(all.current)], Kind::end, 1);
    reinterpret_cast<unsigned char*>(head)[HEAD_SIZE] = static_cast<unsigned char>(placement);
    all.current = -1;
}

bool collect_outcome(Writers& all, bool wait, int& error)
{
    assert(all.order_count > 0 && "nothing handed over to collect");
    Writer& writer = all.writer[all.order[all.order_first]];
    {
        std::unique_lock<std::mutex> lock(all.mutex);
        if (writer.finished == writer.collected) {
            if (!wait)
                return false;
            reader_wait(all, lock, [&writer] { return writer.finished > writer.collected; });
        }
    }
    error = writer.outcomes[writer.collected % MAX_PENDING_MEMBERS];
    ++writer.collected;
    all.order_first = (all.order_first + 1) % MAX_PENDING_MEMBERS;
    --all.order_count;
    return true;
}
