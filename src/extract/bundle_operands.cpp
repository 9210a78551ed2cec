// The BUNDLE operands are checked apart from the run that reads them: all of them are judged
// before the first member is written, and the run then opens each again where it may.
#include "extract/bundle_operands.h"

#include "bundle/display.h"
#include "extract/extract.h"
#include "platform/inputs.h"
#include "platform/messages.h"

#include <cstring>
#include <string>
#include <string_view>

int check_bundles(const std::vector<const char*>& bundles, bool operands_may_be_names, std::span<unsigned char> block,
                  std::vector<SystemHandle>& held)
{
    const std::string_view hint = operands_may_be_names ? NAMES_NEED_F : "";
    int status = 0;
    held.assign(bundles.size(), NO_HANDLE);
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        if (std::strcmp(bundles[i], "-") == 0)
            continue;
        SystemHandle handle = NO_HANDLE;
        if (int error = open_to_read(bundles[i], handle)) {
            warn(escape_name(bundles[i]), std::strerror(error) + std::string(hint));
            status = 2;
            continue;
        }
        FileFacts facts{};
        if (file_facts(handle, facts) == 0 && facts.kind == FileKind::other) {
            held[i] = handle;
            continue;
        }
        std::string why = why_not_a_bundle(handle_source(handle), operands_may_be_names, block);
        (void)close_handle(handle);  // read-only: nothing to lose
        if (!why.empty()) {
            warn(escape_name(bundles[i]), why);
            status = 2;
        }
    }
    return status;
}

void close_held(const std::vector<SystemHandle>& held)
{
    for (SystemHandle handle : held) {
        if (handle != NO_HANDLE)
            (void)close_handle(handle);  // read-only: nothing to lose
    }
}

bool open_bundle(const char* operand, SystemHandle held, SystemHandle& handle)
{
    if (std::strcmp(operand, "-") == 0) {
        handle = standard_stream(StandardStream::input);
        return true;
    }
    if (held != NO_HANDLE) {
        handle = held;
        return true;
    }
    if (int error = open_to_read(operand, handle)) {
        warn(show_path(operand), std::strerror(error));
        return false;
    }
    return true;
}
