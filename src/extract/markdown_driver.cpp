// The driver's --markdown road: each function here is one state of the --markdown rows of the
// table at the head of extract.cpp. A member is judged, finished and told of as on the plain road
// (driver_run.h); only where its body begins and ends differs.
#include "extract/driver_run.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/fences.h"
#include "extract/extract.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace driver {
namespace {

// Where the line in run.line stands: in a block, and which, or outside every block.
using Block = std::optional<Fence>;

// What a member's body under --markdown ended at.
enum class After {
    marker,          // a marker line, read into run.line
    seek,            // the line that closed a block: lines follow, to be read
    ended_in_body,   // the end of the bundle, inside a member's body
    ended,           // the end of the bundle, elsewhere
};

After after_block(BlockEnd end)
{
    switch (end) {
    case BlockEnd::marker:
        return After::marker;
    case BlockEnd::closed:
        return After::seek;
    case BlockEnd::ended:
        break;
    }
    return After::ended_in_body;
}

// Reads on, outside a block or in `block`, to the next marker line (After::marker, the block then
// being where it stands) or the end of the bundle (After::ended).
After seek_marker(Run& run, Block& block)
{
    for (;;) {
        if (block) {
            switch (copy_block(run.reader, run.line, *block, true, nullptr, run.options.line_end)) {
            case BlockEnd::marker:
                return After::marker;
            case BlockEnd::ended:
                return After::ended;
            case BlockEnd::closed:
                block.reset();
                break;
            }
        }
        if (!read_bundle_line(run.reader, run.line))
            return After::ended;
        if (is_marker(classify_line(line_text(run.line))))
            return After::marker;
        if (!run.line.cut)
            block = opening_fence(line_text(run.line));
    }
}

// The body of a member that the judgement took, from the reader to the host, and the member
// finished; or, for one left out or refused, dropped.
After copy_member_block(Run& run, const Judgement& judgement, std::string_view name, const Fence& fence,
                        bool markers_end)
{
    if (!judgement.taken || judgement.refusal)
        return after_block(copy_block(run.reader, run.line, fence, markers_end, nullptr, run.options.line_end));
    if (int error = run.host.open(run.host.context, name)) {
        warn_member(run, name, escape_name(name), MemberFate::failed, run.host.error_text(error));
        return after_block(copy_block(run.reader, run.line, fence, markers_end, nullptr, run.options.line_end));
    }
    ByteSink sink{run.host.write, run.host.context};
    After after = after_block(copy_block(run.reader, run.line, fence, markers_end, &sink, run.options.line_end));
    finish_member(run, name, after != After::ended_in_body);
    return after;
}

// The member whose header line is in run.line, and in `block`: its body runs to the next marker
// line or the block's end.
After extract_member_in_block(Run& run, Block& block)
{
    const Judgement judgement = judge_member(run);
    if (judgement.taken && judgement.refusal)
        warn_member(run, judgement.name, show_name(judgement.name, run.line.cut), MemberFate::refused,
                    judgement.refusal);
    std::memcpy(run.name.data(), judgement.name.data(), judgement.name.size());
    After after = copy_member_block(run, judgement, {run.name.data(), judgement.name.size()}, *block, true);
    if (after == After::seek)
        block.reset();
    return after;
}

// The member whose header line is in run.line, outside every block: its body is the block that
// follows. Without one before the next marker line, a member that would be taken is refused.
After extract_fenced_member(Run& run)
{
    Judgement judgement = judge_member(run);
    if (judgement.taken && judgement.refusal)
        warn_member(run, judgement.name, show_name(judgement.name, run.line.cut), MemberFate::refused,
                    judgement.refusal);
    // The lines read while it waits for its block overwrite the line buffer.
    std::memcpy(run.name.data(), judgement.name.data(), judgement.name.size());
    judgement.name = std::string_view(run.name.data(), judgement.name.size());
    for (;;) {
        const bool more = read_bundle_line(run.reader, run.line);
        if (!more || is_marker(classify_line(line_text(run.line)))) {
            if (judgement.taken && !judgement.refusal)
                warn_member(run, judgement.name, escape_name(judgement.name), MemberFate::refused,
                     "no fenced block (``` or ~~~) follows its header line, and --markdown takes a member's "
                     "contents from one");
            return more ? After::marker : After::ended;
        }
        if (run.line.cut)
            continue;
        if (std::optional<Fence> fence = opening_fence(line_text(run.line)))
            return copy_member_block(run, judgement, judgement.name, *fence, false);
    }
}

}  // namespace

int extract_markdown(Run& run)
{
    Block block;
    bool any_member = false;
    for (After after = seek_marker(run, block);;) {
        switch (after) {
        case After::ended_in_body:
            return report_early_end(run, EarlyEnd::inside_a_member);
        case After::ended:
            return report_early_end(run, any_member ? EarlyEnd::after_a_member : EarlyEnd::before_a_header);
        case After::seek:
            after = seek_marker(run, block);
            continue;
        case After::marker:
            break;
        }
        if (classify_line(line_text(run.line)) == LineKind::end)
            break;
        any_member = true;
        after = block ? extract_member_in_block(run, block) : extract_fenced_member(run);
        if (run.stopped)
            break;
    }
    return end_at_end_line(run);
}

}  // namespace driver
