// The command line of unbundle: options, then each bundle named on it (or by -f) in turn.
#include "bundle/display.h"
#include "bundle/names.h"
#include "bundle/patterns.h"
#include "extract/extract.h"
#include "extract/listing.h"
#include "extract/output_host.h"
#include "extract/review_host.h"
#include "platform/command_line.h"
#include "extract/disk_host.h"
#include "platform/inputs.h"
#include "platform/member_files.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/version.h"
#include "extract/writers.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

const char* const PROGRAM_NAME = "unbundle";
// FILEs are named one at a time; a pattern on the command line is for unbundle to match.
const bool COMMAND_EXPANDS_WILDCARDS = false;

namespace {

constexpr std::string_view USAGE =
    "usage: unbundle [-dkOtv] [-C DIR] [--exclude=PATTERN]... [--skip-old-files]\n"
    "                [--strip-components=N] [--color[=WHEN]] [BUNDLE]...\n"
    "       unbundle [OPTION]... -f BUNDLE... [PATTERN]...";

constexpr std::string_view HELP_HEAD =
    "\n"
    "Unpacks each BUNDLE (standard input when there is none, and for \"-\") into\n"
    "files beneath the current folder. Lines before the first header line are ignored.\n"
    "A header line is \"###\" followed by a file name; the lines after it, up to the next\n"
    "line that begins with \"###\", become that file. A line that begins with \"###EOF\"\n"
    "ends a bundle; header lines after it in a file are counted and told of (a second\n"
    "bundle pasted into the same file is not read). Where the lines before the first\n"
    "header hold the line bundle writes to declare quoting, one \">\" is taken off each\n"
    "line that begins with \">\"s and then \"###\". With -f, the bundles are those -f\n"
    "names, and the operands are PATTERNs: only the members they select are taken.\n"
    "Every BUNDLE is opened, and a file looked into for a header line, before anything\n"
    "is written.\n"
    "\n"
    "  -f, --file=BUNDLE     read BUNDLE (\"-\": standard input); may be repeated:\n"
    "                          unbundle -f project.bundle docs '*.c'\n"
    "  -C, --directory=DIR   unpack beneath DIR (it must exist and be yours to read,\n"
    "                        write and search) instead of here:\n"
    "                          unbundle -C out project.bundle\n"
    "  -k, --keep-old-files  replace nothing: an existing file is kept, and reported:\n"
    "                          unbundle -k project.bundle\n"
    "  --skip-old-files      replace nothing, silently: a file that exists is kept,\n"
    "                        and that fails nothing (a member cut short is reported):\n"
    "                          unbundle --skip-old-files project.bundle\n"
    "  -O, --to-stdout       write the members' contents to standard output, one\n"
    "                        after another, and create nothing:\n"
    "                          unbundle -O -f project.bundle README.txt\n"
    "  --exclude=PATTERN     leave out the members PATTERN excludes; may be repeated:\n"
    "                          unbundle --exclude='*.o' project.bundle\n"
    "  --strip-components=N  drop N leading folder names from each member's name; a\n"
    "                        member with no more than N is left out:\n"
    "                          unbundle --strip-components=1 project.bundle\n"
    "  -t, --list            write nothing; print the name of each member, each name\n"
    "                        judged alone, as in an empty folder (a and a/b list fine,\n"
    "                        and clash only when written):\n"
    "                          unbundle -t project.bundle\n"
    "  -d, --diff, --compare write nothing; compare each member with the file at its\n"
    "                        name and print what unpacking would change, as a diff\n"
    "                        that git apply or patch -p1 in the folder applies; with\n"
    "                        -t, one line a member, tab-separated: STATE, +ADDED,\n"
    "                        -REMOVED, NAME (STATE: new, changed, unchanged; kept,\n"
    "                        failed or refused, then a tab and the reason):\n"
    "                          unbundle -d project.bundle | less -R\n"
    "                          unbundle -dt project.bundle\n"
    "  --color[=WHEN]        colour -d's diff: auto (the default: when standard\n"
    "                        output is a terminal and NO_COLOR is not set), always\n"
    "                        or never\n"
    "  -v, --verbose         name each file once it is written; with -t, print\n"
    "                        LINES<tab>BYTES<tab>NAME of each member; with -O, name\n"
    "                        each member on standard error; with -dt, BYTES before\n"
    "                        each NAME:\n"
    "                          unbundle -tv project.bundle\n"
    "  --eol=lf|crlf         end each line of the files written with LF or with CR LF\n"
    "                        (the default: CR LF on Windows, LF elsewhere):\n"
    "                          unbundle --eol=crlf -C for-windows project.bundle\n"
    "  --markdown            read a chat reply in Markdown: each member's contents are\n"
    "                        the fenced block (``` or ~~~, with or without a language)\n"
    "                        that follows its header line, which may hold \"###\" lines;\n"
    "                        lines outside blocks are ignored, and a member with no\n"
    "                        block is refused. A bundle wrapped whole in one block\n"
    "                        reads the same with or without it:\n"
    "                          unbundle --markdown reply.md\n"
    "  --jobs=N              write with N threads (1 to 4; 1: the reading thread\n"
    "                        alone). By default two writer threads join in once a\n"
    "                        bundle shows many members, where there are processors to\n"
    "                        spare; the files, messages and exit status are the same:\n"
    "                          unbundle --jobs=1 project.bundle\n"
    "  -h, --help            print this help:  unbundle --help\n"
    "  --version             print the version:  unbundle --version\n"
    "\n";

constexpr std::string_view HELP_TAIL =
    "PATTERNs and --exclude look at each name as the bundle has it (as -t alone\n"
    "lists it); --strip-components drops folders from what they let through, and\n"
    "-t with --strip-components lists the names as they would be written.\n"
    "A PATTERN that selected no member is reported, and the exit status is 1.\n"
    "\n"
    "Names are written only beneath the folder: an absolute name, a \"..\" component or\n"
    "a symbolic link in the path is refused. Missing directories are made. Each file is\n"
    "written in full before it takes its name, and a bundle cut short never replaces a\n"
    "file. Permissions are not carried: a new file gets 0666 less the umask, a file\n"
    "replaced keeps its own. Bundles are made with bundle(1).\n"
    "\n"
    "Review, then apply:\n"
    "  unbundle -dt reply.bundle     which files would be new, changed or kept\n"
    "  unbundle -d reply.bundle      every change, line by line\n"
    "  unbundle reply.bundle         then unpack it (or: unbundle -d reply.bundle |\n"
    "                                git apply, which makes the same change)\n"
    "\n"
    "Exit status: 0 when every member taken was written and every end line was met;\n"
    "1 when a member was refused, failed or kept (-k), a PATTERN selected nothing, a\n"
    "BUNDLE could not be read, or a bundle ended early; 2 for a usage error, when\n"
    "nothing is read, or a BUNDLE that cannot be opened or holds no header line, when\n"
    "nothing is written. With -d, as diff: 0 when unpacking would change nothing, 1\n"
    "when it would change something or a member would be refused, fail or be kept, 2\n"
    "when a BUNDLE could not be opened or standard output failed.\n";

// Codes of the options that have no short form.
enum : int { EOL = 256, EXCLUDE, JOBS, MARKDOWN, SKIP_OLD_FILES, STRIP_COMPONENTS, VERSION, COLOR, COMPARE };

constexpr KnownOption OPTIONS[] = {
    {"color", 0, false, COLOR, true},
    {"compare", 0, false, COMPARE},
    {"diff", 'd', false, 'd'},
    {"directory", 'C', true, 'C'},
    {"eol", 0, true, EOL},
    {"exclude", 0, true, EXCLUDE},
    {"file", 'f', true, 'f'},
    {"help", 'h', false, 'h'},
    {"keep-old-files", 'k', false, 'k'},
    {"list", 't', false, 't'},
    {"markdown", 0, false, MARKDOWN},
    {"skip-old-files", 0, false, SKIP_OLD_FILES},
    {"strip-components", 0, true, STRIP_COMPONENTS},
    {"to-stdout", 'O', false, 'O'},
    {"verbose", 'v', false, 'v'},
    {"version", 0, false, VERSION},
    {"jobs", 0, true, JOBS},
};

constexpr CommandLine COMMAND_LINE{USAGE, OPTIONS};

enum class ColorWhen { automatic, always, never };

struct Options {
    const char* directory;              // -C
    bool keep_old;                      // -k
    bool skip_old;                      // --skip-old-files
    bool list;                          // -t
    bool to_stdout;                     // -O
    bool verbose;                       // -v
    bool review;                        // -d
    ColorWhen color;                    // --color
    bool markdown;                      // --markdown
    std::size_t strip_components;       // --strip-components
    int jobs;                           // --jobs, or JOBS_BY_RULE
    std::vector<const char*> bundles;   // -f, in order
    std::vector<const char*> operands;  // bundles without -f, PATTERNs with it
    std::vector<const char*> excludes;  // --exclude, in order
    LineEnd line_end;                   // --eol
};

// The help, with the pattern rules quoted from where they are kept.
std::string help_text()
{
    return std::string(USAGE) + "\n" + std::string(HELP_HEAD) + std::string(PATTERN_RULES) + "\n" +
           std::string(HELP_TAIL);
}

// Reads --strip-components' N: a whole number, 0 or more. nullopt if it is none.
std::optional<std::size_t> read_count(std::string_view text)
{
    std::size_t count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return count;
}

// Takes one option or operand into `options`. Returns nothing to read on, else the exit status:
// --help and --version answer at once, wherever they stand.
std::optional<int> take_argument(Options& options, const Argument& argument)
{
    if (argument.kind == ArgumentKind::operand) {
        options.operands.push_back(argument.value);
        return std::nullopt;
    }
    switch (argument.code) {
    case 'C':
        options.directory = argument.value;
        break;
    case 'f':
        options.bundles.push_back(argument.value);
        break;
    case 'k':
        options.keep_old = true;
        break;
    case SKIP_OLD_FILES:
        options.skip_old = true;
        break;
    case 't':
        options.list = true;
        break;
    case 'O':
        options.to_stdout = true;
        break;
    case 'v':
        options.verbose = true;
        break;
    case 'd':
    case COMPARE:
        options.review = true;
        break;
    case COLOR: {
        std::string_view when = argument.value ? argument.value : "always";
        if (when == "auto")
            options.color = ColorWhen::automatic;
        else if (when == "always")
            options.color = ColorWhen::always;
        else if (when == "never")
            options.color = ColorWhen::never;
        else
            return usage_error(COMMAND_LINE,
                               "--color takes auto, always or never, not '" + escape_name(when) + "'");
        break;
    }
    case EOL:
        if (std::strcmp(argument.value, "lf") == 0)
            options.line_end = LineEnd::lf;
        else if (std::strcmp(argument.value, "crlf") == 0)
            options.line_end = LineEnd::crlf;
        else
            return usage_error(COMMAND_LINE, "--eol takes lf or crlf, not '" + escape_name(argument.value) + "'");
        break;
    case EXCLUDE:
        options.excludes.push_back(argument.value);
        break;
    case MARKDOWN:
        options.markdown = true;
        break;
    case STRIP_COMPONENTS:
        if (std::optional<std::size_t> count = read_count(argument.value))
            options.strip_components = *count;
        else
            return usage_error(COMMAND_LINE, "--strip-components takes a whole number of folders, not '" +
                                                 escape_name(argument.value) + "'");
        break;
    case JOBS: {
        std::string_view value = argument.value;
        if (value.size() != 1 || value[0] < '1' || value[0] > '0' + MOST_WRITERS)
            return usage_error(COMMAND_LINE, "--jobs takes a number from 1 to " + std::to_string(MOST_WRITERS) +
                                                 ", not '" + escape_name(value) + "'");
        options.jobs = value[0] - '0';
        break;
    }
    case 'h':
        return print_text(help_text());
    case VERSION:
        return print_text("unbundle " UNBUNDLE_VERSION "\n");
    }
    return std::nullopt;
}

// The patterns of the command line, read once. Returns nothing, or the exit status of a usage
// error for a pattern that can select nothing.
std::optional<int> read_patterns(const std::vector<const char*>& texts, const char* what,
                                 std::vector<MemberPattern>& patterns)
{
    for (const char* text : texts) {
        if (const char* problem = pattern_problem(text))
            return usage_error(COMMAND_LINE, std::string(what) + " '" + show_path(text) + "': " + problem);
        patterns.push_back(read_member_pattern(text));
    }
    return std::nullopt;
}

// Opens one BUNDLE into `handle`: "-" is standard input, and `held` a handle check_bundles kept
// open. False after reporting why it cannot be opened.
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

// Whether `handle` is a regular file: one that never waits, and whose bytes after the end line
// nobody else reads.
bool is_regular_file(SystemHandle handle)
{
    FileFacts facts{};
    return file_facts(handle, facts) == 0 && facts.kind == FileKind::regular;
}

// Opens every BUNDLE before any member is written, and reads each one that can be read again
// (a file; a folder, whose read fails) up to its first marker line, so that a mistake among them
// (tar's habit of naming members after the bundle) stops the run before it changes anything.
// A FIFO or a device cannot be read twice: it is held open in `held`, beside its name, and not
// looked into. Standard input is neither opened nor looked into. Returns 0, or 2 after reporting
// each BUNDLE that cannot be opened or holds no marker line.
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

int bad_directory(const char* directory, int error)
{
    // Like tar's -C, the folder must be there: a typing mistake should not make a new one.
    std::string why = "cannot unpack into '" + show_path(directory) + "': " + std::strerror(error);
    return usage_error(COMMAND_LINE, error == ENOENT ? why + " (make it first)" : why);
}

// What every bundle of the run is handed to.
struct Session {
    const MemberHost& host;
    ExtractOptions extract;
    std::span<unsigned char> block;
    Output* names;  // -v's names of the files written, to write out before each read; or nullptr
    int unopened_status;  // for a BUNDLE that cannot be opened: 1, or 2 for -d ("trouble")
    Review* review;       // -d: told which bundle it reads; else nullptr
};

// A bundle read with the names of the files written so far written out first: whatever then waits
// for more of the bundle has shown every member in place, to a terminal or a pipe alike, so that
// -v lets a reader follow the run. One write per read, not one per member, which on many small
// members would cost a third of the run.
struct PacedInput {
    SystemHandle handle;
    Output* names;
};

std::ptrdiff_t read_paced(void* context, unsigned char* buf, std::size_t cap)
{
    const auto& input = *static_cast<const PacedInput*>(context);
    if (input.names && input.names->used > 0)
        (void)output_flush(*input.names);  // a failure is kept in the output, and counted at the end
    return read_some(input.handle, buf, cap);
}

bool paced_would_wait(void* context)
{
    return read_would_wait(static_cast<const PacedInput*>(context)->handle);
}

// Where the members of the run go: one of three hosts, for one driver.
struct Hosts {
    DiskHost* disk;  // the disk
    Listing listing;     // -t
    MemberOutput output;  // -O
    MemberRoot* root;    // -d: the folder compared with
    Review review;       // -d
};

// -d's colours: --color, else a terminal when NO_COLOR is unset or empty.
DiffColors review_colors(const Options& options)
{
    if (options.list || options.color == ColorWhen::never)
        return NO_COLORS;
    if (options.color == ColorWhen::always)
        return TERMINAL_COLORS;
    const char* no_color = std::getenv("NO_COLOR");
    const bool wanted = (!no_color || *no_color == '\0') && is_terminal(standard_stream(StandardStream::output));
    return wanted ? TERMINAL_COLORS : NO_COLORS;
}

// Sets `host` up for the run: the disk beneath -C's folder, a listing, or standard output. Returns
// nothing, or the exit status of a usage error.
std::optional<int> start_host(const Options& options, Output& out, Output& names, Hosts& hosts, MemberHost& host)
{
    const char* folder = options.directory ? options.directory : ".";
    if (options.review) {
        // Judged as extraction would judge it: a folder it could not unpack into is refused alike.
        if (int error = open_member_root(options.directory, hosts.root))
            return bad_directory(folder, error);
        hosts.review = start_review(out, *hosts.root, review_colors(options), options.list, options.verbose);
        host = review_host(hosts.review);
        return std::nullopt;
    }
    if (options.list || options.to_stdout) {
        // Nothing is written beneath it, but a -C that extraction could not use is still a mistake.
        MemberRoot* root = nullptr;
        if (int error = options.directory ? open_member_root(options.directory, root) : 0)
            return bad_directory(folder, error);
        close_member_root(root);
        if (options.list) {
            hosts.listing = Listing{&out, options.verbose, 0, 0};
            host = listing_host(hosts.listing);
        } else {
            hosts.output = MemberOutput{&out, options.verbose ? &names : nullptr};
            host = output_host(hosts.output);
        }
        return std::nullopt;
    }
    if (int error = open_disk_host(*hosts.disk, options.directory, options.verbose ? &out : nullptr, options.jobs))
        return bad_directory(folder, error);
    host = disk_member_host(*hosts.disk);
    return std::nullopt;
}

// Ends a review (-d): the exit status is 1 once anything would change, as diff's.
int end_review_run(Hosts& hosts, int status)
{
    end_review(hosts.review);
    close_member_root(hosts.root);
    hosts.root = nullptr;
    return hosts.review.changes ? std::max(status, 1) : status;
}

// Unpacks, lists or reviews the bundle that one operand names (`held`: already open). Returns its
// exit status.
int extract_operand(const char* operand, SystemHandle held, const Session& session)
{
    SystemHandle handle = NO_HANDLE;
    if (!open_bundle(operand, held, handle))
        return session.unopened_status;
    const bool standard_input = std::strcmp(operand, "-") == 0;
    std::string name = standard_input ? "standard input" : show_path(operand);
    if (session.review)
        session.review->input_name = name;
    PacedInput input{handle, session.names};
    int status = extract_bundle(ByteSource{read_paced, &input, paced_would_wait, is_regular_file(handle)}, name,
                                session.extract, session.host, session.block);
    if (!standard_input)
        (void)close_handle(handle);  // read-only: nothing to lose
    return status;
}

// Names each PATTERN that selected no member. Returns the exit status it adds: 1 if there was one.
int report_unused_patterns(const std::vector<const char*>& patterns, const bool* used)
{
    int status = 0;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            warn(show_path(patterns[i]), "selected no member");
            status = 1;
        }
    }
    return status;
}

// The exit status once standard output is written out: a lost name or message is a failure too.
// `contents_are_the_job` for a listing or -O, whose reader may stop reading once it has what it
// wanted (| head): that needs no word.
int finish(Output& out, const Output& names, bool contents_are_the_job, int status)
{
    if (!output_flush(out) && !(contents_are_the_job && out.error == EPIPE))
        report_output_failure(out.error);
    if (out.error != 0 || names.error != 0 || warn_failed())
        return std::max(status, 1);
    return status;
}

// Options that cannot be taken together, or a run that could only wait. Returns nothing, or the
// exit status of a usage error.
std::optional<int> check_options(const Options& options, bool operands_are_bundles)
{
    if (options.list && options.to_stdout)
        return usage_error(COMMAND_LINE, "-t writes nothing and -O writes contents: give one of them");
    if (options.review && options.to_stdout)
        return usage_error(COMMAND_LINE, "-d compares with the folder and -O writes contents: give one of them");
    if (operands_are_bundles && options.operands.empty() && is_terminal(standard_stream(StandardStream::input)))
        return usage_error(COMMAND_LINE, "standard input is a terminal: name a BUNDLE, or give one with '<'");
    return std::nullopt;
}

}  // namespace

int command_main(int argc, char** argv)
{
    if (int error = set_up_process_for_files()) {
        warn("cannot set up the process", std::strerror(error));
        return 1;
    }
    Options options{};
    options.line_end = SYSTEM_LINE_END;
    options.jobs = JOBS_BY_RULE;
    if (std::optional<int> status = read_command_line(
            COMMAND_LINE, argc, argv, [&](const Argument& argument) { return take_argument(options, argument); }))
        return *status;
    // As in tar: with -f the operands say which members to take; without it they are the bundles.
    const bool operands_are_bundles = options.bundles.empty();
    if (std::optional<int> status = check_options(options, operands_are_bundles))
        return *status;
    std::vector<const char*> bundles = operands_are_bundles ? options.operands : options.bundles;
    std::vector<const char*> pattern_texts = operands_are_bundles ? std::vector<const char*>{} : options.operands;
    if (bundles.empty())
        bundles.push_back("-");
    std::vector<MemberPattern> patterns;
    std::vector<MemberPattern> excludes;
    if (std::optional<int> status = read_patterns(pattern_texts, "pattern", patterns))
        return *status;
    if (std::optional<int> status = read_patterns(options.excludes, "--exclude pattern", excludes))
        return *status;

    // Large buffers, on the heap and left unfilled: a page costs memory only once it is used.
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    const bool operands_may_be_names = operands_are_bundles && bundles.size() > 1;
    std::vector<SystemHandle> held;
    if (int status = check_bundles(bundles, operands_may_be_names, {block.get(), IO_BLOCK_SIZE}, held)) {
        for (SystemHandle handle : held) {
            if (handle != NO_HANDLE)
                (void)close_handle(handle);  // read-only: nothing to lose
        }
        return status;
    }
    std::unique_ptr<Output> out(new Output);
    start_output(*out, standard_stream(StandardStream::output));
    std::unique_ptr<Output> names(new Output);
    start_output(*names, standard_stream(StandardStream::error));
    std::unique_ptr<DiskHost> disk(new DiskHost);
    Hosts hosts{disk.get(), {}, {}, nullptr, {}};
    MemberHost host{};
    if (std::optional<int> status = start_host(options, *out, *names, hosts, host))
        return *status;
    // std::vector<bool> packs its flags, so a span cannot point at them.
    std::unique_ptr<bool[]> used(new bool[patterns.size()]());
    const ExtractOptions extract{.keep_old = options.keep_old,
                                 .skip_old = options.skip_old,
                                 .strip_components = options.strip_components,
                                 .patterns = patterns,
                                 .excludes = excludes,
                                 .pattern_used = {used.get(), patterns.size()},
                                 .line_end = options.line_end,
                                 .operands_may_be_names = operands_may_be_names,
                                 .markdown = options.markdown};
    const bool names_files = options.verbose && !options.list && !options.to_stdout && !options.review;
    const Session session{host, extract, {block.get(), IO_BLOCK_SIZE}, names_files ? out.get() : nullptr,
                          options.review ? 2 : 1, options.review ? &hosts.review : nullptr};

    const bool contents_are_the_job = options.list || options.to_stdout || options.review;
    int status = 0;
    for (std::size_t i = 0; i < bundles.size(); ++i) {
        status = std::max(status, extract_operand(bundles[i], held[i], session));
        // A listing or -O that nobody reads any more ends the run; names announced by -v are a
        // courtesy, and the members of later bundles still go where they belong.
        if (contents_are_the_job && out->error != 0)
            break;
    }
    if (!contents_are_the_job) {
        if (disk->writers_lost)
            status = std::max(status, 1);
        close_disk_host(*disk);
    }
    if (options.review)
        status = end_review_run(hosts, status);
    if (out->error == 0)
        status = std::max(status, report_unused_patterns(pattern_texts, used.get()));
    status = finish(*out, *names, contents_are_the_job, status);
    // As diff: trouble is 2, and a review that did not reach its reader is trouble.
    return options.review && out->error != 0 ? 2 : status;
}
