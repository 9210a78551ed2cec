// The content check runs over every byte bundle writes, twice, so it never looks at bytes one by
// one: memchr finds the first byte the reader would change, and the search for lines to quote (or
// marker lines) only stops at a '#' (and then skips to the next line), so lines without one cost
// nothing; the ">" characters that may begin such a line are looked for backwards from its '#'.
#include "bundle/carry.h"

#include "bundle/bundle.h"
#include "bundle/bytes.h"
#include "bundle/names.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The character a marker line begins with, as many times as MARKER_PREFIX holds.
constexpr auto MARKER_CHAR = static_cast<unsigned char>(MARKER_PREFIX[0]);
static_assert(MARKER_PREFIX.find_first_not_of(MARKER_PREFIX[0]) == std::string_view::npos);

bool quoting(const ContentScan& scan)
{
    return scan.marker_lines == MarkerLines::quoted;
}

// Carries on the head of a line that began in an earlier piece, from `p`: returns where it
// stopped. `matched` is set when the line turns out to be one to quote (or a marker line).
const unsigned char* continue_head(ContentScan& scan, const unsigned char* p, const unsigned char* stop, bool& matched)
{
    matched = false;
    for (; scan.head_open && p < stop; ++p) {
        if (*p == QUOTE && scan.head_hashes == 0 && quoting(scan)) {
            ++scan.head_quotes;
        } else if (*p == MARKER_CHAR) {
            if (++scan.head_hashes == static_cast<int>(MARKER_PREFIX.size())) {
                matched = true;
                scan.head_open = false;
                return p + 1;
            }
        } else {
            scan.head_open = false;
        }
    }
    return p;
}

// Where the first line in [first, last) that begins in the piece after `begin` and is one to quote
// (with MarkerLines::refused: a marker line) begins, whole inside [begin, last); `last` if none.
// Only a '#' stops the search, and then only until the next line feed.
const unsigned char* find_line_to_quote(const ContentScan& scan, const unsigned char* begin, const unsigned char* first,
                                        const unsigned char* last)
{
    const unsigned char* stop = last;
    for (const unsigned char* q = first; (q = find_byte(q, stop, MARKER_CHAR)) != stop;) {
        const unsigned char* line = q;
        while (quoting(scan) && line > begin && line[-1] == QUOTE)
            --line;
        if (line > begin && line[-1] == LF && static_cast<std::size_t>(stop - q) >= MARKER_PREFIX.size() &&
            std::memcmp(q, MARKER_PREFIX.data(), MARKER_PREFIX.size()) == 0)
            return line;
        // No other line can begin before the next line feed.
        q = find_byte(q, stop, LF);
        if (q == stop)
            break;
        ++q;
    }
    return stop;
}

// The head of the line that `tail` (the piece's bytes after its last line feed) begins.
void start_head(ContentScan& scan, const unsigned char* tail, const unsigned char* end)
{
    scan.head_quotes = 0;
    scan.head_hashes = 0;
    scan.head_open = true;
    bool matched = false;
    (void)continue_head(scan, tail, end, matched);  // a match there was found with the piece's others
    if (matched)
        scan.head_open = false;
}

void give(const ByteSink* sink, const unsigned char* from, const unsigned char* to)
{
    if (sink && to > from)
        sink->write(sink->context, from, static_cast<std::size_t>(to - from));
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

// Gives the sink `count` copies of the one character `one` holds.
void give_repeated(const ByteSink* sink, std::string_view one, std::uint64_t count)
{
    unsigned char run[64];
    std::memset(run, static_cast<unsigned char>(one[0]), sizeof run);
    for (; sink && count > 0; count -= std::min<std::uint64_t>(count, sizeof run))
        sink->write(sink->context, run, static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof run)));
}

constexpr std::string_view ONE_QUOTE(&QUOTE, 1);

void give_quote(const ByteSink* sink)
{
    give_repeated(sink, ONE_QUOTE, 1);
}

// A line's head as a scan holds it back: its ">" characters, then its '#' characters.
struct Head {
    std::uint64_t quotes;
    int hashes;
};

// The head held back from an earlier piece, with the ">" its line is given first, if any.
void give_held_head(const ByteSink* sink, Head held, bool quote_it)
{
    give_repeated(sink, ONE_QUOTE, held.quotes + (quote_it ? 1 : 0));
    give_repeated(sink, MARKER_PREFIX, static_cast<std::uint64_t>(held.hashes));
}

// The first byte of [begin, end) that the reader would change (not counting marker lines), and
// which problem it is; `end` and ContentProblem::none when there is none.
const unsigned char* find_first_problem(ContentScan& scan, const unsigned char* begin, const unsigned char* end,
                                        ContentProblem& problem)
{
    const unsigned char* stop = end;
    problem = ContentProblem::none;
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
    return stop;
}

// The lines that begin in [first, stop) of the piece that starts at `begin`: each one to quote is
// counted and given its ">" (the sink has the bytes before `given`, which moves on); with
// MarkerLines::refused, the first marker line becomes the problem and the new stop.
const unsigned char* quote_lines(ContentScan& scan, const unsigned char* begin, const unsigned char* first,
                                 const unsigned char* stop, const ByteSink* sink, const unsigned char*& given,
                                 ContentProblem& problem)
{
    for (const unsigned char* line = first; (line = find_line_to_quote(scan, begin, line, stop)) != stop;) {
        if (!quoting(scan)) {
            problem = ContentProblem::marker_line;
            return line;
        }
        ++scan.quoted;
        give(sink, given, line);
        give_quote(sink);
        given = line;
        line = find_byte(line, stop, LF);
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

std::size_t dropped_prefix(std::string_view path, NameRules rules)
{
    const std::string_view separators = name_separators(rules);
    auto separator = [&](std::size_t at) { return at < path.size() && separators.find(path[at]) != std::string_view::npos; };
    // A component of `length` bytes at `at` that is all of the name or ends at a separator.
    auto component = [&](std::size_t at, std::string_view text) {
        return path.substr(at, text.size()) == text && (at + text.size() == path.size() || separator(at + text.size()));
    };
    std::size_t dropped = 0;
    for (std::size_t at = 0; at < path.size();) {
        if (separator(at)) {
            ++at;
            if (dropped == at - 1)
                dropped = at;  // a leading separator, or one right after a dropped component
        } else if (component(at, "..")) {
            at += 2;
            dropped = at;
        } else if (component(at, ".")) {
            at += 1;
        } else {
            break;
        }
    }
    return dropped;
}

const char* describe_content_problem(ContentProblem problem)
{
    switch (problem) {
    case ContentProblem::none:
        return "";
    case ContentProblem::marker_line: {
        static const std::string starts_a_member = "a line that begins with \"" + std::string(MARKER_PREFIX) +
                                                   "\" would start a new member (bundle quotes it without --no-quote)";
        return starts_a_member.c_str();
    }
    case ContentProblem::zero_byte:
        return "a binary file: a zero byte would cut this line short";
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

bool scan_content(ContentScan& scan, std::span<const unsigned char> piece, const ByteSink* sink)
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
    ContentProblem problem = ContentProblem::none;
    const unsigned char* stop = find_first_problem(scan, begin, end, problem);

    // The line the piece begins in, if an earlier piece left its head undecided.
    const bool head_held = scan.head_open && scan.mid_line;
    const Head held_head{scan.head_quotes, scan.head_hashes};
    bool matched = false;
    const unsigned char* from = continue_head(scan, begin, stop, matched);
    if (matched && !quoting(scan)) {
        stop = from = begin;
        problem = ContentProblem::marker_line;
    } else if (matched) {
        ++scan.quoted;
    }
    const bool still_held = scan.head_open && from == end;
    if (head_held && !still_held)
        give_held_head(sink, held_head, matched);
    else if (matched)
        give_quote(sink);  // the line began with the piece

    const unsigned char* given = begin;  // the sink has the bytes before this
    stop = quote_lines(scan, begin, from, stop, sink, given, problem);

    scan.lines += static_cast<std::uint64_t>(std::count(begin, stop, LF));
    scan.bytes += static_cast<std::uint64_t>(stop - begin);
    if (problem != ContentProblem::none) {
        scan.problem = problem;
        return false;
    }

    // The head of the line the piece ends in, held back from the sink while it is undecided. With
    // no line feed in the piece, continue_head has already carried it on.
    const unsigned char* held = still_held ? begin : end;
    if (const unsigned char* lf = find_last_byte(begin, end, LF); lf != end) {
        start_head(scan, lf + 1, end);
        held = scan.head_open ? lf + 1 : end;
    }
    if (!still_held)
        give(sink, given, held);
    scan.mid_line = end[-1] != LF;
    return true;
}

bool finish_content_scan(ContentScan& scan, const ByteSink* sink)
{
    if (scan.problem == ContentProblem::none && scan.head_open && scan.mid_line)
        give_held_head(sink, Head{scan.head_quotes, scan.head_hashes}, false);
    if (scan.problem == ContentProblem::none && scan.after_cr)
        scan.problem = ContentProblem::lone_carriage_return;
    else if (scan.problem == ContentProblem::none && scan.mid_line)
        scan.problem = ContentProblem::no_final_newline;
    return scan.problem == ContentProblem::none;
}

void search_lines(LineSearch& search, std::span<const unsigned char> piece)
{
    for (unsigned char byte : piece) {
        if (byte == LF) {
            search.found = search.found || (!search.spoiled && search.matched == search.wanted.size());
            search.matched = 0;
            search.spoiled = false;
        } else if (byte != CR && !search.spoiled) {
            if (search.matched < search.wanted.size() && static_cast<char>(byte) == search.wanted[search.matched])
                ++search.matched;
            else
                search.spoiled = true;
        }
    }
}

bool finish_line_search(LineSearch& search)
{
    search.found = search.found || (!search.spoiled && search.matched == search.wanted.size());
    return search.found;
}
