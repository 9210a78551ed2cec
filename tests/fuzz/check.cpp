#include "check.h"

#include "memory_host.h"
#include "model.h"

#include "bundle/bundle.h"
#include "bundle/carry.h"
#include "bundle/display.h"
#include "bundle/names.h"
#include "extract/member_host.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

namespace {

std::string reason_text(Refusal refusal)
{
    switch (refusal) {
    case Refusal::none:
        break;
    case Refusal::too_long:
        return std::strerror(ENAMETOOLONG);
    case Refusal::empty:
        return describe_name_problem(NameProblem::empty);
    case Refusal::absolute:
        return describe_name_problem(NameProblem::absolute);
    case Refusal::parent_component:
        return describe_name_problem(NameProblem::parent_component);
    case Refusal::directory:
        return describe_name_problem(NameProblem::names_directory);
    }
    return "";
}

HostEvent diagnostic(const std::string& shown, const std::string& reason)
{
    return HostEvent{HostEvent::diagnostic, "unbundle: " + shown + ": " + reason + "\n", {}, 0};
}

struct Expected {
    std::vector<HostEvent> events;
    int status = 0;
    bool pattern_used = false;
};

// What the seed's patterns make of a member's whole name: whether it is taken.
bool taken_by_patterns(const std::string& name, std::uint64_t seed, bool& pattern_used)
{
    std::vector<std::string> components = real_components(name);
    if (excludes_by_pattern(seed) && std::find(components.begin(), components.end(), EXCLUDE_PATTERN) != components.end())
        return false;
    if (!selects_by_pattern(seed))
        return true;
    if (std::find(components.begin(), components.end(), SELECT_PATTERN) == components.end())
        return false;
    pattern_used = true;
    return true;
}

// The same for a name too long for a header line, of which only `start` is known: judged by the
// folders it is known to lie in (the components before the last "/" of the start), taken when
// they cannot tell.
bool cut_taken_by_patterns(const std::string& start, std::uint64_t seed, bool& pattern_used)
{
    const std::size_t slash = start.rfind('/');
    std::vector<std::string> folders = real_components(slash == std::string::npos ? "" : start.substr(0, slash + 1));
    if (excludes_by_pattern(seed) && std::find(folders.begin(), folders.end(), EXCLUDE_PATTERN) != folders.end())
        return false;
    if (!selects_by_pattern(seed))
        return true;
    // SELECT_PATTERN has no "/": it may match a component of the part not known.
    pattern_used = true;
    return true;
}

// What the driver must do with each member: leave it out, refuse it, or start it and end it, in
// place or not. A name too long for a header line is refused when the patterns may take it, judged
// by the folders of its start; the patterns' --exclude, then selection, look at the whole name; stripping comes next, and the name rules judge
// what remains, the name that is then written and reported. A member that the end of the bundle
// cuts short (the last one, when there is no end line) and a member under -k or --skip-old-files
// never replace what stands at their name: here, a member placed earlier; only --skip-old-files
// keeps one without a word, and never one cut short. A member placed under an odd name is warned
// of, which fails nothing; every other diagnostic fails the run.
Expected expect(const ModelResult& model, std::uint64_t seed)
{
    Expected e;
    auto fail = [&e](const std::string& shown, const std::string& reason) {
        e.events.push_back(diagnostic(shown, reason));
        e.status = 1;
    };
    std::size_t started = 0;
    std::set<std::string> placed;
    for (std::size_t i = 0; i < model.members.size(); ++i) {
        const ModelMember& m = model.members[i];
        if (m.refusal == Refusal::too_long) {
            // The driver holds only what fits its line buffer, and marks what it cut.
            const std::string start = m.name.substr(0, LONGEST_MEMBER_NAME);
            if (cut_taken_by_patterns(start, seed, e.pattern_used))
                fail(escape_name(start) + "...", reason_text(m.refusal));
            continue;
        }
        if (!taken_by_patterns(m.name, seed, e.pattern_used))
            continue;
        std::optional<std::string> name = strip_name(m.name, strip_components(seed));
        if (!name)
            continue;
        const std::string shown = escape_name(*name);
        if (Refusal refusal = name_refusal(*name); refusal != Refusal::none) {
            fail(shown, reason_text(refusal));
            continue;
        }
        if (m.no_block) {
            fail(shown, "no fenced block (``` or ~~~) follows its header line, and --markdown takes a member's "
                        "contents from one");
            continue;
        }
        const bool cut = i + 1 == model.members.size() && !model.ended_at_end_line && !model.last_closed;
        const bool keep = cut || keeps_old_files(seed) || skips_old_files(seed);
        switch (injected_failure(seed, started++)) {
        case Injected::open_fails:
            fail(shown, std::strerror(INJECTED_OPEN_ERROR));
            break;
        case Injected::close_fails:
            e.events.push_back(HostEvent{HostEvent::member, *name, m.body, INJECTED_CLOSE_ERROR});
            fail(shown, std::strerror(INJECTED_CLOSE_ERROR));
            break;
        case Injected::none:
            if (keep && placed.contains(*name)) {
                e.events.push_back(HostEvent{HostEvent::member, *name, m.body, NAME_TAKEN});
                if (cut)
                    fail(shown, "the bundle ended inside this member: kept the existing file, dropped the new contents");
                else if (!skips_old_files(seed))
                    fail(shown, "kept the existing file (--keep-old-files)");
                break;
            }
            placed.insert(*name);
            e.events.push_back(HostEvent{HostEvent::member, *name, m.body, 0});
            if (NameOddity oddity = name_oddity(*name); oddity != NameOddity::none)
                e.events.push_back(diagnostic(shown, describe_name_oddity(oddity)));
            if (cut)
                fail(shown, "the bundle ended inside this member: written, but it may be incomplete");
            break;
        }
    }
    if (!model.ended_at_end_line) {
        std::string why = model.members.empty() ? "no header line (\"###NAME\"): not a bundle"
                          : model.last_closed
                              ? "the bundle ended before its \"###EOF\" end line: a line \"###EOF\" marks where a "
                                "bundle ends"
                              : "the bundle ended before its \"###EOF\" end line: its last member took in all that "
                                "followed (such as a chat reply's closing words); a line \"###EOF\" marks where a "
                                "bundle ends";
        if (model.read_to_the_end && read_fails_at_end(seed))
            why = std::string(std::strerror(INJECTED_READ_ERROR)) + "; " + why;
        if (model.utf16)
            why += "; it is UTF-16 text: save it as UTF-8 and try again";
        fail("standard input", why);
        e.status = model.members.empty() ? 2 : 4;  // no bundle at all is trouble; a cut-short one tells more
    }
    if (model.ended_at_end_line && reads_past_end(seed) && model.headers_after_end > 0) {
        const std::size_t n = model.headers_after_end;
        e.events.push_back(diagnostic(
            "standard input", "warning: " + std::to_string(n) + (n == 1 ? " header line stands" : " header lines stand") +
                                  " after the \"###EOF\" end line and " + (n == 1 ? "was" : "were") +
                                  " not read (a second bundle?)"));
    }
    return e;
}

std::string describe(const HostEvent& event)
{
    if (event.kind == HostEvent::diagnostic)
        return "diagnostic \"" + escape_name(event.text) + "\"";
    return "member \"" + escape_name(event.text) + "\" of " + std::to_string(event.bytes.size()) +
           " bytes \"" + escape_name(event.bytes.substr(0, 200)) + "\"" +
           (event.close_error ? ", close returned " + std::to_string(event.close_error) : "");
}

}  // namespace

std::uint64_t seed_of(std::string_view input)
{
    std::uint64_t h = 0xCBF29CE484222325u;
    for (char c : input)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    return h;
}

std::string check_against_model(std::string_view input, std::uint64_t seed)
{
    Expected want = expect(model_bundle(input, {.markdown = reads_markdown(seed)}), seed);
    MemoryRun got = run_in_memory(input, seed);

    if (!got.faults.empty())
        return "host seam misused: " + got.faults.front();
    std::size_t common = std::min(want.events.size(), got.events.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (!(want.events[i] == got.events[i]))
            return "event " + std::to_string(i) + ": expected " + describe(want.events[i]) + ", got " +
                   describe(got.events[i]);
    }
    if (want.events.size() > common)
        return "event " + std::to_string(common) + ": expected " + describe(want.events[common]) + ", got none";
    if (got.events.size() > common)
        return "event " + std::to_string(common) + ": expected none, got " + describe(got.events[common]);
    if (want.status != got.status)
        return "exit status " + std::to_string(got.status) + ", expected " + std::to_string(want.status);
    if (want.pattern_used != got.pattern_used)
        return std::string("the pattern was ") + (got.pattern_used ? "" : "not ") + "marked as used";
    return "";
}

namespace {

void append_to(void* context, const unsigned char* bytes, std::size_t count)
{
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// Each line of `file` that a reader would take for a quoted line once given one ">" more, given it.
std::string quoted_by_hand(const std::string& file)
{
    std::string out;
    for (std::size_t start = 0; start < file.size();) {
        std::size_t lf = file.find('\n', start);
        std::string line = file.substr(start, lf - start);
        out += (is_quoted_line(">" + line) ? ">" : "") + line + "\n";
        start = lf + 1;
    }
    return out;
}

}  // namespace

std::string check_quoting_round_trip(std::string_view input, std::uint64_t seed)
{
    std::string file(input);
    if (!file.empty() && file.back() != '\n')
        file += '\n';
    ContentScan scan = start_content_scan(CarriageReturns::refused, MarkerLines::quoted);
    std::string carried;
    const ByteSink sink{append_to, &carried};
    // In pieces the seed chooses, as files are read in blocks of whatever size a read gives.
    const std::size_t piece = 1 + seed % 7;
    for (std::size_t at = 0; at < file.size() && scan.problem == ContentProblem::none; at += piece) {
        std::string_view part = std::string_view(file).substr(at, piece);
        scan_content(scan, {reinterpret_cast<const unsigned char*>(part.data()), part.size()}, &sink);
    }
    if (!finish_content_scan(scan, &sink))
        return "";  // a zero, CR or Ctrl-Z byte: refused, not quoted
    if (carried != quoted_by_hand(file))
        return "quoted as " + escape_name(carried.substr(0, 200)) + ", by hand " +
               escape_name(quoted_by_hand(file).substr(0, 200));
    const std::string declaration = scan.quoted > 0 ? std::string(QUOTING_DECLARATION) + "\n" : "";
    const std::string bundle = declaration + "###m\n" + carried + "###EOF\n";
    const ModelResult plain = model_bundle(bundle, {.knows_quoting = false});
    if (plain.members.size() != 1 || plain.members[0].body != quoted_by_hand(file))
        return "a reader that knows nothing of quoting does not see the file with its quoted lines";
    const ModelResult knowing = model_bundle(bundle);
    if (knowing.members.size() != 1 || knowing.members[0].body != file)
        return "the model does not give the file back";
    if (std::string difference = check_against_model(bundle, seed); !difference.empty())
        return "the bundle of the quoted file: " + difference;
    return "";
}
