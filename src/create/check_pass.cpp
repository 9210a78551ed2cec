// The check pass: every input opened and read once, nothing written. What it keeps of each file
// to carry (create/passes.h) is what the write pass holds the file to; what it refuses or fails
// to read it reports as it goes, so that one run names every input to mend.
#include "create/create.h"
#include "create/passes.h"

#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/names.h"
#include "bundle/carry.h"
#include "create/ignores.h"
#include "create/lists.h"
#include "create/walk.h"
#include "platform/inputs.h"
#include "platform/member_files.h"
#include "platform/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view REFUSED = "refused: ";
constexpr char LINK_IN_WALK[] = "a symbolic link: links beneath a directory are not followed";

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
    CheckedInputs& checked;          // the inputs to write, for the write pass
    std::uint64_t refused;           // files to bundle refused, not skipped
    bool failed;                     // something was refused or failed: nothing is to be written
    std::uint64_t left_out;          // files skipped or excluded, or the bundle's own file
    bool refused_cr;                 // a file was refused for a CR that --crlf would take
    std::vector<std::string> prefixes_said;  // the beginnings dropped from names, said once each
};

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
    if (verdict == Verdict::left_out || (verdict == Verdict::refused && !refused))
        ++pass.left_out;
    pass.refused_cr = pass.refused_cr || (verdict == Verdict::refused && input.refused_cr);
    if (verdict == Verdict::carried) {
        pass.checked.quoted += input.quoted;
        pass.checked.inputs.push_back(std::move(input));
    }
}

// Whether --exclude or --exclude-vcs leaves out the input named `name`. A folder is held against
// the patterns that end in "/" as well, as a file would be against the others.
bool excluded(const BundleRequest& request, std::string_view name, bool is_folder)
{
    return std::any_of(request.excludes.begin(), request.excludes.end(), [&](MemberPattern pattern) {
        if (is_folder)
            pattern.folder_only = false;
        return pattern_matches(pattern, name);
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

// The bundle's own file, met as an input: refused when named, left out when met in a walk (said
// when it is a hard link of -o's FILE under another name).
Verdict leave_out_own_output(const CheckPass& pass, const Input& input, const FileFacts& facts)
{
    const BundleRequest& request = pass.request;
    if (!request.output_is_file || input.below == 0)
        return refuse(pass, input, 0, request.output_is_file ? "is the file the bundle is written to" : "is the standard output");
    // `bundle -o all.bundle .` need not be told that its own file is in the tree; a hard link of it
    // under another name is a file the user may not know to be the same.
    const std::string_view entry = std::string_view(input.name).substr(input.name.find_last_of('/') + 1);
    if (request.replaces_a_file && same_file(facts.stamp, request.replaced) && entry != request.output_entry)
        report_input(input.name, 0, "left out: it is " + request.output_name + " (a hard link of it), which the bundle replaces");
    return Verdict::left_out;
}

// Reads the open file through `scan`, and through `declaration` too if given, leaving a
// preamble's byte order mark out (input.skipped). Returns 0 or the errno value of a failed read.
int scan_file(SystemHandle fd, Input& input, const CheckPass& pass, ContentScan& scan, LineSearch* declaration)
{
    for (bool first = true;; first = false) {
        std::ptrdiff_t n = read_some(fd, pass.block.data(), pass.block.size());
        if (n < 0)
            return errno;
        std::span<const unsigned char> piece = pass.block.first(static_cast<std::size_t>(n));
        if (first && !input.member && preamble_mark(piece)) {
            input.skipped = UTF8_BOM.size();
            piece = piece.subspan(UTF8_BOM.size());
        }
        if (declaration)
            search_lines(*declaration, piece);
        if (n == 0 || !scan_content(scan, piece))
            break;
    }
    finish_content_scan(scan);
    return 0;
}

// Checks the open file that `facts` describes.
Verdict check_contents(SystemHandle fd, const FileFacts& facts, Input& input, const CheckPass& pass)
{
    // Only the preamble can be a directory here: a directory operand is walked.
    if (facts.kind == FileKind::directory)
        return refuse(pass, input, 0, std::strerror(EISDIR));
    if (facts.kind != FileKind::regular)
        return refuse(pass, input, 0, "not a regular file");
    if (is_own_output(pass, facts.stamp))
        return leave_out_own_output(pass, input, facts);
    input.stamp = facts.stamp;

    ContentScan scan = start_content_scan(pass.request.carriage_returns, pass.request.marker_lines);
    // Under --no-quote, a preamble that declared quoting would have unbundle take a ">" off lines
    // that are carried as they stand.
    const bool declaration_refused = !input.member && pass.request.marker_lines == MarkerLines::refused;
    LineSearch declaration = start_line_search(QUOTING_DECLARATION);
    if (int error = scan_file(fd, input, pass, scan, declaration_refused ? &declaration : nullptr))
        return fail(input, std::strerror(error));
    bool accepted = scan.problem == ContentProblem::none ||
                    (scan.problem == ContentProblem::no_final_newline && pass.request.add_final_newline);
    if (!accepted) {
        input.refused_cr = scan.problem == ContentProblem::carriage_return;
        return refuse(pass, input, problem_line(scan), describe_content_problem(scan.problem));
    }
    if (declaration_refused && finish_line_search(declaration))
        return refuse(pass, input, 0, "refused: holds the line that declares quoting, which --no-quote leaves out");
    input.quoted = scan.quoted;
    if (scan.bytes + input.skipped != facts.stamp.size) {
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

// Whether --exclude-vcs-ignores leaves out an entry met in a walk: rules ignore a link as a file,
// even one to a folder.
bool ignored_in_walk(const WalkIgnores* ignores, const WalkEntry& entry)
{
    return ignores && walk_ignores(*ignores, entry.name, entry.kind == EntryKind::directory);
}

// One thing met in the walk from a directory operand, whose name ends at `below` in each name.
// Returns whether to go into it.
bool check_walked(CheckPass& pass, const WalkEntry& entry, std::size_t below, const WalkIgnores* ignores)
{
    Input input{std::string(entry.name), below, true, {}};
    input.stored_from = dropped_prefix(input.name);  // said for the directory named
    Verdict verdict = Verdict::failed;
    const char* refusal = header_name_refusal(stored_name(input));
    if (excluded(pass.request, stored_name(input), entry.kind == EntryKind::directory) ||
        ignored_in_walk(ignores, entry)) {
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
    // So that "src/" gives "src/a" rather than "src//a", and on Windows "src\\" (as a shell's
    // completion leaves it) "src\\a" rather than "src\\/a", which the bundle would carry as "src//a".
    const std::string_view separators = name_separators(SYSTEM_NAME_RULES);
    while (name.size() > 1 && separators.find(name.back()) != std::string_view::npos)
        name.pop_back();
    const std::size_t below = separators.find(name.back()) != std::string_view::npos ? name.size() : name.size() + 1;
    if (!pass.request.exclude_vcs_ignores) {
        walk_directory(fd, name, [&](const WalkEntry& entry) { return check_walked(pass, entry, below, nullptr); });
        return;
    }
    WalkIgnores ignores;
    start_walk_ignores(ignores, pass.request.top, name, below);
    const FolderVisitor folders{
        [&](SystemHandle dir, std::string_view folder) { enter_ignore_folder(ignores, dir, folder); },
        [&] { leave_ignore_folder(ignores); }};
    walk_directory(
        fd, name, [&](const WalkEntry& entry) { return check_walked(pass, entry, below, &ignores); }, &folders);
}

// Says, once for each, what beginnings were dropped from member names.
void say_dropped_prefix(CheckPass& pass, const Input& input)
{
    if (input.stored_from == 0)
        return;
    std::string prefix = input.name.substr(0, input.stored_from);
    if (std::find(pass.prefixes_said.begin(), pass.prefixes_said.end(), prefix) != pass.prefixes_said.end())
        return;
    complain("member names are stored without their leading \"" + escape_name(prefix) + "\"");
    pass.prefixes_said.push_back(std::move(prefix));
}

// Whether `operand`, given on the command line where the system's entry expands wildcards, is a
// wildcard that matched nothing: the entry leaves such a word as it stands, as a shell does, and
// its last component still holds a "*" or "?", which no Windows file name can.
bool unmatched_wildcard(const BundleRequest& request, std::string_view operand, bool on_command_line)
{
    std::string_view last = operand.substr(final_component_start(operand));
    return on_command_line && request.wildcards_expanded && last.find_first_of("*?") != std::string_view::npos;
}

// An operand is followed if it is a symbolic link: the user named it.
void check_operand(CheckPass& pass, std::string operand, bool on_command_line)
{
    Input input{std::move(operand), 0, true, {}};
    input.stored_from = dropped_prefix(input.name);
    say_dropped_prefix(pass, input);
    const std::string_view stored = stored_name(input);
    Verdict verdict = Verdict::failed;
    const char* refusal = header_name_refusal(stored);
    // "src/", "." or "/" cannot name a member, but they can name a directory, whose members are
    // named by the files beneath it: each of those names is checked in the walk.
    const bool only_a_directory = check_member_name(stored) == NameProblem::names_directory ||
                                  (stored.empty() && input.stored_from > 0);
    SystemHandle fd = NO_HANDLE;
    if (excluded(pass.request, stored, false)) {
        verdict = Verdict::left_out;
    } else if (unmatched_wildcard(pass.request, input.name, on_command_line)) {
        // Not a name to refuse (--skip-refused would leave it out without failing): no file was named.
        verdict = fail(input, "no file matches this wildcard");
    } else if (refusal && !only_a_directory) {
        verdict = refuse(pass, input, 0, refusal);
    } else if (int other = check_other_names(pass.request.top, input.name.c_str(), input.stored_from)) {
        // The member would be named for a file that stands under another name.
        verdict = refuse(pass, input, 0, describe_member_error(other));
    } else if (int error = open_input(pass.request.top, input.name.c_str(), fd)) {
        verdict = fail(input, std::strerror(error));
    } else {
        FileFacts facts{};
        if (int facts_error = file_facts(fd, facts)) {
            verdict = fail(input, std::strerror(facts_error));
        } else if (facts.kind == FileKind::directory && excluded(pass.request, stored, true)) {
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

// The list is read from the current directory, not from -C's: it is the user's, like an option.
void check_list(CheckPass& pass, const char* path)
{
    const bool standard_input = std::string_view(path) == "-";
    const std::string shown = standard_input ? "standard input" : show_path(path);
    SystemHandle fd = standard_stream(StandardStream::input);
    if (int error = standard_input ? 0 : open_to_read(path, fd)) {
        warn(shown, std::strerror(error));
        pass.failed = true;
        return;
    }
    ListEntries list = read_list(fd, pass.block, pass.request.null_separated ? '\0' : '\n');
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
        check_operand(pass, std::move(name), false);
}

void check_preamble(CheckPass& pass, const char* path)
{
    Input input{path, 0, false, {}};
    SystemHandle fd = NO_HANDLE;
    int error = open_input(current_folder(), path, fd);
    Verdict verdict = error != 0 ? fail(input, std::strerror(error)) : check_open_file(fd, input, pass);
    record(pass, std::move(input), verdict);
}

// After the check pass: whether there is a bundle to write. If not, says why, last, where it is
// seen after however many lines came before.
bool check_pass_allows_writing(const CheckPass& pass)
{
    const BundleRequest& request = pass.request;
    const std::string crlf_hint = pass.refused_cr ? "--crlf takes CR LF line ends as line ends" : "";
    if (pass.refused > 0) {
        complain(std::to_string(pass.refused) + (pass.refused == 1 ? " file was" : " files were") +
                 " refused, so nothing was written; " + (crlf_hint.empty() ? "" : crlf_hint + ", ") +
                 "--skip-refused leaves out what is refused and bundles the rest");
    }
    if (pass.failed)
        return false;
    const std::vector<Input>& inputs = pass.checked.inputs;
    const bool any_member = std::any_of(inputs.begin(), inputs.end(), [](const Input& input) { return input.member; });
    if (any_member || pass.left_out == 0)
        return true;  // an empty folder or list makes a bundle without members, as asked
    std::string message = "nothing was bundled: every file was left out";
    if (request.output_is_file)
        message += "; " + request.output_name + " was left as it was";
    if (!crlf_hint.empty())
        message += "; " + crlf_hint;
    complain(message);
    return false;
}

}  // namespace

bool check_inputs(const BundleRequest& request, const FileFacts& output, std::span<unsigned char> block,
                  CheckedInputs& checked)
{
    CheckPass pass{request, block, output, checked, 0, false, 0, false, {}};
    if (request.preamble)
        check_preamble(pass, request.preamble);
    for (const Source& source : request.sources) {
        if (source.is_list)
            check_list(pass, source.path);
        else
            check_operand(pass, source.path, true);
    }
    return check_pass_allows_writing(pass);
}
