// Bundling in two passes, reading each file twice rather than holding any of it.
//
// The check pass takes the operands and -T lists in the order given, walks each directory among
// them, opens every input, refuses what the format cannot carry, and keeps a stamp of each file
// (device, inode, size, modification and change times). One refusal anywhere and the run ends
// there, every refused input reported, nothing written; with --skip-refused a refused file is
// reported as skipped and left out instead. A file or list that cannot be read fails the run either way: what
// it holds is not known, so the bundle could not be said to hold what was asked for.
//
// The write pass opens each file again, the way the check pass did (a file found in a walk through
// directories opened without following links), and compares its stamp, then copies it to standard
// output while checking it again: the bytes written are bytes that passed the check, so a file that
// changes in between cannot slip a marker line or a CR into the output. A change seen in this pass
// stops the run before the end line, so unbundle too reports the bundle as cut short.
#include "create/create.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/names.h"
#include "bundle/carry.h"
#include "create/walk.h"
#include "platform/inputs.h"
#include "platform/messages.h"
#include "platform/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The write pass reads into the output buffer; below this much room it is written out first.
constexpr std::size_t LEAST_READ = 16 * 1024;
constexpr char CHANGED[] = "changed after it was checked";
constexpr std::string_view REFUSED = "refused: ";
constexpr char LINK_IN_WALK[] = "a symbolic link: links beneath a directory are not followed";

struct Input {
    std::string name;   // the member's name, and its path (the preamble's: its path)
    std::size_t below;  // for a file met in a walk, where the part beneath the directory named
                        // begins in `name`; otherwise 0
    bool member;        // false for the preamble
    FileStamp stamp;    // as the check pass found it
};

enum class Verdict {
    carried,
    refused,
    failed,
    left_out,  // excluded, or the bundle's own file met in a walk: not spoken of
};

struct CheckPass {
    const BundleRequest& request;
    std::span<unsigned char> block;  // what files and lists are read into
    FileFacts output;                // where the bundle goes, to keep it from reading itself
    std::vector<Input> inputs;       // the ones to write, in order
    std::uint64_t refused;           // files to bundle refused, not skipped
    bool failed;                     // something was refused or failed: nothing is to be written
};

struct WritePass {
    const BundleRequest& request;
    Output& out;
    WalkedDirectory walked;  // where the last file from a walk was opened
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

// "bundle: FILE:LINE: REASON", or "bundle: FILE: REASON" for `line` 0 (the file as a whole).
void report_input(std::string_view name, std::uint64_t line, std::string_view reason)
{
    std::string where = escape_name(name);
    if (line > 0)
        where.append(":").append(std::to_string(line));
    warn(where, reason);
}

// Whether a refused input is left out rather than failing the run. The preamble never is: it is
// not one of the files to bundle but text asked for in the bundle itself.
bool skipping(const CheckPass& pass, const Input& input)
{
    return pass.request.skip_refused && input.member;
}

// An input the format cannot carry, at `line` (0: the file as a whole).
Verdict refuse(const CheckPass& pass, const Input& input, std::uint64_t line, std::string_view reason)
{
    std::string text(reason);
    if (skipping(pass, input)) {
        if (reason.starts_with(REFUSED))
            reason.remove_prefix(REFUSED.size());
        text = "skipped: " + std::string(reason);
    }
    report_input(input.name, line, text);
    return Verdict::refused;
}

// An input that could not be read, or changed while it was checked.
Verdict fail(const Input& input, std::string_view reason)
{
    report_input(input.name, 0, reason);
    return Verdict::failed;
}

void record(CheckPass& pass, Input&& input, Verdict verdict)
{
    const bool refused = verdict == Verdict::refused && !skipping(pass, input);
    if (refused && input.member)
        ++pass.refused;  // the preamble is not counted: --skip-refused would not leave it out
    if (refused || verdict == Verdict::failed)
        pass.failed = true;
    if (verdict == Verdict::carried)
        pass.inputs.push_back(std::move(input));
}

// Whether --exclude or --exclude-vcs leaves out the input named `name`. A folder is held against
// the patterns that end in "/" as well, as a file would be against the others.
bool excluded(const BundleRequest& request, std::string_view name, bool is_folder)
{
    return std::any_of(request.excludes.begin(), request.excludes.end(), [&](MemberPattern pattern) {
        if (is_folder)
            pattern.folder_only = false;
        return pattern_excludes(pattern, name);
    });
}

bool same_file(const FileStamp& a, const FileStamp& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// Whether `stamp` is that of the bundle being written: standard output when it is a regular file;
// with -o, the new file or the FILE it replaces.
bool is_own_output(const CheckPass& pass, const FileStamp& stamp)
{
    const BundleRequest& request = pass.request;
    if ((pass.output.kind == FileKind::regular || request.output_is_file) && same_file(stamp, pass.output.stamp))
        return true;
    return request.replaces_a_file && same_file(stamp, request.replaced);
}

// Checks the open file that `facts` describes.
Verdict check_contents(SystemHandle fd, const FileFacts& facts, Input& input, const CheckPass& pass)
{
    // Only the preamble can be a directory here: a directory operand is walked.
    if (facts.kind == FileKind::directory)
        return refuse(pass, input, 0, std::strerror(EISDIR));
    if (facts.kind != FileKind::regular)
        return refuse(pass, input, 0, "not a regular file");
    if (is_own_output(pass, facts.stamp)) {
        // `bundle -o all.bundle .` need not be told that its own file is in the tree.
        if (pass.request.output_is_file && input.below > 0)
            return Verdict::left_out;
        return refuse(pass, input, 0,
                      pass.request.output_is_file ? "is the file the bundle is written to" : "is the standard output");
    }
    input.stamp = facts.stamp;

    ContentScan scan = start_content_scan(pass.request.carriage_returns);
    for (;;) {
        std::ptrdiff_t n = read_some(fd, pass.block.data(), pass.block.size());
        if (n < 0)
            return fail(input, std::strerror(errno));
        if (n == 0 || !scan_content(scan, pass.block.first(static_cast<std::size_t>(n))))
            break;
    }
    finish_content_scan(scan);
    bool accepted = scan.problem == ContentProblem::none ||
                    (scan.problem == ContentProblem::no_final_newline && pass.request.add_final_newline);
    if (!accepted)
        return refuse(pass, input, problem_line(scan), describe_content_problem(scan.problem));
    if (scan.bytes != facts.stamp.size) {
        // Also what a file whose size says nothing of its contents (as under /proc) looks like.
        return fail(input, "changed while it was being checked: its size is not the number of bytes read");
    }
    return Verdict::carried;
}

Verdict close_input(SystemHandle fd, const Input& input, Verdict verdict)
{
    int error = close_handle(fd);
    if (error != 0 && verdict == Verdict::carried)
        return fail(input, std::strerror(error));
    return verdict;
}

// Checks the file open at `fd`, and closes it.
Verdict check_open_file(SystemHandle fd, Input& input, const CheckPass& pass)
{
    FileFacts facts{};
    int error = file_facts(fd, facts);
    Verdict verdict = error == 0 ? check_contents(fd, facts, input, pass) : fail(input, std::strerror(error));
    return close_input(fd, input, verdict);
}

Verdict check_walked_file(const CheckPass& pass, Input& input, SystemHandle dir, const char* entry)
{
    SystemHandle fd = NO_HANDLE;
    if (int error = open_entry(dir, entry, fd)) {
        // A link that took the file's place since the directory was read.
        if (error == ELOOP)
            return refuse(pass, input, 0, LINK_IN_WALK);
        return fail(input, std::strerror(error));
    }
    return check_open_file(fd, input, pass);
}

// One thing met in the walk from a directory operand, whose name ends at `below` in each name.
// Returns whether to go into it.
bool check_walked(CheckPass& pass, const WalkEntry& entry, std::size_t below)
{
    Input input{std::string(entry.name), below, true, {}};
    Verdict verdict = Verdict::failed;
    const char* refusal = header_name_refusal(entry.name);
    if (excluded(pass.request, entry.name, entry.kind == EntryKind::directory)) {
        verdict = Verdict::left_out;  // and a folder is not walked
    } else if (entry.kind == EntryKind::unreadable) {
        verdict = fail(input, std::strerror(entry.error));
    } else if (refusal) {
        // For a directory, said once rather than for each file beneath.
        verdict = refuse(pass, input, 0, refusal);
    } else {
        switch (entry.kind) {
        case EntryKind::directory:
            return true;
        case EntryKind::regular:
            verdict = check_walked_file(pass, input, entry.dir, entry.entry);
            break;
        case EntryKind::symbolic_link:
            verdict = refuse(pass, input, 0, LINK_IN_WALK);
            break;
        case EntryKind::other:
        case EntryKind::unreadable:
            verdict = refuse(pass, input, 0, "not a regular file");
            break;
        }
    }
    record(pass, std::move(input), verdict);
    return false;
}

// Takes over `fd`, the open directory that the operand `name` names.
void check_directory(CheckPass& pass, SystemHandle fd, std::string name)
{
    // So that "src/" gives "src/a" rather than "src//a".
    while (name.size() > 1 && name.ends_with('/'))
        name.pop_back();
    const std::size_t below = name.ends_with('/') ? name.size() : name.size() + 1;
    walk_directory(fd, name, [&](const WalkEntry& entry) { return check_walked(pass, entry, below); });
}

// An operand is followed if it is a symbolic link: the user named it.
void check_operand(CheckPass& pass, std::string operand)
{
    Input input{std::move(operand), 0, true, {}};
    Verdict verdict = Verdict::failed;
    const char* refusal = header_name_refusal(input.name);
    // "src/" or "." cannot name a member, but they can name a directory, whose members are named
    // by the files beneath it: each of those names is checked in the walk.
    const bool only_a_directory = check_member_name(input.name) == NameProblem::names_directory;
    SystemHandle fd = NO_HANDLE;
    if (excluded(pass.request, input.name, false)) {
        verdict = Verdict::left_out;
    } else if (refusal && !only_a_directory) {
        verdict = refuse(pass, input, 0, refusal);
    } else if (int error = open_input(pass.request.top, input.name.c_str(), fd)) {
        verdict = fail(input, std::strerror(error));
    } else {
        FileFacts facts{};
        if (int facts_error = file_facts(fd, facts)) {
            verdict = fail(input, std::strerror(facts_error));
        } else if (facts.kind == FileKind::directory && excluded(pass.request, input.name, true)) {
            verdict = Verdict::left_out;
        } else if (facts.kind == FileKind::directory) {
            check_directory(pass, fd, std::move(input.name));
            return;
        } else {
            verdict = refusal ? refuse(pass, input, 0, refusal) : check_contents(fd, facts, input, pass);
        }
        verdict = close_input(fd, input, verdict);
    }
    record(pass, std::move(input), verdict);
}

struct ListEntries {
    std::vector<std::string> names;  // the entries, but for the empty ones
    std::uint64_t count;             // entries read, empty ones too
    int error;                       // 0, or the errno value of the failure that ended the reading
};

// Reads the entries of a -T list, each ended by a line feed (with --null: a zero byte) or by the
// end of the list. An entry longer than any path ends the reading with ENAMETOOLONG, `count`
// then counting it, rather than being held whole. The list is read whole before any file is
// checked, so it is read into the files' block.
ListEntries read_list(SystemHandle fd, const CheckPass& pass)
{
    const char separator = pass.request.null_separated ? '\0' : '\n';
    const std::span<unsigned char> block = pass.block;
    ListEntries list{{}, 0, 0};
    std::string entry;
    for (;;) {
        std::ptrdiff_t n = read_some(fd, block.data(), block.size());
        if (n < 0) {
            list.error = errno;
            return list;
        }
        if (n == 0)
            break;
        std::string_view rest(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(n));
        for (;;) {
            std::size_t end = rest.find(separator);
            entry.append(rest.substr(0, end));
            if (entry.size() > LONGEST_MEMBER_NAME) {
                ++list.count;
                list.error = ENAMETOOLONG;
                return list;
            }
            if (end == std::string_view::npos)
                break;
            ++list.count;
            if (!entry.empty())
                list.names.push_back(std::move(entry));
            entry.clear();
            rest.remove_prefix(end + 1);
        }
    }
    if (!entry.empty()) {
        ++list.count;
        list.names.push_back(std::move(entry));
    }
    return list;
}

// The list is read from the current directory, not from -C's: it is the user's, like an option.
void check_list(CheckPass& pass, const char* path)
{
    const bool standard_input = std::string_view(path) == "-";
    const std::string shown = standard_input ? "standard input" : escape_name(path);
    SystemHandle fd = standard_stream(StandardStream::input);
    if (int error = standard_input ? 0 : open_to_read(path, fd)) {
        warn(shown, std::strerror(error));
        pass.failed = true;
        return;
    }
    ListEntries list = read_list(fd, pass);
    if (int error = standard_input ? 0 : close_handle(fd); error != 0 && list.error == 0)
        list.error = error;
    if (list.error != 0) {
        // The names read so far go unchecked: nothing is to be written anyway.
        std::string where = list.error == ENAMETOOLONG ? shown + ":" + std::to_string(list.count) : shown;
        warn(where, std::strerror(list.error));
        pass.failed = true;
        return;
    }
    for (std::string& name : list.names)
        check_operand(pass, std::move(name));
}

void check_preamble(CheckPass& pass, const char* path)
{
    Input input{path, 0, false, {}};
    SystemHandle fd = NO_HANDLE;
    int error = open_input(current_folder(), path, fd);
    Verdict verdict = error != 0 ? fail(input, std::strerror(error)) : check_open_file(fd, input, pass);
    record(pass, std::move(input), verdict);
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

// Reports that the output failed with `error`. Returns false.
bool stop_at_output(const BundleRequest& request, int error)
{
    warn(request.output_name, std::strerror(error));
    return false;
}

bool write_open_input(WritePass& pass, SystemHandle fd, const Input& input)
{
    Output& out = pass.out;
    FileFacts facts{};
    if (int error = file_facts(fd, facts))
        return stop_at_file(pass, input.name, std::strerror(error));
    if (!looks_unchanged(facts, input))
        return stop_at_file(pass, input.name, CHANGED);
    if (input.member) {
        if (!output_put(out, header_line(portable_name(input.name))))
            return stop_at_output(pass.request, out.error);
    }

    const std::uint64_t size = input.stamp.size;
    ContentScan scan = start_content_scan(pass.request.carriage_returns);
    for (;;) {
        std::span<unsigned char> space = output_space(out, LEAST_READ);
        if (space.empty())
            return stop_at_output(pass.request, out.error);
        std::ptrdiff_t n = read_some(fd, space.data(), space.size());
        if (n < 0)
            return stop_at_file(pass, input.name, std::strerror(errno));
        if (n == 0)
            break;
        auto count = static_cast<std::size_t>(n);
        if (!scan_content(scan, space.first(count))) {
            return stop_at_file(pass, input.name, problem_line(scan),
                                std::string(CHANGED) + ": " + describe_content_problem(scan.problem));
        }
        if (scan.bytes > size)
            return stop_at_file(pass, input.name, CHANGED);
        output_commit(out, count);
    }
    if (scan.bytes != size)
        return stop_at_file(pass, input.name, CHANGED);
    if (!finish_content_scan(scan)) {
        // The check pass let this through only with --add-final-newline.
        if (!pass.request.add_final_newline)
            return stop_at_file(pass, input.name, CHANGED);
        if (!output_put(out, "\n"))
            return stop_at_output(pass.request, out.error);
        report_input(input.name, problem_line(scan), "the last line had no line feed; one was added");
    }
    // A change in place that kept the size shows in the change time, even with the modification
    // time put back.
    if (int error = file_facts(fd, facts))
        return stop_at_file(pass, input.name, std::strerror(error));
    if (!same_stamp(facts.stamp, input.stamp))
        return stop_at_file(pass, input.name, CHANGED);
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

}  // namespace

int create_bundle(const BundleRequest& request, Output& out, std::span<unsigned char> block)
{
    CheckPass pass{request, block, {}, {}, 0, false};
    // Needed to keep the bundle from reading itself; and no point reading files for nowhere.
    if (int error = file_facts(out.handle, pass.output)) {
        stop_at_output(request, error);
        return 1;
    }

    if (request.preamble)
        check_preamble(pass, request.preamble);
    for (const Source& source : request.sources) {
        if (source.is_list)
            check_list(pass, source.path);
        else
            check_operand(pass, source.path);
    }
    if (pass.refused > 0) {
        // Said last, where it is seen after however many lines came before.
        complain(std::to_string(pass.refused) + (pass.refused == 1 ? " file was" : " files were") +
                 " refused, so nothing was written; --skip-refused leaves out what is refused and bundles the rest");
    }
    if (pass.failed)
        return 1;

    // The write pass stops at the first failure: the bundle is cut short there, and what is still
    // in the buffer is never written.
    WritePass writing{request, out, {}};
    bool written = std::all_of(pass.inputs.begin(), pass.inputs.end(),
                               [&](const Input& input) { return write_input(writing, input); });
    forget_walked_directory(writing.walked);
    if (!written)
        return 1;
    if (!output_put(out, END_LINE) || !output_flush(out)) {
        stop_at_output(request, out.error);
        return 1;
    }
    return 0;
}
