// The driver: skip the preamble, then for each header line write its member, until the end line.
//
//   state              event                   action                      next
//   skipping preamble  data line               drop it                     skipping preamble
//   skipping preamble  marker line             -                           at marker
//   at marker          end line                return the status           ended
//   at marker          header line             start the member file       writing member
//   writing member     data line               write its text and an LF    writing member
//   writing member     marker line             finish the member file      at marker
//   writing member     end of the bundle       finish the member file      ended, status 1
//   skipping preamble  end of the bundle       -                           ended, status 1
//
// A member that cannot be written is reported, its body read and dropped, and the run goes on.
#include "extract/extract.h"

#include "bundle/bundle.h"
#include "bundle/names.h"
#include "platform/platform.h"

#include <cstring>
#include <string>

namespace {

constexpr std::size_t INPUT_BLOCK_SIZE = 128 * 1024;

void report(std::string_view name, const char* reason)
{
    write_diagnostic("unbundle: " + escape_name(name) + ": " + reason + "\n");
}

int report_early_end(const BundleReader& reader)
{
    std::string why = "the bundle ended before its \"###EOF\" end line";
    if (reader.read_error != 0)
        why = std::string("error reading standard input: ") + std::strerror(reader.read_error) + "; " + why;
    write_diagnostic("unbundle: " + why + "\n");
    return 1;
}

void drop(void*, const unsigned char*, std::size_t) {}

// Writes the member whose header line is in `line`, leaving the next marker line there.
// Returns false when the bundle ended instead; `failed` is set if the member was not written.
bool extract_member(BundleReader& reader, LineBuffer& line, bool& failed)
{
    // The body's end overwrites the line buffer; keep the name for a report after that.
    static char name_copy[LINE_BUFFER_SIZE];
    std::string_view header_name = member_name(line_text(line));
    std::memcpy(name_copy, header_name.data(), header_name.size());
    std::string_view name(name_copy, header_name.size());

    const char* refusal = nullptr;
    if (line.cut)
        refusal = std::strerror(ENAMETOOLONG);
    else if (NameProblem problem = check_member_name(name); problem != NameProblem::none)
        refusal = describe_name_problem(problem);
    else if (int error = member_open(name))
        refusal = member_error_text(error);
    if (refusal) {
        report(name, refusal);
        failed = true;
        return copy_body(reader, line, ByteSink{drop, nullptr});
    }

    bool more = copy_body(reader, line, ByteSink{member_write, nullptr});
    if (int error = member_close()) {
        report(name, member_error_text(error));
        failed = true;
    }
    return more;
}

}  // namespace

int extract_bundle()
{
    static unsigned char block[INPUT_BLOCK_SIZE];
    BundleReader reader = make_bundle_reader(standard_input(), block);
    static LineBuffer line;

    do {
        if (!read_bundle_line(reader, line))
            return report_early_end(reader);
    } while (!is_marker(classify_line(line_text(line))));

    bool failed = false;
    while (classify_line(line_text(line)) == LineKind::header) {
        if (!extract_member(reader, line, failed))
            return report_early_end(reader);
    }
    return failed ? 1 : 0;
}
