#pragma once

#include "bundle/bundle.h"
#include "extract/member_host.h"

#include <string_view>

struct ExtractOptions {
    bool keep_old;                   // -k: a member never replaces what stands at its name
    LineEnd line_end = LineEnd::lf;  // what ends each line of a member file
};

// Reads one bundle from `input` and hands its members to `host`. `input_name` names the input in
// messages, shown as it is. `block` is the input buffer, reused from bundle to bundle.
// Returns the exit status: 0 when the end line was met and every member stands at its name, 1
// otherwise; or 1 as soon as the host asks to stop.
int extract_bundle(ByteSource input, std::string_view input_name, const ExtractOptions& options,
                   const MemberHost& host, std::span<unsigned char> block);
