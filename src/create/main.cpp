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
    "usage: bundle [-0] [-C DIR] [-o FILE] [-T LIST] [--add-final-newline]\n"
    "              [--crlf | --no-crlf] [--exclude=PATTERN]... [--exclude-vcs]\n"
    "              [--preamble FILE] [--skip-refused] [--] FILE...\n"
    "       bundle -h | --help | --version";

constexpr std::string_view HELP_HEAD =
    "\n"
    "Writes to standard output a bundle of the FILEs, in the order given, that\n"
    "unbundle turns back into the same files byte for byte: each file is a header\n"
    "line \"###\" followed by its name as given, then its lines; a line \"###EOF\"\n"
    "ends the bundle. A directory stands for every regular file beneath it, named\n"
    "DIR/sub/name, in byte order of the names; links beneath it are not followed.\n"
    "\n"
    "Every file is checked before anything is written. A name that unbundle would\n"
    "refuse, anything but a regular file, and a file that the format cannot carry\n"
    "(a line that begins with \"###\", a zero, CR or Ctrl-Z byte, a last line\n"
    "without a line feed) are reported as FILE:LINE: REASON, and then nothing at\n"
    "all is written. With --crlf, the default on Windows, CR LF line ends are\n"
    "taken as line ends.\n"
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
enum : int { ADD_FINAL_NEWLINE = 256, CRLF, EXCLUDE, EXCLUDE_VCS, LIST, NO_CRLF, PREAMBLE, SKIP_REFUSED, VERSION };

// What --exclude-vcs leaves out, at any depth: the folders (and, for .git in a worktree or a
// submodule, the file) where version control keeps its own records. The files a project keeps
// under version control for itself (.gitignore, .gitattributes) are part of the project, and stay.
constexpr const char* VCS_NAMES[] = {".bzr", ".git", ".hg", ".jj", ".pijul", ".svn", "_darcs", "_FOSSIL_",
                                     ".fslckout", "CVS", "RCS", "SCCS"};

constexpr KnownOption OPTIONS[] = {
    {"add-final-newline", 0, false, ADD_FINAL_NEWLINE},
    {"crlf", 0, false, CRLF},
    {"directory", 'C', true, 'C'},
    {"exclude", 0, true, EXCLUDE},
    {"exclude-vcs", 0, false, EXCLUDE_VCS},
    {"files-from", 'T', true, 'T'},
    {"help", 'h', false, 'h'},
    {"list", 0, false, LIST},
    {"no-crlf", 0, false, NO_CRLF},
    {"null", '0', false, '0'},
    {"output", 'o', true, 'o'},
    {"preamble", 0, true, PREAMBLE},
    {"skip-refused", 0, false, SKIP_REFUSED},
    {"version", 0, false, VERSION},
};

constexpr CommandLine COMMAND_LINE{USAGE, OPTIONS};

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
        return usage_error(COMMAND_LINE, "'-' is not a FILE; for a list of FILEs on standard input, use -T -");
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
            return usage_error(COMMAND_LINE, "-C given twice");
        options.directory = value;
        break;
    case PREAMBLE:
        if (options.bundle.preamble)
            return usage_error(COMMAND_LINE, "--preamble given twice");
        options.bundle.preamble = value;
        break;
    case 'o':
        if (options.output)
            return usage_error(COMMAND_LINE, "-o given twice");
        options.output = value;
        break;
    case EXCLUDE:
        if (const char* problem = pattern_problem(value))
            return usage_error(COMMAND_LINE, "--exclude pattern '" + escape_name(value) + "': " + problem);
        options.bundle.excludes.push_back(read_member_pattern(value));
        break;
    case EXCLUDE_VCS:
        for (const char* name : VCS_NAMES)
            options.bundle.excludes.push_back(read_member_pattern(name));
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
    case LIST:
        // Listing moved to unbundle, which lists with its own reading of the bundle.
        return usage_error(COMMAND_LINE, "--list is now unbundle -t (unbundle -tv for lines and bytes too)");
    case 'h':
        return print_text(help_text());
    case VERSION:
        return print_text("bundle " UNBUNDLE_VERSION "\n");
    }
    return std::nullopt;
}

// -o's FILE: the bundle is a member file of FILE's folder, to replace FILE once it is whole.
struct OutputFile {
    std::string shown;  // FILE as messages show it
    MemberRoot* root;
    MemberTarget* target;
};

// Starts the new file for -o FILE, and notes in `request` what is to be left out of the bundle.
// Returns nothing, or the exit status of the failure, reported.
std::optional<int> start_output_file(const char* path, OutputFile& file, BundleRequest& request)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.find_last_of(name_separators(SYSTEM_NAME_RULES));
    const std::string folder(whole.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    const std::string_view name = whole.substr(slash == std::string_view::npos ? 0 : slash + 1);
    file.shown = escape_name(whole);
    if (name.empty() || name == "." || name == "..")
        return usage_error(COMMAND_LINE, "-o " + file.shown + ": names a folder, not a file");
    // What stands at FILE now, so that a walk meeting it leaves it out.
    SystemHandle old = NO_HANDLE;
    if (open_input(current_folder(), path, old) == 0) {
        FileFacts facts{};
        int error = file_facts(old, facts);
        (void)close_handle(old);  // read-only: nothing to lose
        if (error == 0 && facts.kind == FileKind::directory)
            return usage_error(COMMAND_LINE, "-o " + file.shown + ": " + std::strerror(EISDIR));
        request.replaces_a_file = error == 0;
        request.replaced = facts.stamp;
    }
    if (int error = open_member_root(folder.empty() ? nullptr : folder.c_str(), file.root))
        return usage_error(COMMAND_LINE, "-o " + file.shown + ": cannot write in its folder: " + std::strerror(error));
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
    return std::nullopt;
}

// Puts the bundle at FILE if it was written whole (`status` 0), else removes it. Returns the
// exit status.
int finish_output_file(OutputFile& file, int status)
{
    if (status == 0) {
        if (int error = place_member_file(*file.root, *file.target, Placement::replace)) {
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
    if (std::optional<int> status = read_command_line(
            COMMAND_LINE, argc, argv, [&](const Argument& argument) { return take_argument(options, argument); }))
        return *status;
    if (options.bundle.sources.empty())
        return usage_error(COMMAND_LINE, "no FILE to bundle (for a list of FILEs on standard input, use -T -)");
    if (options.output && std::string_view(options.output) == "-")
        options.output = nullptr;  // "-" is standard output, as for every other stream named so
    // Before any file is opened, so that none takes the place of a closed standard stream.
    if (int error = options.output ? set_up_process_for_files() : set_up_process_for_streams()) {
        warn("cannot set up the process", std::strerror(error));
        return 1;
    }
    if (options.directory) {
        if (int error = open_folder(current_folder(), options.directory, options.bundle.top))
            return usage_error(COMMAND_LINE, "-C " + escape_name(options.directory) + ": " + std::strerror(error));
    }
    OutputFile file{};
    if (options.output) {
        if (std::optional<int> status = start_output_file(options.output, file, options.bundle))
            return *status;
    }

    // Large buffers, on the heap and left unfilled: a page costs memory only once it is used.
    std::unique_ptr<Output> out(new Output);
    start_output(*out, options.output ? member_file_handle(*file.target) : standard_stream(StandardStream::output));
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    int status = create_bundle(options.bundle, *out, {block.get(), IO_BLOCK_SIZE});
    if (options.output)
        status = finish_output_file(file, status);
    // A skipped file or an added line feed that nobody was told of is a failure too; the bundle
    // stands all the same.
    return warn_failed() ? std::max(status, 1) : status;
}
