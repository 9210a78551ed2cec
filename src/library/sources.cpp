/*
 * Turns a public Source into a ByteSource whose context is the OpenSource itself. Memory is copied
 * out of a view that shrinks with each read, a std::istream is read through its own calls, and a
 * path or a handle is read through the platform's handle calls. Only a handle opened here from a
 * path is marked owned, so close_source closes it and leaves a handle the caller gave open. The
 * two mappings at the end turn the public enums into the layers' own, with `system` falling to the
 * platform's defaults.
 */
#include "library/sources.h"

#include "bundle/display.h"
#include "platform/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Copies at most `cap` bytes and drops them from `rest`, so 10 bytes read with cap 4 come back as
// 4, 4, 2 and then 0, the end of input.
std::ptrdiff_t read_memory(void* context, unsigned char* buf, std::size_t cap)
{
    auto& open = *static_cast<OpenSource*>(context);
    const std::size_t count = std::min(cap, open.rest.size());
    std::memcpy(buf, open.rest.data(), count);
    open.rest.remove_prefix(count);
    return static_cast<std::ptrdiff_t>(count);
}

// A bad stream reports -1 with errno EIO, before or after the read. A short read sets eof, so 5
// bytes left with cap 8 give 5 from gcount and then 0 on the next call.
std::ptrdiff_t read_stream(void* context, unsigned char* buf, std::size_t cap)
{
    std::istream& stream = *static_cast<OpenSource*>(context)->stream;
    if (stream.bad()) {
        errno = EIO;
        return -1;
    }
    if (stream.eof())
        return 0;
    stream.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(cap));
    if (stream.bad()) {
        errno = EIO;
        return -1;
    }
    return static_cast<std::ptrdiff_t>(stream.gcount());
}

std::ptrdiff_t read_open_handle(void* context, unsigned char* buf, std::size_t cap)
{
    return read_some(static_cast<OpenSource*>(context)->handle, buf, cap);
}

bool handle_would_wait(void* context)
{
    return read_would_wait(static_cast<OpenSource*>(context)->handle);
}

// A handle whose facts cannot be read counts as not a regular file.
bool is_regular_file(SystemHandle handle)
{
    FileFacts facts{};
    return file_facts(handle, facts) == 0 && facts.kind == FileKind::regular;
}

}  // namespace

// A caller's `name` wins; a path only names the source when no name was given.
unbundle::Error open_source(const unbundle::Source& source, OpenSource& open)
{
    open.name = source.name;
    switch (source.kind) {
    case unbundle::Source::Kind::memory:
        open.rest = source.bytes;
        // Bytes in memory never wait, and nobody reads on from them.
        open.source = ByteSource{read_memory, &open, nullptr, true};
        return {};
    case unbundle::Source::Kind::stream:
        // A stream source with no stream is refused with EINVAL before anything is read.
        if (!source.stream)
            return {EINVAL, "no stream given"};
        open.stream = source.stream;
        open.source = ByteSource{read_stream, &open, nullptr, false};
        return {};
    // The file and handle cases break out to the shared ByteSource after the switch.
    case unbundle::Source::Kind::file:
        if (open.name.empty())
            open.name = show_path(source.path);
        if (int error = open_to_read(source.path.c_str(), open.handle))
            return {error, show_path(source.path) + ": " + std::strerror(error)};
        open.owned = true;
        break;
    case unbundle::Source::Kind::handle:
        open.handle = source.handle;
        break;
    }
    open.source = ByteSource{read_open_handle, &open, handle_would_wait, is_regular_file(open.handle)};
    return {};
}

// Clearing `owned` and the handle makes a second call do nothing, and a handle that was only given
// is never closed.
void close_source(OpenSource& open)
{
    if (open.owned)
        (void)close_handle(open.handle);  // read only: nothing to lose
    open.owned = false;
    open.handle = NO_HANDLE;
}

NameRules internal_rules(unbundle::NameRules rules)
{
    switch (rules) {
    case unbundle::NameRules::posix:
        return NameRules::posix;
    case unbundle::NameRules::windows:
        return NameRules::windows;
    case unbundle::NameRules::system:
        break;
    }
    return SYSTEM_NAME_RULES;
}

LineEnd internal_line_end(unbundle::LineEnd line_end)
{
    switch (line_end) {
    case unbundle::LineEnd::lf:
        return LineEnd::lf;
    case unbundle::LineEnd::crlf:
        return LineEnd::crlf;
    case unbundle::LineEnd::system:
        break;
    }
    return SYSTEM_LINE_END;
}
