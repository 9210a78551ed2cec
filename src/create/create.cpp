// Bundling in two passes, reading each file twice rather than holding any of it.
//
// The check pass takes the operands and -T lists in the order given, walks each directory among
// them, opens every input, refuses what the format cannot carry, and keeps a stamp of each file
// (device, inode, size, modification and change times). One refusal anywhere and the run ends
// there, every refused input reported, nothing written; with --skip-refused a refused file is
// reported as skipped and left out instead. A file or list that cannot be read fails the run
// either way: what it holds is not known, so the bundle could not be said to hold what was asked
// for.
//
// The write pass opens each file again, the way the check pass did (a file found in a walk through
// directories opened without following links), and compares its stamp, then copies it to standard
// output while checking it again: the bytes written are bytes that passed the check, so a file that
// changes in between cannot slip a marker line or a CR into the output. A change seen in this pass
// stops the run before the end line, so unbundle too reports the bundle as cut short.
//
// check_pass.cpp and write_pass.cpp hold the passes; create/passes.h, what the first hands the
// second. This file runs them, and gives the messages both passes share.
#include "create/create.h"
#include "create/passes.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "platform/inputs.h"
#include "platform/messages.h"
#include "platform/output.h"

#include <cstring>
#include <string>

void report_input(std::string_view name, std::uint64_t line, std::string_view reason)
{
    std::string where = show_path(name);
    if (line > 0)
        where.append(":").append(std::to_string(line));
    warn(where, reason);
}

bool stop_at_output(const BundleRequest& request, int error)
{
    warn(request.output_name, std::strerror(error));
    return false;
}

bool preamble_mark(std::span<const unsigned char> first_piece)
{
    return std::string_view(reinterpret_cast<const char*>(first_piece.data()), first_piece.size()).starts_with(UTF8_BOM);
}

int create_bundle(const BundleRequest& request, Output& out, std::span<unsigned char> block)
{
    // Needed to keep the bundle from reading itself; and no point reading files for nowhere.
    FileFacts output{};
    if (int error = file_facts(out.handle, output)) {
        stop_at_output(request, error);
        return 1;
    }
    CheckedInputs checked;
    if (!check_inputs(request, output, block, checked))
        return 1;
    return write_bundle(request, checked, out, block) ? 0 : 1;
}
