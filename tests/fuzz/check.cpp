#include "check.h"

#include "memory_host.h"
#include "model.h"

#include "bundle/bundle.h"
#include "bundle/names.h"

#include <cstring>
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
        return std::strerror(EISDIR);
    }
    return "";
}

HostEvent diagnostic(std::string_view name, const std::string& reason)
{
    return HostEvent{HostEvent::diagnostic, "unbundle: " + escape_name(name) + ": " + reason + "\n", {}, 0};
}

struct Expected {
    std::vector<HostEvent> events;
    int status = 0;
};

Expected expect(const ModelResult& model, std::uint64_t seed)
{
    Expected e;
    std::size_t started = 0;
    for (const ModelMember& m : model.members) {
        if (m.refusal != Refusal::none) {
            // The driver holds only what fits its line buffer, and names that.
            std::string_view shown = m.name;
            if (m.refusal == Refusal::too_long)
                shown = shown.substr(0, LINE_BUFFER_SIZE - 1 - MARKER_PREFIX.size());
            e.events.push_back(diagnostic(shown, reason_text(m.refusal)));
            continue;
        }
        switch (injected_failure(seed, started++)) {
        case Injected::none:
            e.events.push_back(HostEvent{HostEvent::member, m.name, m.body, 0});
            break;
        case Injected::open_fails:
            e.events.push_back(diagnostic(m.name, std::strerror(INJECTED_OPEN_ERROR)));
            break;
        case Injected::close_fails:
            e.events.push_back(HostEvent{HostEvent::member, m.name, m.body, INJECTED_CLOSE_ERROR});
            e.events.push_back(diagnostic(m.name, std::strerror(INJECTED_CLOSE_ERROR)));
            break;
        }
    }
    if (!model.ended_at_end_line) {
        std::string why = "the bundle ended before its \"###EOF\" end line";
        if (model.read_to_the_end && read_fails_at_end(seed))
            why = std::string("error reading standard input: ") + std::strerror(INJECTED_READ_ERROR) + "; " + why;
        e.events.push_back(HostEvent{HostEvent::diagnostic, "unbundle: " + why + "\n", {}, 0});
    }
    for (const HostEvent& event : e.events) {
        if (event.kind == HostEvent::diagnostic)
            e.status = 1;
    }
    return e;
}

std::string describe(const HostEvent& event)
{
    if (event.kind == HostEvent::diagnostic)
        return "diagnostic \"" + escape_name(event.text) + "\"";
    return "member \"" + escape_name(event.text) + "\" of " + std::to_string(event.bytes.size()) +
           " bytes \"" + escape_name(event.bytes.substr(0, 200)) + "\"" +
           (event.close_error ? ", close failed" : "");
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
    Expected want = expect(model_bundle(input), seed);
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
    return "";
}
