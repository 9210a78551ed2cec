// The bundle format once more, written to be obviously right rather than fast: the whole input
// at once, the byte rules applied to all of it first, then the lines walked one by one. The
// fuzz target and the model test hold the real driver to it.
#pragma once

#include "bundle/names.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Why a member is not written, in the order the checks are made: too long a header line first,
// then the name rules, then a last component that names a directory.
enum class Refusal { none, too_long, empty, absolute, parent_component, directory };

struct ModelMember {
    std::string name;  // the whole text after "###", however long
    std::string body;  // each data line's text and an LF
    Refusal refusal;
    NameOddity oddity = NameOddity::none;  // what a member written under this name is warned of
    bool no_block = false;                 // --markdown: no fenced block followed its header line
    bool operator==(const ModelMember&) const = default;
};

struct ModelResult {
    std::vector<ModelMember> members;  // in bundle order, refused ones too
    bool ended_at_end_line = false;
    bool read_to_the_end = false;  // no end line and no Ctrl-Z: input was read until it ran out
    bool utf16 = false;            // the input began with a UTF-16 byte order mark
    // --markdown: the last member's body did not run to the end of the bundle (its block was
    // closed, or it had none), so that end did not cut it short.
    bool last_closed = false;
    std::size_t headers_after_end = 0;  // header lines after the end line, before a Ctrl-Z
    bool quoted = false;                // a preamble line declares quoting
    bool operator==(const ModelResult&) const = default;
};

// How the model reads. With `markdown`, members' bodies are fenced blocks: a block that follows a
// header line outside blocks, all of it; or, for a header line inside a block, its lines up to the
// next marker line or the block's end (declared quoting plays no part there, as in the driver).
// With `knows_quoting` false, the model is a reader that knows nothing of quoting: it reads every
// body line as it stands, whatever the preamble declares.
struct ModelReading {
    bool markdown = false;
    bool knows_quoting = true;
};

ModelResult model_bundle(std::string_view input, ModelReading reading = {});

// Whether a line, as a reader sees it, is a quoted line: one or more ">" and then "###".
bool is_quoted_line(const std::string& line);

// The name rules and the oddities, as model_bundle applies them to a whole name, for a name that
// --strip-components has shortened.
Refusal name_refusal(const std::string& name);
NameOddity name_oddity(const std::string& name);

// The name components that name something: "" (from "a//b" or a leading "/") and "." do not.
std::vector<std::string> real_components(const std::string& name);

// `name` less its first `count` real components, from the real component that follows them, or
// `name` itself for `count` 0; nullopt when none follows (the member is then left out).
std::optional<std::string> strip_name(const std::string& name, std::size_t count);
