// The write pass: each checked input opened again and copied, checked again on the way, so that
// what is written is what passed the check. The first failure ends the run, before the end line.
#include "create/create.h"
#include "create/passes.h"

#include "bundle/bundle.h"
#include "bundle/names.h"
#include "bundle/carry.h"
#include "create/walk.h"
#include "platform/inputs.h"
#include "platform/output.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The write pass reads into the output buffer; below this much room it is written out first.
constexpr std::size_t LEAST_READ = 16 * 1024;
constexpr char CHANGED[] = "changed after it was checked";

struct WritePass {
    const BundleRequest& request;
    Output& out;
    std::span<unsigned char> block;  // what quoted inputs are read into
    WalkedDirectory walked;          // where the last file from a walk was opened
};

// Whether a file looks as it did when it was checked, by all of its stamp but the change time. A
// rewrite that kept the size and put the modification time back is best told by what it changed,
// which the copy's own check names (a marker line, at its line); the change time, compared once
// the file is copied, catches the rest.
bool looks_unchanged(const FileFacts& now, const Input& checked)
{
    FileStamp but_change_time = now.stamp;
    but_change_time.changed = checked.stamp.changed;
    return same_stamp(but_change_time, checked.stamp);
}

// For a failure in the write pass, which ends the run: whether anything reached the output. A
// file of -o's is then never put in place: FILE stays as it was.
std::string aftermath(const WritePass& pass)
{
    if (pass.request.output_is_file)
        return "; " + pass.request.output_name + " was left as it was";
    return pass.out.started ? "; the bundle on standard output is incomplete" : "; nothing was written";
}

// Reports a failure of the write pass at `line` of a file (0: the file as a whole). Returns false.
bool stop_at_file(const WritePass& pass, std::string_view name, std::uint64_t line, std::string_view reason)
{
    report_input(name, line, std::string(reason) + aftermath(pass));
    return false;
}

bool stop_at_file(const WritePass& pass, std::string_view name, std::string_view reason)
{
    return stop_at_file(pass, name, 0, reason);
}

void put_into_output(void* context, const unsigned char* bytes, std::size_t count)
{
    (void)output_put(*static_cast<Output*>(context), {reinterpret_cast<const char*>(bytes), count});  // errors stay in `error`
}

// One piece of an input, checked again and kept in the output: through `sink` (quoted), or, with
// no sink, where it was read, in the output's buffer.
bool copy_piece(WritePass& pass, const Input& input, ContentScan& scan, std::span<const unsigned char> piece,
                const ByteSink* sink)
{
    if (!scan_content(scan, piece, sink)) {
        return stop_at_file(pass, input.name, problem_line(scan),
                            std::string(CHANGED) + ": " + describe_content_problem(scan.problem));
    }
    if (scan.bytes > input.stamp.size - input.skipped || scan.quoted > input.quoted)
        return stop_at_file(pass, input.name, CHANGED);
    if (sink && pass.out.error != 0)
        return stop_at_output(pass.request, pass.out.error);
    if (!sink)
        output_commit(pass.out, piece.size());
    return true;
}

// After an input's last piece: it must have been all that was checked, and a last line without
// a line feed gets one where --add-final-newline lets it through.
bool finish_copy(WritePass& pass, const Input& input, ContentScan& scan, const ByteSink* sink)
{
    Output& out = pass.out;
    if (scan.bytes != input.stamp.size - input.skipped || scan.quoted != input.quoted)
        return stop_at_file(pass, input.name, CHANGED);
    if (!finish_content_scan(scan, sink)) {
        // The check pass let this through only with --add-final-newline.
        if (!pass.request.add_final_newline)
            return stop_at_file(pass, input.name, CHANGED);
        if (!output_put(out, "\n"))
            return stop_at_output(pass.request, out.error);
        report_input(input.name, problem_line(scan), "the last line had no line feed; one was added");
    }
    if (out.error != 0)
        return stop_at_output(pass.request, out.error);
    return true;
}

// Copies the file open at `fd` to the output, checking it again on the way. An input with quoted
// lines, or with bytes to leave out at its start, is read into the pass's block and copied with
// its ">"s; any other is read straight into the output's buffer, and a line to quote found there
// is a change.
bool copy_input(WritePass& pass, SystemHandle fd, const Input& input, ContentScan& scan)
{
    const bool through_block = input.quoted > 0 || input.skipped > 0;
    const ByteSink sink{put_into_output, &pass.out};
    for (bool first = true;; first = false) {
        std::span<unsigned char> space = through_block ? pass.block : output_space(pass.out, LEAST_READ);
        if (space.empty())
            return stop_at_output(pass.request, pass.out.error);
        std::ptrdiff_t n = read_some(fd, space.data(), space.size());
        if (n < 0)
            return stop_at_file(pass, input.name, std::strerror(errno));
        if (n == 0)
            break;
        std::span<const unsigned char> piece = space.first(static_cast<std::size_t>(n));
        if (first && input.skipped > 0) {
            if (!preamble_mark(piece))
                return stop_at_file(pass, input.name, CHANGED);
            piece = piece.subspan(input.skipped);
        }
        if (!copy_piece(pass, input, scan, piece, through_block ? &sink : nullptr))
            return false;
    }
    return finish_copy(pass, input, scan, through_block ? &sink : nullptr);
}

bool write_open_input(WritePass& pass, SystemHandle fd, const Input& input)
{
    FileFacts facts{};
    if (int error = file_facts(fd, facts))
        return stop_at_file(pass, input.name, std::strerror(error));
    if (!looks_unchanged(facts, input))
        return stop_at_file(pass, input.name, CHANGED);
    if (input.member) {
        if (!output_put(pass.out, header_line(portable_name(stored_name(input)))))
            return stop_at_output(pass.request, pass.out.error);
    }
    ContentScan scan = start_content_scan(pass.request.carriage_returns, pass.request.marker_lines);
    if (!copy_input(pass, fd, input, scan))
        return false;
    // A change in place that kept the size shows in the change time, even with the modification
    // time put back.
    if (int error = file_facts(fd, facts))
        return stop_at_file(pass, input.name, std::strerror(error));
    if (!same_stamp(facts.stamp, input.stamp))
        return stop_at_file(pass, input.name, CHANGED);
    return true;
}

// What ends the preamble, after the preamble file's lines: the paragraph for a reader (--chat),
// which ends with the line that declares quoting, or that line alone when a line was quoted.
bool write_preamble_end(WritePass& pass, std::uint64_t quoted)
{
    std::string end;
    if (pass.request.answer_guide)
        end.append(ANSWER_GUIDE).append("\n").append(QUOTING_DECLARATION).append("\n");
    else if (quoted > 0)
        end.append(QUOTING_DECLARATION).append("\n");
    if (!end.empty() && !output_put(pass.out, end))
        return stop_at_output(pass.request, pass.out.error);
    return true;
}

int open_again(const Input& input, SystemHandle top, WalkedDirectory& walked, SystemHandle& fd)
{
    if (!input.member)
        return open_input(current_folder(), input.name.c_str(), fd);
    if (input.below > 0)
        return open_walked_file(top, input.name, input.below, walked, fd);
    return open_input(top, input.name.c_str(), fd);
}

bool write_input(WritePass& pass, const Input& input)
{
    SystemHandle fd = NO_HANDLE;
    if (int error = open_again(input, pass.request.top, pass.walked, fd)) {
        // Beneath a walked directory, a link now stands where a file (ELOOP) or a directory
        // (ENOTDIR: a folder is looked for before a link is refused) was checked.
        if ((error == ELOOP || error == ENOTDIR) && input.below > 0)
            return stop_at_file(pass, input.name, CHANGED);
        return stop_at_file(pass, input.name, std::strerror(error));
    }
    bool ok = write_open_input(pass, fd, input);
    if (int error = close_handle(fd); error != 0 && ok)
        ok = stop_at_file(pass, input.name, std::strerror(error));
    return ok;
}

// The inputs in order, the preamble file's first; what ends the preamble before the first member.
bool write_inputs(WritePass& pass, const CheckedInputs& checked)
{
    bool preamble_ended = false;
    for (const Input& input : checked.inputs) {
        if (input.member && !preamble_ended) {
            preamble_ended = true;
            if (!write_preamble_end(pass, checked.quoted))
                return false;
        }
        if (!write_input(pass, input))
            return false;
    }
    return preamble_ended || write_preamble_end(pass, checked.quoted);
}

}  // namespace

bool write_bundle(const BundleRequest& request, const CheckedInputs& checked, Output& out,
                  std::span<unsigned char> block)
{
    // Stopping at the first failure cuts the bundle short there: what is still in the buffer is
    // never written, and the missing end line tells unbundle too.
    WritePass pass{request, out, block, {}};
    bool written = write_inputs(pass, checked);
    forget_walked_directory(pass.walked);
    if (!written)
        return false;
    if (!output_put(out, END_LINE) || !output_flush(out))
        return stop_at_output(request, out.error);
    return true;
}
