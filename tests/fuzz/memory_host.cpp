/*
 * Serves standard input from a string in seed-chosen pieces and answers the driver's member calls
 * as a disk folder would, recording each member and diagnostic as a HostEvent in the order they
 * happen. One Host carries all state: the read position, the member open now, the names already in
 * place and, when outcomes are deferred, a queue of closed members awaiting collect. Open, write
 * and close must come one member at a time, and announce must name the member placed last; each
 * breach is recorded as a fault and the call goes on. The seed also picks which members fail and
 * which options run_in_memory passes to extract_bundle.
 */
#include "memory_host.h"

#include "bundle/display.h"
#include "bundle/names.h"
#include "extract/extract.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>

namespace {

// Scrambles all 64 bits, so seeds one bit apart, or counters one apart, give unrelated values;
// every seed-driven choice below draws its bits from this.
std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

struct Host {
    std::string_view input;
    std::size_t at = 0;
    std::uint64_t seed = 0;
    // Counts calls to read_input; piece_size and input_would_wait mix it with the seed, so each
    // read draws fresh bits.
    std::uint64_t reads = 0;
    // The index given to injected_failure, one per open in order, so the n-th open draws the same
    // injection that check.cpp's expectation draws for its n-th started member.
    std::size_t members_started = 0;
    bool open = false;
    Injected injected = Injected::none;
    HostEvent current{};
    std::set<std::string> names;  // what stands in the folder: the names put in place so far
    std::string placed;           // the member put in place last, until it is announced
    // Answering as a host of writer threads: the members closed and not yet collected, and
    // whether the one open could not be started.
    bool deferred = false;
    // Set at open for an open_fails injection; a deferred host still answers 0, and the failure
    // comes out at close and collect instead.
    bool open_failed = false;
    // Closed members in close order, each with its open_failed flag, taken from the front by
    // memory_collect.
    std::deque<std::pair<HostEvent, bool>> pending;
    std::uint64_t collects = 0;
    MemoryRun run;
};

// Piece sizes mostly small, so reads end inside markers, CR LF pairs and long lines; now and
// then as large as the caller allows, which is the usual path.
std::size_t piece_size(Host& host, std::size_t cap)
{
    std::uint64_t x = mix(host.seed ^ ++host.reads);
    std::size_t n = 0;
    // The low two bits pick a range and the bits above pick within it: e.g. x ending in binary 01
    // with x >> 8 equal to 130 gives 1 + 130 % 64 = 3 bytes.
    switch (x & 3) {
    case 0:
        n = 1 + (x >> 8) % 4;
        break;
    case 1:
        n = 1 + (x >> 8) % 64;
        break;
    case 2:
        n = 1 + (x >> 8) % 9000;
        break;
    default:
        n = cap;
        break;
    }
    // A 9000-byte draw against a 4096-byte cap reads 4096.
    return std::min(n, cap);
}

std::ptrdiff_t read_input(void* context, unsigned char* buf, std::size_t cap)
{
    auto& host = *static_cast<Host*>(context);
    // Also clamped to the input left, so n is 0 only at the end.
    std::size_t n = std::min(piece_size(host, cap), host.input.size() - host.at);
    if (n == 0) {
        // For about one seed in four the end of input is a failed read with errno
        // INJECTED_READ_ERROR instead of 0.
        if (read_fails_at_end(host.seed)) {
            errno = INJECTED_READ_ERROR;
            return -1;
        }
        return 0;
    }
    std::memcpy(buf, host.input.data() + host.at, n);
    host.at += n;
    return static_cast<std::ptrdiff_t>(n);
}

// Now and then the input says a read would wait for more, so that the driver tells everything
// before it reads on.
bool input_would_wait(void* context)
{
    auto& host = *static_cast<Host*>(context);
    // Only the read count changes the answer, so it stays the same until the next read; about one
    // read position in four says the input would wait.
    return mix(host.seed ^ (host.reads << 7)) % 4 == 0;
}

void fault(Host& host, std::string what)
{
    host.run.faults.push_back(std::move(what));
}

int memory_open(void* context, std::string_view name)
{
    auto& host = *static_cast<Host*>(context);
    if (host.open)
        fault(host, "open while a member is open");
    // The host judges the name itself, so a name the driver should have refused shows up as a
    // fault instead of a file.
    if (check_member_name(name) != NameProblem::none) {
        fault(host, "a refused name reached open: " + escape_name(name));
        return EACCES;
    }
    host.injected = injected_failure(host.seed, host.members_started++);
    host.open_failed = host.injected == Injected::open_fails;
    // A host of one thread reports the failure at once and leaves nothing open; a deferred host
    // lets the member be written and closed, then drops its event at collect.
    if (host.open_failed && !host.deferred)
        return INJECTED_OPEN_ERROR;
    host.open = true;
    host.current = HostEvent{HostEvent::member, std::string(name), {}, 0};
    return 0;
}

void memory_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& host = *static_cast<Host*>(context);
    if (!host.open)
        fault(host, "write with no member open");
    if (count == 0)
        fault(host, "write with an empty piece");
    host.current.bytes.append(reinterpret_cast<const char*>(bytes), count);
}

int memory_close(void* context, Placement placement)
{
    auto& host = *static_cast<Host*>(context);
    if (!host.open)
        fault(host, "close with no member open");
    host.open = false;
    // Order matters: an injected failure wins over NAME_TAKEN, and only a member with none of
    // these enters names, so a failed member never makes a later member of the same name collide
    // under keep_existing.
    if (host.open_failed)
        host.current.close_error = INJECTED_OPEN_ERROR;
    else if (host.injected == Injected::close_fails)
        host.current.close_error = INJECTED_CLOSE_ERROR;
    else if (placement == Placement::keep_existing && host.names.contains(host.current.text))
        host.current.close_error = NAME_TAKEN;
    else
        host.names.insert(host.current.text);
    // The event joins run.events only when collected, so events come in the order the outcomes are
    // told.
    if (host.deferred) {
        host.pending.emplace_back(std::move(host.current), host.open_failed);
        return MEMBER_PENDING;
    }
    // Only a member placed without error may be announced next.
    if (host.current.close_error == 0)
        host.placed = host.current.text;
    int result = host.current.close_error;
    host.run.events.push_back(std::move(host.current));
    return result;
}

// The outcome of the oldest member closed: recorded as the host of one thread would have recorded
// it at close, now that the driver is told of it, so that the events compare.
bool memory_collect(void* context, bool wait, int& error)
{
    auto& host = *static_cast<Host*>(context);
    if (host.pending.empty()) {
        fault(host, "collect with no outcome to come");
        return false;
    }
    // When the driver need not wait, one call in three answers that the outcome is not known yet.
    if (!wait && mix(host.seed ^ ++host.collects) % 3 == 0)
        return false;
    auto [event, open_failed] = std::move(host.pending.front());
    host.pending.pop_front();
    error = event.close_error;
    if (error == 0)
        host.placed = event.text;
    // No member event for a failed open, as with a host of one thread where close never ran; its
    // error still goes back to the driver.
    if (!open_failed)
        host.run.events.push_back(std::move(event));
    return true;
}

bool memory_announce(void* context, std::string_view name, bool)
{
    auto& host = *static_cast<Host*>(context);
    if (name != host.placed)
        fault(host, "announced a member that was not put in place: " + escape_name(name));
    // Cleared so that each placed member can be announced once; a second announce of it is a
    // fault.
    host.placed.clear();
    return true;
}

const char* memory_error_text(int error)
{
    return std::strerror(error);
}

void memory_warn(void* context, std::string_view what, std::string_view reason)
{
    auto& host = *static_cast<Host*>(context);
    std::string line = "unbundle: " + std::string(what) + ": " + std::string(reason) + "\n";
    host.run.events.push_back(HostEvent{HostEvent::diagnostic, line, {}, 0});
}

}  // namespace

Injected injected_failure(std::uint64_t seed, std::size_t member_index)
{
    // One member in sixteen fails to open and one in sixteen fails to close, chosen by seed and
    // member index together.
    switch (mix(seed ^ mix(member_index)) % 16) {
    case 0:
        return Injected::open_fails;
    case 1:
        return Injected::close_fails;
    default:
        return Injected::none;
    }
}

bool read_fails_at_end(std::uint64_t seed)
{
    return mix(~seed) % 4 == 0;
}

// Each option mixes the seed times a different factor, so the choices vary apart from one another;
// % 4 == 0 turns an option on for about a quarter of seeds, % 2 == 0 for about half.
bool keeps_old_files(std::uint64_t seed)
{
    return mix(seed * 3) % 4 == 0;
}

bool defers_outcomes(std::uint64_t seed)
{
    return mix(seed * 5) % 2 == 0;
}

bool skips_old_files(std::uint64_t seed)
{
    return mix(seed * 17) % 4 == 0;
}

std::size_t strip_components(std::uint64_t seed)
{
    // Strips nothing for half the seeds, one component for a quarter, two for a quarter.
    constexpr std::size_t counts[] = {0, 0, 1, 2};
    return counts[mix(seed * 19) % 4];
}

bool selects_by_pattern(std::uint64_t seed)
{
    return mix(seed * 23) % 4 == 0;
}

bool excludes_by_pattern(std::uint64_t seed)
{
    return mix(seed * 29) % 4 == 0;
}

bool reads_markdown(std::uint64_t seed)
{
    return mix(seed * 31) % 2 == 0;
}

bool reads_past_end(std::uint64_t seed)
{
    return mix(seed * 37) % 2 == 0;
}

MemoryRun run_in_memory(std::string_view input, std::uint64_t seed, LineEnd line_end)
{
    Host host{};
    host.input = input;
    host.seed = seed;
    host.deferred = defers_outcomes(seed);
    const MemberHost member_host{&host,          true,          memory_open,       memory_write, memory_close,
                                 memory_collect, memory_announce, memory_error_text, memory_warn};
    std::array<unsigned char, 4096> block{};
    std::vector<MemberPattern> patterns;
    std::vector<MemberPattern> excludes;
    if (selects_by_pattern(seed))
        patterns.push_back(read_member_pattern(SELECT_PATTERN));
    if (excludes_by_pattern(seed))
        excludes.push_back(read_member_pattern(EXCLUDE_PATTERN));
    // One flag per select pattern; at most one is given, and the span's size is 0 when none is.
    bool used[1] = {false};
    const ExtractOptions options{.keep_old = keeps_old_files(seed),
                                 .skip_old = skips_old_files(seed),
                                 .strip_components = strip_components(seed),
                                 .patterns = patterns,
                                 .excludes = excludes,
                                 .pattern_used = {used, patterns.size()},
                                 .line_end = line_end,
                                 .operands_may_be_names = false,
                                 .markdown = reads_markdown(seed),
                                 .all_or_nothing = false};
    host.run.status = extract_bundle(ByteSource{read_input, &host, input_would_wait, reads_past_end(seed)},
                                     "standard input", options, member_host, block);
    host.run.pattern_used = used[0];
    // Checked after the run: every member opened must be closed and every deferred outcome
    // collected.
    if (host.open)
        fault(host, "the run ended with a member still open");
    if (!host.pending.empty())
        fault(host, "the run ended with outcomes never collected");
    return std::move(host.run);
}
