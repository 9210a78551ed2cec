// The content check runs over every byte bundle writes, twice, so it never looks at bytes one by
// one: memchr finds the first byte the reader would change, and the search for marker lines only
// stops at a '#' (and then skips to the next line), so lines without one cost nothing.
#include "bundle/carry.h"

#include "bundle/bundle.h"
#include "bundle/bytes.h"
#include "bundle/names.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The first line in [begin, stop) that begins with MARKER_PREFIX wholly inside it: where that line
// begins, or `begin` when it began in an earlier piece; nullptr if there is none. Brings
// scan.head up to date when the piece holds no line feed.
const unsigned char* find_marker_line(ContentScan& scan, const unsigned char* begin, const unsigned char* stop)
{
    constexpr auto prefix_size = static_cast<int>(MARKER_PREFIX.size());
    const auto first = static_cast<unsigned char>(MARKER_PREFIX[0]);
    const unsigned char* p = begin;
    while (scan.head >= 0 && scan.head < prefix_size && p < stop) {
        if (*p != static_cast<unsigned char>(MARKER_PREFIX[static_cast<std::size_t>(scan.head)])) {
            scan.head = -1;
            break;
        }
        ++scan.head;
        ++p;
    }
    if (scan.head == prefix_size)
        return begin;
    for (const unsigned char* q = p; (q = find_byte(q, stop, first)) != stop;) {
        if (q > begin && q[-1] == LF && stop - q >= prefix_size &&
            std::memcmp(q, MARKER_PREFIX.data(), MARKER_PREFIX.size()) == 0)
            return q;
        // No marker line can begin before the next line feed.
        q = find_byte(q, stop, LF);
        if (q == stop)
            break;
        ++q;
    }
    return nullptr;
}

// The first CR in [begin, stop) that the scan refuses: with CarriageReturns::line_ends, one that
// no LF follows. A CR that ends the piece is left to the next piece's first byte (after_cr).
const unsigned char* find_refused_cr(ContentScan& scan, const unsigned char* begin, const unsigned char* stop,
                                     const unsigned char* end)
{
    for (const unsigned char* cr = begin; (cr = find_byte(cr, stop, CR)) != stop; ++cr) {
        if (scan.carriage_returns == CarriageReturns::refused)
            return cr;
        if (cr + 1 == end) {
            scan.after_cr = true;
            return stop;
        }
        if (cr[1] != LF)
            return cr;
    }
    return stop;
}

}  // namespace

const char* header_name_refusal(std::string_view name, NameRules rules)
{
    if (NameProblem problem = check_member_name(name, rules); problem != NameProblem::none)
        return describe_name_problem(problem);
    // Each byte the reader would change, in the order it would act on them.
    if (name.find(static_cast<char>(CTRL_Z)) != std::string_view::npos)
        return "refused: a Ctrl-Z byte in the name would end the bundle";
    if (name.find(static_cast<char>(LF)) != std::string_view::npos)
        return "refused: a line feed in the name would end the header line";
    if (name.find(static_cast<char>(CR)) != std::string_view::npos)
        return "refused: a carriage return in the name would be dropped";
    if (name.find('\0') != std::string_view::npos)
        return "refused: a zero byte in the name would cut it short";
    if (name.size() > LONGEST_MEMBER_NAME) {
        static const std::string too_long = "refused: the name is longer than a header line can hold (" +
                                            std::to_string(LONGEST_MEMBER_NAME) + " bytes)";
        return too_long.c_str();
    }
    if (classify_line(header_line(name)) != LineKind::header) {
        static const std::string reads_as_end =
            "refused: a header line for a name that begins with \"" +
            std::string(END_MARKER.substr(MARKER_PREFIX.size())) + "\" would be read as the end line";
        return reads_as_end.c_str();
    }
    return nullptr;
}

const char* describe_content_problem(ContentProblem problem)
{
    switch (problem) {
    case ContentProblem::none:
        return "";
    case ContentProblem::marker_line: {
        static const std::string starts_a_member =
            "a line that begins with \"" + std::string(MARKER_PREFIX) + "\" would start a new member";
        return starts_a_member.c_str();
    }
    case ContentProblem::zero_byte:
        return "a zero byte would cut its line short";
    case ContentProblem::carriage_return:
        return "a carriage return would be dropped";
    case ContentProblem::lone_carriage_return:
        return "a carriage return that no line feed follows would be dropped";
    case ContentProblem::ctrl_z:
        return "a Ctrl-Z byte would end the bundle";
    case ContentProblem::no_final_newline:
        return "the last line has no line feed and would gain one (--add-final-newline accepts this)";
    }
    return "cannot be carried";
}

bool scan_content(ContentScan& scan, std::span<const unsigned char> piece)
{
    if (scan.problem != ContentProblem::none)
        return false;
    if (piece.empty())
        return true;
    const unsigned char* begin = piece.data();
    const unsigned char* end = begin + piece.size();
    if (scan.after_cr) {
        scan.after_cr = false;
        if (*begin != LF) {
            scan.problem = ContentProblem::lone_carriage_return;
            return false;
        }
    }

    // Only bytes before the first problem count; each search looks only where that can still be.
    const unsigned char* stop = end;
    ContentProblem problem = ContentProblem::none;
    const struct {
        unsigned char byte;
        ContentProblem problem;
    } byte_rules[] = {
        {0, ContentProblem::zero_byte},
        {CTRL_Z, ContentProblem::ctrl_z},
    };
    for (const auto& rule : byte_rules) {
        if (const unsigned char* hit = find_byte(begin, stop, rule.byte); hit != stop) {
            stop = hit;
            problem = rule.problem;
        }
    }
    if (const unsigned char* cr = find_refused_cr(scan, begin, stop, end); cr != stop) {
        stop = cr;
        problem = scan.carriage_returns == CarriageReturns::refused ? ContentProblem::carriage_return
                                                                    : ContentProblem::lone_carriage_return;
        scan.after_cr = false;
    }
    if (const unsigned char* marker = find_marker_line(scan, begin, stop)) {
        stop = marker;
        problem = ContentProblem::marker_line;
    }

    scan.lines += static_cast<std::uint64_t>(std::count(begin, stop, LF));
    scan.bytes += static_cast<std::uint64_t>(stop - begin);
    if (problem != ContentProblem::none) {
        scan.problem = problem;
        return false;
    }

    // The head of the line the piece ends in. With no line feed in the piece,
    // find_marker_line has already carried it on.
    if (const unsigned char* lf = find_last_byte(begin, end, LF); lf != end) {
        const unsigned char* tail = lf + 1;
        auto length = static_cast<std::size_t>(end - tail);
        bool may_be_marker = length < 3 && std::all_of(tail, end, [](unsigned char c) { return c == '#'; });
        scan.head = may_be_marker ? static_cast<int>(length) : -1;
    }
    return true;
}

bool finish_content_scan(ContentScan& scan)
{
    if (scan.problem == ContentProblem::none && scan.after_cr)
        scan.problem = ContentProblem::lone_carriage_return;
    else if (scan.problem == ContentProblem::none && scan.head != 0)
        scan.problem = ContentProblem::no_final_newline;
    return scan.problem == ContentProblem::none;
}
