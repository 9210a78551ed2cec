// Listing: unbundle's own reading of the bundle, with a counting sink where unbundle has a file.
//
// Output, one line per member in bundle order, fields separated by one tab:
//   LINES  BYTES  NAME              a member unbundle would write
//   LINES  BYTES  NAME  REASON      a member whose name unbundle refuses; REASON begins "refused: "
// LINES and BYTES are what unbundle writes for the member (a refused one: what it would write
// were the name accepted). NAME is escaped as unbundle shows names, so it holds no tab or line
// feed. A last line, "end line: found" or "end line: missing", tells whether the bundle ends
// with its end line.
#include "create/create.h"

#include "bundle/bundle.h"
#include "bundle/names.h"
#include "create/output.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t INPUT_BLOCK_SIZE = 128 * 1024;

struct Count {
    std::uint64_t lines;
    std::uint64_t bytes;
};

void count_bytes(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& c = *static_cast<Count*>(context);
    c.bytes += count;
    c.lines += static_cast<std::uint64_t>(std::count(bytes, bytes + count, '\n'));
}

// The reason unbundle refuses a member for its header line alone, or "".
std::string refusal(const LineBuffer& header, std::string_view name)
{
    if (header.cut)
        return std::string("refused: ") + std::strerror(ENAMETOOLONG);
    return describe_name_problem(check_member_name(name));
}

}  // namespace

int list_bundle()
{
    static unsigned char block[INPUT_BLOCK_SIZE];
    static LineBuffer line;
    BundleReader reader = make_bundle_reader(standard_input_source(), block);

    bool more;
    do {
        more = read_bundle_line(reader, line);
    } while (more && !is_marker(classify_line(line_text(line))));

    bool refused = false;
    while (more && classify_line(line_text(line)) == LineKind::header) {
        // The body's end overwrites the line buffer.
        std::string name(member_name(line_text(line)));
        std::string why = refusal(line, name);
        Count count{};
        more = copy_body(reader, line, ByteSink{count_bytes, &count});
        std::string entry = std::to_string(count.lines) + "\t" + std::to_string(count.bytes) + "\t" + escape_name(name);
        if (!why.empty()) {
            entry += "\t" + why;
            refused = true;
        }
        // Standard output failed: reading on would tell nobody.
        if (!output_put(entry + "\n"))
            break;
    }
    // The loop ends at the end line or at the end of the bundle (or at a failed write).
    output_put(more ? "end line: found\n" : "end line: missing\n");

    if (reader.read_error != 0)
        report(std::string("bundle: error reading standard input: ") + std::strerror(reader.read_error) + "\n");
    if (!output_flush()) {
        report(std::string("bundle: standard output: ") + std::strerror(output_error()) + "\n");
        return 1;
    }
    return refused || !more ? 1 : 0;
}
