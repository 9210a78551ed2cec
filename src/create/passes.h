#pragma once

// What the two passes of create_bundle share, and no other part of the command needs: the record
// the check pass keeps of each input for the write pass to hold it to, and the messages both give.
// create.cpp runs the passes and says why there are two.

#include "platform/inputs.h"
#include "platform/output.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Declared rather than included: create.cpp includes this header, so including create/create.h
// here would have the two parts include each other, which scripts/check-layers refuses.
struct BundleRequest;

struct Input {
    std::string name;   // the path, as given or met in a walk (the preamble's: its path)
    std::size_t below;  // for a file met in a walk, where the part beneath the directory named
                        // begins in `name`; otherwise 0
    bool member;        // false for the preamble
    FileStamp stamp;    // as the check pass found it
    std::size_t stored_from = 0;  // where the member's name begins in `name` (dropped_prefix)
    std::uint64_t quoted = 0;     // lines given a ">", as the check pass found them
    std::size_t skipped = 0;      // bytes left out at the start: a preamble's byte order mark
    bool refused_cr = false;      // refused for a carriage return that --crlf would take
};

// The name the member is stored under.
inline std::string_view stored_name(const Input& input)
{
    return std::string_view(input.name).substr(input.stored_from);
}

// What the check pass hands the write pass.
struct CheckedInputs {
    std::vector<Input> inputs;  // the ones to write, in order, the preamble file first
    std::uint64_t quoted = 0;   // lines given a ">" among them: the preamble then declares quoting
};

// The check pass (check_pass.cpp): the preamble file, then the sources in order, each input
// reported as it is refused, skipped or fails, and last, when there is no bundle to write, why.
// Returns whether to write one: not after a refusal (but with --skip-refused) or a failure, nor
// when every file found was left out. `output` is where the bundle goes, which is never read as
// an input. Files and lists are read into `block`.
bool check_inputs(const BundleRequest& request, const FileFacts& output, std::span<unsigned char> block,
                  CheckedInputs& checked);

// The write pass (write_pass.cpp): the checked inputs, each under its header line, the end of the
// preamble before the first member, and the end line, all flushed. Stops at the first failure,
// reported with what it left of the output. Returns whether the bundle was written whole. Quoted
// inputs are read into `block`, the others into `out`'s buffer.
bool write_bundle(const BundleRequest& request, const CheckedInputs& checked, Output& out,
                  std::span<unsigned char> block);

// "bundle: FILE:LINE: REASON", or "bundle: FILE: REASON" for `line` 0 (the file as a whole).
void report_input(std::string_view name, std::uint64_t line, std::string_view reason);

// Reports that the output failed with `error`. Returns false.
bool stop_at_output(const BundleRequest& request, int error);

// Whether a preamble's first piece begins with a UTF-8 byte order mark, which unbundle would drop
// and so see the line after it as a line of its own: the mark is left out of the bundle.
bool preamble_mark(std::span<const unsigned char> first_piece);
