// The command line of bundle.
//
// Without -o, bundle opens no file for writing, so unlike unbundle it need not claim closed
// standard descriptors: a closed standard output shows as an error before any file is read. With
// -o it writes its bundle as unbundle writes a member file (member_files.h), and starts as
// unbundle does.
#include "bundle/bundle.h"
#include "bundle/display.h"
#include "bundle/names.h"
#include "bundle/patterns.h"
#include "create/create.h"
#include "platform/command_line.h"
#include "platform/inputs.h"
#include "platform/member_files.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/version.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

const char* const PROGRAM_NAME = "bundle";
// "bundle src/*.txt" names files, wherever the shell leaves the pattern to the program.
const bool COMMAND_EXPANDS_WILDCARDS = true;

namespace {

constexpr std::string_view USAGE =
    "usage: bundle [-0] [-C DIR] [-o FILE] [-T LIST] [--add-final-newline] [--chat]\n"
    "              [--crlf | --no-crlf] [--exclude=PATTERN]... [--exclude-vcs]\n"
    "              [--exclude-vcs-ignores] [--no-quote] [--preamble FILE] [--skip-refused]\n"
    "              [--] FILE...\n"
    "       bundle -h | --help | --version";

constexpr std::string_view HELP_HEAD =
    "\n"
    "Writes to standard output a bundle of the FILEs, in the order given, that\n"
    "unbundle turns back into the same files byte for byte: each file is a header\n"
    "line \"###\" followed by its name as given, then its lines; a line \"###EOF\"\n"
    "ends the bundle. A directory stands for every regular file beneath it, named\n"
    "DIR/sub/name, in byte order of the names; links beneath it are not followed.\n"
    "A leading \"/\" or leading \"..\" components are left out of names, and said.\n"
    "\n"
    "A line of a file that begins with \"###\", or with \">\"s and then \"###\", is\n"
    "written with one more \">\" in front, and a line before the first header says\n"
    "so; unbundle takes the \">\" off again.\n"
    "\n"
    "Every file is checked before anything is written. A name that unbundle would\n"
    "refuse, anything but a regular file, and a file that the format cannot carry\n"
    "(a zero byte, as in a binary file, a CR or Ctrl-Z byte, a last line without a\n"
    "line feed) are reported as FILE:LINE: REASON, and then nothing at all is\n"
    "written; so is a run that leaves every file out. With --crlf, the default on\n"
    "Windows, CR LF line ends are taken as line ends.\n"
    "\n"
    "  -o, --output=FILE      write the bundle to FILE (taken from here, not from\n"
    "                         -C's DIR; \"-\": standard output): the bundle is\n"
    "                         written beside FILE and replaces it only once whole,\n"
    "                         so a refused or failed run leaves FILE as it was; FILE\n"
    "                         itself is left out of the folders bundled:\n"
    "                           bundle -o project.bundle .\n"
    "  -T, --files-from=LIST  bundle the files named in LIST, one a line, where -T\n"
    "                         stands among the FILEs (\"-\": standard input):\n"
    "                           bundle -T names.txt > project.bundle\n"
    "  -0, --null             LIST entries end with a zero byte, not a line feed:\n"
    "                           git ls-files -z | bundle -0 -T - > repo.bundle\n"
    "  -C, --directory=DIR    take FILEs and LIST entries from DIR, names as given\n"
    "                         (LIST itself and the preamble are taken from here):\n"
    "                           bundle -C ~/project . > project.bundle\n"
    "  --exclude=PATTERN      leave out what PATTERN excludes, FILEs, LIST entries\n"
    "                         and what is met beneath a folder alike (a folder left\n"
    "                         out is not walked); may be repeated:\n"
    "                           bundle --exclude='*.o' -o src.bundle src\n"
    "  --exclude-vcs          leave out version control folders and files: .git,\n"
    "                         .hg, .svn, CVS, .bzr, _darcs and the like:\n"
    "                           bundle --exclude-vcs . > project.bundle\n"
    "  --exclude-vcs-ignores  leave out from each walk what git would ignore: the\n"
    "                         rules of .gitignore files, from the folders the name\n"
    "                         walked passes through down, and .git/info/exclude;\n"
    "                         FILEs and LIST entries named are taken all the same:\n"
    "                           bundle --exclude-vcs --exclude-vcs-ignores -o r.bundle .\n"
    "  --skip-refused         leave out each file that would be refused, say so,\n"
    "                         and bundle the rest:\n"
    "                           bundle --skip-refused docs > docs.bundle\n"
    "  --add-final-newline    give a last line without a line feed one, and say so:\n"
    "                           bundle --add-final-newline notes.txt > notes.bundle\n"
    "  --crlf                 take a CR just before an LF as part of the line end\n"
    "                         (the default on Windows): such a file comes back with\n"
    "                         the line ends unbundle writes, CR LF on Windows and LF\n"
    "                         elsewhere (unbundle --eol chooses), not byte for byte:\n"
    "                           bundle --crlf notes.txt > notes.bundle\n"
    "  --no-crlf              refuse every CR, so that each file comes back byte for\n"
    "                         byte where unbundle writes LF (the default elsewhere)\n"
    "  --preamble FILE        put the lines of FILE before the first header line:\n"
    "                           bundle --preamble README.txt src > src.bundle\n"
    "  --chat                 end the preamble with a paragraph that tells a reader\n"
    "                         (a person or a chat model) how the format works and\n"
    "                         how to answer in it, so that unbundle takes the answer:\n"
    "                           bundle --chat --preamble task.md src > prompt.txt\n"
    "  --no-quote             refuse a file with a line that begins with \"###\"\n"
    "                         rather than quote it, and carry \">###\" lines as they\n"
    "                         stand, for readers that know nothing of quoting\n"
    "  --                     the rest are FILEs, even if they begin with \"-\":\n"
    "                           bundle -- -notes.txt > notes.bundle\n"
    "  -h, --help             print this help:  bundle --help\n"
    "  --version              print the version:  bundle --version\n"
    "\n"
    "To bundle a list of files, give the list on standard input:\n"
    "    find src -type f -print0 | bundle --null -T - > src.bundle\n"
    "not through xargs: xargs may split a long list into several runs of bundle,\n"
    "each writing a whole bundle with its own end line; unbundle stops at the first\n"
    "end line, and the files of the later runs are silently lost. (Write the bundle\n"
    "outside the files listed: the file on standard output is refused.)\n"
    "\n"
    "PATTERNs are held against each name as it would stand in the bundle.\n";

constexpr std::string_view HELP_TAIL =
    "\n"
    "The executable bit and other permissions are not carried: unbundle gives a new\n"
    "file 0666 less the umask.\n"
    "\n"
    "Exit status: 0 on success; 1 when a file was refused or failed, or a LIST\n"
    "could not be read; 2 for a usage error. To see what a bundle holds, use\n"
    "unbundle -t (names) or unbundle -tv (lines, bytes and names).\n";

// The help, with the pattern rules quoted from where they are kept.
std::string help_text()
{
    return std::string(USAGE) + "\n" + std::string(HELP_HEAD) + std::string(PATTERN_RULES) + std::string(HELP_TAIL);
}

// Codes of the options that have no short form.
enum : int {
    ADD_FINAL_NEWLINE = 256,
    CHAT,
    CRLF,
    EXCLUDE,
    EXCLUDE_VCS,
    EXCLUDE_VCS_IGNORES,
    LIST,
    NO_CRLF,
    NO_QUOTE,
    PREAMBLE,
    SKIP_REFUSED,
    VERSION
};

// What --exclude-vcs leaves out, at any depth: the folders (and, for .git in a worktree or a
// submodule, the file) where version control keeps its own records. The files a project keeps
// under version control for itself (.gitignore, .gitattributes) are part of the project, and stay.
constexpr const char* VCS_NAMES[] = {".bzr", ".git", ".hg", ".jj", ".pijul", ".svn", "_darcs", "_FOSSIL_",
                                     ".fslckout", "CVS", "RCS", "SCCS"};

constexpr KnownOption OPTIONS[] = {
    {"add-final-newline", 0, false, ADD_FINAL_NEWLINE},
    {"chat", 0, false, CHAT},
    {"crlf", 0, false, CRLF},
    {"directory", 'C', true, 'C'},
    {"exclude", 0, true, EXCLUDE},
    {"exclude-vcs", 0, false, EXCLUDE_VCS},
    {"exclude-vcs-ignores", 0, false, EXCLUDE_VCS_IGNORES},
    {"files-from", 'T', true, 'T'},
    {"help", 'h', false, 'h'},
    {"list", 0, false, LIST},
    {"no-crlf", 0, false, NO_CRLF},
    {"no-quote", 0, false, NO_QUOTE},
    {"null", '0', false, '0'},
    {"output", 'o', true, 'o'},
    {"preamble", 0, true, PREAMBLE},
    {"skip-refused", 0, false, SKIP_REFUSED},
    {"version", 0, false, VERSION},
};

constexpr CommandLine COMMAND_LINE{OPTIONS};

struct Options {
    BundleRequest bundle;
    const char* directory;  // -C DIR, or nullptr
    const char* output;     // -o FILE, or nullptr
};

// Returns the exit status of a usage error unless `operand` can be a FILE.
std::optional<int> add_operand(Options& options, const char* operand)
{
    // Standard input cannot be bundled (it has no name and cannot be read twice); whoever writes
    // "-" most likely has a list of names there.
    if (std::string_view(operand) == "-")
        return usage_error("'-' is not a FILE; for a list of FILEs on standard input, use -T -");
    options.bundle.sources.push_back(Source{operand, false});
    return std::nullopt;
}

// Takes one option or operand into `options`, operands and -T lists in the order given. Returns
// nothing to read on, else the exit status: --help and --version answer at once, wherever they
// stand.
std::optional<int> take_argument(Options& options, const Argument& argument)
{
    if (argument.kind == ArgumentKind::operand)
        return add_operand(options, argument.value);
    const char* value = argument.value;
    switch (argument.code) {
    case 'T':
        options.bundle.sources.push_back(Source{value, true});
        break;
    case '0':
        options.bundle.null_separated = true;
        break;
    case 'C':
        if (options.directory)
            return usage_error("-C given twice");
        options.directory = value;
        break;
    case PREAMBLE:
        if (options.bundle.preamble)
            return usage_error("--preamble given twice");
        options.bundle.preamble = value;
        break;
    case 'o':
        if (options.output)
            return usage_error("-o given twice");
        options.output = value;
        break;
    case EXCLUDE:
        if (const char* problem = pattern_problem(value))
            return usage_error("--exclude pattern '" + show_path(value) + "': " + problem);
        options.bundle.excludes.push_back(read_member_pattern(value));
        break;
    case EXCLUDE_VCS:
        for (const char* name : VCS_NAMES)
            options.bundle.excludes.push_back(read_member_pattern(name));
        break;
    case EXCLUDE_VCS_IGNORES:
        options.bundle.exclude_vcs_ignores = true;
        break;
    case ADD_FINAL_NEWLINE:
        options.bundle.add_final_newline = true;
        break;
    case SKIP_REFUSED:
        options.bundle.skip_refused = true;
        break;
    case CRLF:
        options.bundle.carriage_returns = CarriageReturns::line_ends;
        break;
    case NO_CRLF:
        options.bundle.carriage_returns = CarriageReturns::refused;
        break;
    case NO_QUOTE:
        options.bundle.marker_lines = MarkerLines::refused;
        break;
    case CHAT:
        options.bundle.answer_guide = true;
        break;
    case LIST:
        // Listing moved to unbundle, which lists with its own reading of the bundle.
        return usage_error("--list is now unbundle -t (unbundle -tv for lines and bytes too)");
    case 'h':
        return print_text(help_text());
    case VERSION:
        return print_text("bundle " UNBUNDLE_VERSION "\n");
    }
    return std::nullopt;
}

// -o's FILE: the bundle is a member file of FILE's folder, to replace FILE once it is whole; or,
// when FILE is a device or a pipe, a stream written in place.
struct OutputFile {
    std::string shown;  // FILE as messages show it
    MemberRoot* root;
    MemberTarget* target;
    SystemHandle stream;  // FILE opened as a stream, or NO_HANDLE
};

// For -o FILE where FILE is a device or a pipe (/dev/null, a FIFO, on Windows NUL or CON): it is
// written to as standard output would be. Replacing it by a file would turn "bundle -o /dev/null"
// run by root into the end of the null device, and "-o NUL" into a file named NUL.
std::optional<int> open_output_stream(const char* path, OutputFile& file, BundleRequest& request)
{
    if (int error = open_to_write(path, file.stream))
        return usage_error("-o " + file.shown + ": " + std::strerror(error));
    request.output_name = file.shown;
    return std::nullopt;
}

// Starts the new file for -o FILE, and notes in `request` what is to be left out of the bundle.
// Returns nothing, or the exit status of the failure, reported.
std::optional<int> start_output_file(const char* path, OutputFile& file, BundleRequest& request)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.find_last_of(name_separators(SYSTEM_NAME_RULES));
    const std::string folder(whole.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    const std::string_view name = whole.substr(slash == std::string_view::npos ? 0 : slash + 1);
    file.shown = show_path(whole);
    if (name.empty() || name == "." || name == "..")
        return usage_error("-o " + file.shown + ": names a folder, not a file");
    if (check_member_name(name) == NameProblem::device_name)
        return open_output_stream(path, file, request);
    // What stands at FILE now, so that a walk meeting it leaves it out.
    SystemHandle old = NO_HANDLE;
    if (open_input(current_folder(), path, old) == 0) {
        FileFacts facts{};
        int error = file_facts(old, facts);
        (void)close_handle(old);  // read-only: nothing to lose
        if (error == 0 && facts.kind == FileKind::directory)
            return usage_error("-o " + file.shown + ": " + std::strerror(EISDIR));
        if (error == 0 && facts.kind == FileKind::other)
            return open_output_stream(path, file, request);
        request.replaces_a_file = error == 0;
        request.replaced = facts.stamp;
    }
    if (int error = open_member_root(folder.empty() ? nullptr : folder.c_str(), file.root))
        return usage_error("-o " + file.shown + ": cannot write in its folder: " + std::strerror(error));
    int error = new_member_target(*file.root, file.target);
    if (error == 0)
        error = open_member_folder(*file.root, *file.target, "");
    if (error == 0)
        error = create_member_file(*file.root, *file.target, name);
    if (error != 0) {
        warn(file.shown, describe_member_error(error));
        return 1;
    }
    request.output_is_file = true;
    request.output_name = file.shown;
    request.output_entry = name;
    return std::nullopt;
}

// Puts the bundle at FILE if it was written whole (`status` 0), else removes it. Returns the
// exit status.
int finish_output_file(OutputFile& file, int status)
{
    if (file.stream != NO_HANDLE) {
        if (int error = close_handle(file.stream); error != 0 && status == 0) {
            warn(file.shown, std::strerror(error));
            status = 1;
        }
        return status;
    }
    if (status == 0) {
        // CASE_MET: FILE replaced one whose name differs in case alone, as asked.
        int error = place_member_file(*file.root, *file.target, Placement::replace);
        if (error != 0 && error != CASE_MET) {
            warn(file.shown, describe_member_error(error));
            status = 1;
        }
    } else {
        discard_member_file(*file.root, *file.target);
    }
    delete_member_target(file.target);
    close_member_root(file.root);
    return status;
}

}  // namespace

int command_main(int argc, char** argv)
{
    Options options{};
    options.bundle.top = current_folder();
    // Where text files end their lines in CR LF, such files are the usual ones.
    options.bundle.carriage_returns =
        SYSTEM_LINE_END == LineEnd::crlf ? CarriageReturns::line_ends : CarriageReturns::refused;
    options.bundle.output_name = "standard output";
    options.bundle.marker_lines = MarkerLines::quoted;
    // The system's entry expands wildcards only where no file name can hold one (Windows).
    options.bundle.wildcards_expanded = COMMAND_EXPANDS_WILDCARDS && SYSTEM_NAME_RULES == NameRules::windows;
    if (std::optional<int> status = read_command_line(
            COMMAND_LINE, argc, argv, [&](const Argument& argument) { return take_argument(options, argument); }))
        return *status;
    if (options.bundle.sources.empty())
        return usage_error("no FILE to bundle (for a list of FILEs on standard input, use -T -)");
    if (options.bundle.answer_guide && options.bundle.marker_lines == MarkerLines::refused)
        return usage_error("--chat tells the reader to quote, which --no-quote turns off");
    if (options.output && std::string_view(options.output) == "-")
        options.output = nullptr;  // "-" is standard output, as for every other stream named so
    // Before any file is opened, so that none takes the place of a closed standard stream.
    if (int error = options.output ? set_up_process_for_files() : set_up_process_for_streams()) {
        warn("cannot set up the process", std::strerror(error));
        return 1;
    }
    if (options.directory) {
        if (int error = open_folder(current_folder(), options.directory, options.bundle.top))
            return usage_error("-C " + show_path(options.directory) + ": " + std::strerror(error));
    }
    OutputFile file{};
    file.stream = NO_HANDLE;
    if (options.output) {
        if (std::optional<int> status = start_output_file(options.output, file, options.bundle))
            return *status;
    }

    // Large buffers, on the heap and left unfilled: a page costs memory only once it is used.
    std::unique_ptr<Output> out(new Output);
    SystemHandle destination = standard_stream(StandardStream::output);
    if (file.stream != NO_HANDLE)
        destination = file.stream;
    else if (options.output)
        destination = member_file_handle(*file.target);
    start_output(*out, destination);
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    int status = create_bundle(options.bundle, *out, {block.get(), IO_BLOCK_SIZE});
    if (options.output)
        status = finish_output_file(file, status);
    // A skipped file or an added line feed that nobody was told of is a failure too; the bundle
    // stands all the same.
    return warn_failed() ? std::max(status, 1) : status;
}
