// A review is an extraction that writes nothing and compares instead: the same driver judges the
// same members under the same names, and each member that extraction would put in place is
// compared, at close, with what stands at its name now. Placement decides as it does on disk: a
// member that may not replace (-k, --skip-old-files, a cut-short member) is kept wherever
// anything stands at its name.
#include "extract/review_host.h"

#include "bundle/display.h"
#include "platform/member_files.h"
#include "platform/messages.h"
#include "platform/streams.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

namespace {

// Pieces joined by appending: GCC 12 warns wrongly (-Wrestrict) of "x" + std::string(...).
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string whole;
    for (std::string_view part : parts)
        whole.append(part);
    return whole;
}

// The whole of a file into `text`, up to DIFF_HOLD_LIMIT bytes; `size` counts what was read, and
// past the limit the reading stops there: the file is too large to compare anyway. Returns 0 or
// the errno value of a read error.
int read_standing_file(SystemHandle file, std::string& text, std::uint64_t& size)
{
    text.clear();
    size = 0;
    std::string block(IO_BLOCK_SIZE, '\0');
    for (;;) {
        std::ptrdiff_t got = read_some(file, block.data(), block.size());
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        size += static_cast<std::uint64_t>(got);
        if (text.size() + static_cast<std::size_t>(got) > DIFF_HOLD_LIMIT)
            return 0;
        text.append(block.data(), static_cast<std::size_t>(got));
    }
}

bool held_whole(const std::string& text, std::uint64_t size)
{
    return text.size() == size;
}

// What stands at a member's name, as the old side of its diff.
struct Before {
    std::string_view text;
    std::uint64_t size;  // the bytes read of it
    bool whole;          // `text` is all of it
    bool file;           // a file to compare with; else the member is new
};

inline constexpr Before NOTHING_BEFORE{{}, 0, true, false};

// Which sides of a diff are files, and whether hunks follow the header.
struct Sides {
    bool old_file;
    bool new_file;
    bool hunks;
};

// One line of a diff's header, in the header's colour.
void put_meta(std::string& diff, const Review& review, std::string_view line)
{
    diff += review.colors.meta;
    diff += line;
    diff += review.colors.reset;
    diff += '\n';
}

// The header of one file's diff, as git prints it: the "diff --git" line, the mode line if any,
// and, where hunks follow, the two file lines ("/dev/null" for a side that is no file).
void put_header(std::string& diff, const Review& review, std::string_view mode_line, const Sides& sides)
{
    const std::string a = quote_diff_path(joined({"a/", review.name}));
    const std::string b = quote_diff_path(joined({"b/", review.name}));
    put_meta(diff, review, joined({"diff --git ", a, " ", b}));
    if (!mode_line.empty())
        put_meta(diff, review, mode_line);
    if (!sides.hunks)
        return;
    // A name with a blank gets a tab after it, so that patch reads where the name ends.
    const char* a_tab = a.find(' ') != std::string::npos ? "\t" : "";
    const char* b_tab = b.find(' ') != std::string::npos ? "\t" : "";
    put_meta(diff, review, sides.old_file ? joined({"--- ", a, a_tab}) : std::string("--- /dev/null"));
    put_meta(diff, review, sides.new_file ? joined({"+++ ", b, b_tab}) : std::string("+++ /dev/null"));
}

void set_short_line(Review& review, std::string_view state, std::string added, std::string removed)
{
    review.state = state;
    review.added = std::move(added);
    review.removed = std::move(removed);
}

// A short line, to the output or the hook.
void tell_line(const Review& review, const ReviewLine& line)
{
    if (review.hook) {
        review.hook->line(review.hook->context, line);
        return;
    }
    const std::string size = line.sized ? std::to_string(line.size) : "-";
    (void)output_put(*review.out, joined({line.state, "\t", line.added, "\t", line.removed, "\t",
                                          review.verbose ? joined({size, "\t"}) : "", line.name,
                                          line.reason.empty() ? "" : "\t", line.reason, "\n"}));
}

// A message, to standard error or the hook.
void say(const Review& review, std::string_view what, std::string_view reason)
{
    if (review.hook)
        review.hook->say(review.hook->context, what, reason);
    else
        warn(what, reason);
}

// Tells the member's change from what stands at its name: a diff, or, when the texts are too
// large to compare or too unlike to compare quickly, their sizes on standard error (the old one as
// "more than" what was read, when it was not read to its end).
void tell_change(Review& review, const Before& before)
{
    review.changes = true;
    const std::string_view state = before.file ? "changed" : "new";
    std::string hunks;
    LineCounts counts{};
    const bool whole = before.whole && held_whole(review.contents, review.size);
    if (!whole || !diff_lines(before.text, review.contents, review.colors, hunks, counts)) {
        say(review, escape_name(review.name),
             joined({"too large or too changed to compare (", before.whole ? "" : "more than ",
                     std::to_string(before.size), " bytes now, ", std::to_string(review.size),
                     " bytes unpacked): shown as changed"}));
        set_short_line(review, state, "?", "?");
        return;
    }
    set_short_line(review, state, joined({"+", std::to_string(counts.added)}),
                   joined({"-", std::to_string(counts.removed)}));
    if (review.short_form)
        return;
    // A new empty file has no hunks: git says so with its mode line alone.
    std::string diff;
    put_header(diff, review, before.file ? "" : "new file mode 100644", Sides{before.file, true, !hunks.empty()});
    diff += hunks;
    (void)output_put(*review.out, diff);  // a failure is kept in the output and stops the run at announce
}

// A link at the name: shown as deleted, then the member as a new file. Its text is the link's own,
// never what it points to.
void tell_link_replaced(Review& review, const StandingEntry& entry)
{
    if (!review.short_form && entry.link_text_known) {
        std::string hunks;
        LineCounts counts{};
        if (diff_lines(entry.link_text, "", review.colors, hunks, counts)) {
            std::string diff;
            put_header(diff, review, "deleted file mode 120000", Sides{true, false, true});
            diff += hunks;
            (void)output_put(*review.out, diff);
        }
    }
    tell_change(review, NOTHING_BEFORE);
}

int review_open(void* context, std::string_view name)
{
    auto& review = *static_cast<Review*>(context);
    end_review(review);
    review.name.assign(name);
    review.contents.clear();
    review.size = 0;
    review.state.clear();
    review.pending_state.clear();
    review.announced = false;
    return 0;
}

void review_write(void* context, const unsigned char* bytes, std::size_t count)
{
    auto& review = *static_cast<Review*>(context);
    review.size += count;
    if (review.contents.size() + count <= DIFF_HOLD_LIMIT)
        review.contents.append(reinterpret_cast<const char*>(bytes), count);
}

// A member that ends here without a change: its short line waits for the driver's reason.
int tell_no_change(Review& review, std::string_view state, int error)
{
    review.pending_state = state;
    return error;
}

int review_close(void* context, Placement placement)
{
    auto& review = *static_cast<Review*>(context);
    StandingEntry entry{};
    if (int error = look_at_member_name(*review.root, review.name, entry))
        return tell_no_change(review, "failed", error);
    // Under -k what stands is kept, unless it is a file that already holds the member: unpacking
    // leaves that one unchanged, which is no keeping.
    const bool keep = placement == Placement::keep_existing;
    if (entry.kind != StandingKind::nothing && entry.kind != StandingKind::file && keep)
        return tell_no_change(review, "kept", NAME_TAKEN);
    switch (entry.kind) {
    case StandingKind::nothing:
        tell_change(review, NOTHING_BEFORE);
        return 0;
    case StandingKind::link:
        tell_link_replaced(review, entry);
        return 0;
    case StandingKind::other:
        say(review, escape_name(review.name), "neither a file nor a folder stands at this name: unpacking replaces it");
        tell_change(review, NOTHING_BEFORE);
        return 0;
    case StandingKind::file:
        break;
    }
    std::string old_text;
    std::uint64_t old_size = 0;
    int error = read_standing_file(entry.file, old_text, old_size);
    (void)close_handle(entry.file);  // read-only: nothing to lose
    if (error != 0)
        return keep ? tell_no_change(review, "kept", NAME_TAKEN) : tell_no_change(review, "failed", error);
    const bool old_whole = held_whole(old_text, old_size);
    if (old_whole && held_whole(review.contents, review.size) && old_text == review.contents) {
        set_short_line(review, "unchanged", "+0", "-0");
        return 0;
    }
    if (keep)
        return tell_no_change(review, "kept", NAME_TAKEN);
    tell_change(review, Before{old_text, old_size, old_whole, true});
    return 0;
}

bool review_announce(void* context, std::string_view, bool)
{
    auto& review = *static_cast<Review*>(context);
    review.announced = true;
    if (review.short_form && !review.state.empty()) {
        const std::string name = escape_name(review.name);
        tell_line(review, ReviewLine{review.state, review.added, review.removed, true, review.size, name, {}});
    }
    // The review is the job: once nobody reads it, reading on would tell nobody.
    return review.out->error == 0;
}

// In the short form a member that is kept, fails or is refused has its line too, with the reason
// the driver gives; what is said of the input, or of a member already told, stays a message.
void review_warn(void* context, std::string_view what, std::string_view reason)
{
    auto& review = *static_cast<Review*>(context);
    say(review, what, reason);
    if (!review.short_form)
        return;
    std::string state = "refused";
    bool sized = false;
    if (!review.pending_state.empty() && what == escape_name(review.name)) {
        state.swap(review.pending_state);
        review.pending_state.clear();
        sized = true;
    } else if (what == review.input_name || (review.announced && what == escape_name(review.name))) {
        return;
    }
    tell_line(review, ReviewLine{state, "-", "-", sized, review.size, what, reason});
}

}  // namespace

void end_review(Review& review)
{
    // The driver reports every member kept or failed but one kept under --skip-old-files, which
    // it was asked to keep without a word: its line still says so.
    if (review.short_form && !review.pending_state.empty()) {
        const std::string name = escape_name(review.name);
        tell_line(review, ReviewLine{review.pending_state, "-", "-", true, review.size, name,
                                     "kept the existing file (--skip-old-files)"});
    }
    review.pending_state.clear();
}

Review start_review(Output& out, const MemberRoot& root, const DiffColors& colors, bool short_form, bool verbose,
                    const ReviewHook* hook)
{
    return Review{&out, &root, colors, short_form, verbose, false, hook, {}, {}, 0, {}, {}, {}, {}, false, {}};
}

MemberHost review_host(Review& review)
{
    return MemberHost{&review,  false,           review_open,         review_write, review_close,
                      nullptr,  review_announce, describe_member_error, review_warn};
}
