// Reading a bundle member after member through the reader of src/bundle/, pulled by the caller:
// each header line on next_member, each body on read_contents, in pieces, so that memory stays
// one block and one line whatever the bundle holds. Parsing a bundle in memory is that loop.
#include "bundle/bundle.h"
#include "bundle/display.h"
#include "library/sources.h"
#include "platform/streams.h"
#include "unbundle/unbundle.hpp"

#include <cstring>
#include <memory>
#include <string>

struct unbundle::MemberReader {
    OpenSource input;
    std::unique_ptr<unsigned char[]> block;
    BundleReader reader;
    LineBuffer line;
    ::NameRules rules;
    ::LineEnd line_end;
    bool begun;         // the preamble is behind: `line` holds a marker line
    bool body_pending;  // next_member gave a header whose body is still unread
    bool quoted;        // the preamble declares quoting
    bool ended;
    unbundle::Error end;  // why the bundle ended, once it has; none at its end line
};

namespace unbundle {
namespace {

void drop(void*, const unsigned char*, std::size_t) {}

using PieceSink = std::function<void(std::string_view)>;

void to_sink(void* context, const unsigned char* bytes, std::size_t count)
{
    (*static_cast<const PieceSink*>(context))(std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// The reason the bundle ended where it should not, in the command's words.
void end_early(MemberReader& reader, int code, std::string reason)
{
    reader.ended = true;
    if (int error = reader.reader.read_error)
        reader.end = Error{error, std::string(std::strerror(error)) + "; " + reason};
    else
        reader.end = Error{code, std::move(reason)};
    if (reader.reader.utf16)
        reader.end.message += "; it is UTF-16 text: save it as UTF-8 and try again";
}

// Reads the rest of the current body, handing it to `sink`. Returns false at the end of the bundle.
bool copy_rest(MemberReader& reader, ByteSink sink)
{
    reader.body_pending = false;
    const bool more = reader.quoted ? copy_quoted_body(reader.reader, reader.line, sink, reader.line_end)
                                    : copy_body(reader.reader, reader.line, sink, reader.line_end);
    if (!more)
        end_early(reader, NO_END_LINE,
                  "the bundle ended before its \"" + std::string(END_MARKER) + "\" end line: its last member may be incomplete");
    return more;
}

}  // namespace

void MemberReaderRelease::operator()(MemberReader* reader) const
{
    if (reader)
        close_source(reader->input);
    delete reader;
}

Error open_reader(const Source& source, MemberReaderPtr& reader, const ReadOptions& options)
{
    MemberReaderPtr opened(new MemberReader{});
    if (Error error = open_source(source, opened->input))
        return error;
    opened->block.reset(new unsigned char[IO_BLOCK_SIZE]);
    opened->reader = make_bundle_reader(opened->input.source, {opened->block.get(), IO_BLOCK_SIZE});
    opened->rules = internal_rules(options.rules);
    opened->line_end = internal_line_end(options.line_end);
    reader = std::move(opened);
    return {};
}

std::optional<MemberHead> next_member(MemberReader& reader)
{
    if (reader.ended)
        return std::nullopt;
    if (!reader.begun) {
        for (;;) {
            if (!read_bundle_line(reader.reader, reader.line)) {
                end_early(reader, NOT_A_BUNDLE, "no header line (\"" + std::string(MARKER_PREFIX) + "NAME\"): not a bundle");
                return std::nullopt;
            }
            if (is_marker(classify_line(line_text(reader.line))))
                break;
            reader.quoted = reader.quoted || declares_quoting(line_text(reader.line));
        }
        reader.begun = true;
    }
    if (reader.body_pending && !copy_rest(reader, ByteSink{drop, nullptr}))
        return std::nullopt;
    if (classify_line(line_text(reader.line)) == LineKind::end) {
        reader.ended = true;
        return std::nullopt;
    }
    reader.body_pending = true;
    const char* refusal = header_refusal(reader.line, reader.rules);
    return MemberHead{std::string(member_name(line_text(reader.line))), refusal ? refusal : "", reader.line.cut};
}

void read_contents(MemberReader& reader, const std::function<void(std::string_view piece)>& sink)
{
    if (!reader.body_pending)
        return;
    // The sink is only read through the context, never changed.
    (void)copy_rest(reader, ByteSink{to_sink, const_cast<PieceSink*>(&sink)});
}

std::string read_contents(MemberReader& reader)
{
    std::string contents;
    read_contents(reader, [&contents](std::string_view piece) { contents += piece; });
    return contents;
}

Error finish(const MemberReader& reader)
{
    return reader.end;
}

Error parse(std::string_view text, std::vector<Member>& members, const ReadOptions& options)
{
    MemberReaderPtr opened;
    if (Error error = open_reader(from_memory(text), opened, options))
        return error;
    while (std::optional<MemberHead> head = next_member(*opened)) {
        if (!head->refusal.empty())
            return Error{REFUSED, show_name(head->name, head->cut) + ": " + head->refusal};
        members.push_back(Member{std::move(head->name), read_contents(*opened)});
    }
    return finish(*opened);
}

const char* version()
{
    return UNBUNDLE_VERSION_STRING;
}

Source from_file(std::string path)
{
    Source source;
    source.kind = Source::Kind::file;
    source.path = std::move(path);
    return source;
}

Source from_handle(std::intptr_t handle, std::string name)
{
    Source source;
    source.kind = Source::Kind::handle;
    source.handle = handle;
    source.name = std::move(name);
    return source;
}

Source from_stream(std::istream& stream, std::string name)
{
    Source source;
    source.kind = Source::Kind::stream;
    source.stream = &stream;
    source.name = std::move(name);
    return source;
}

Source from_memory(std::string_view bytes, std::string name)
{
    Source source;
    source.kind = Source::Kind::memory;
    source.bytes = bytes;
    source.name = std::move(name);
    return source;
}

}  // namespace unbundle
