#include "memory_host.h"

#include "bundle/names.h"
#include "extract/extract.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstring>

namespace {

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
    std::uint64_t reads = 0;
    std::size_t members_started = 0;
    bool open = false;
    Injected injected = Injected::none;
    HostEvent current{};
    MemoryRun run;
};

Host host;

// Piece sizes mostly small, so reads end inside markers, CR LF pairs and long lines; now and
// then as large as the caller allows, which is the usual path.
std::size_t piece_size(std::size_t cap)
{
    std::uint64_t x = mix(host.seed ^ ++host.reads);
    std::size_t n = 0;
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
    return std::min(n, cap);
}

std::ptrdiff_t read_input(void*, unsigned char* buf, std::size_t cap)
{
    std::size_t n = std::min(piece_size(cap), host.input.size() - host.at);
    if (n == 0) {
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

void fault(std::string what)
{
    host.run.faults.push_back(std::move(what));
}

}  // namespace

Injected injected_failure(std::uint64_t seed, std::size_t member_index)
{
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

MemoryRun run_in_memory(std::string_view input, std::uint64_t seed)
{
    host = Host{};
    host.input = input;
    host.seed = seed;
    host.run.status = extract_bundle();
    if (host.open)
        fault("the run ended with a member still open");
    return std::move(host.run);
}

ByteSource standard_input()
{
    return ByteSource{read_input, nullptr};
}

// The real host's own refusals that depend on the name alone (member_file.cpp): a name too
// long for its buffer, and a last component that names a directory. Missing directories and
// the like depend on a disk, which this host does not have: every directory exists here.
int member_open(std::string_view name)
{
    if (host.open)
        fault("member_open while a member is open");
    if (check_member_name(name) != NameProblem::none) {
        fault("a refused name reached member_open: " + escape_name(name));
        return EACCES;
    }
    if (name.size() >= LINE_BUFFER_SIZE)
        return ENAMETOOLONG;
    std::string_view final = name.substr(name.rfind('/') + 1);
    if (final.empty() || final == ".")
        return EISDIR;

    host.injected = injected_failure(host.seed, host.members_started++);
    if (host.injected == Injected::open_fails)
        return INJECTED_OPEN_ERROR;
    host.open = true;
    host.current = HostEvent{HostEvent::member, std::string(name), {}, 0};
    return 0;
}

void member_write(void*, const unsigned char* bytes, std::size_t count)
{
    if (!host.open)
        fault("member_write with no member open");
    if (count == 0)
        fault("member_write with an empty piece");
    host.current.bytes.append(reinterpret_cast<const char*>(bytes), count);
}

int member_close()
{
    if (!host.open)
        fault("member_close with no member open");
    host.open = false;
    if (host.injected == Injected::close_fails)
        host.current.close_error = INJECTED_CLOSE_ERROR;
    host.run.events.push_back(std::move(host.current));
    return host.injected == Injected::close_fails ? INJECTED_CLOSE_ERROR : 0;
}

const char* member_error_text(int error)
{
    return std::strerror(error);
}

void write_diagnostic(std::string_view line)
{
    host.run.events.push_back(HostEvent{HostEvent::diagnostic, std::string(line), {}, 0});
}
