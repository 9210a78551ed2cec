// The command line of unbundle: options, then each bundle named on it (or by -f) in turn. The
// words of --help live in help.cpp, and the check that every BUNDLE opens and is one, made before
// anything is written, in bundle_operands.cpp, so that this file is the run's order alone.
#include "bundle/display.h"
#include "bundle/names.h"
#include "bundle/patterns.h"
#include "extract/bundle_operands.h"
#include "extract/disk_host.h"
#include "extract/extract.h"
#include "extract/help.h"
#include "extract/listing.h"
#include "extract/output_host.h"
#include "extract/review_host.h"
#include "extract/writers.h"
#include "platform/command_line.h"
#include "platform/inputs.h"
#include "platform/member_files.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/version.h"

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

// Codes of the options that have no short form.
enum : int {
    EOL = 256, EXCLUDE, JOBS, MARKDOWN, SKIP_OLD_FILES, STRIP_COMPONENTS, VERSION, COLOR, COMPARE, ALL_OR_NOTHING
};

constexpr KnownOption OPTIONS[] = {
    {"all-or-nothing", 0, false, ALL_OR_NOTHING},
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
    {"null", '0', false, '0'},
    {"skip-old-files", 0, false, SKIP_OLD_FILES},
    {"strip-components", 0, true, STRIP_COMPONENTS},
    {"to-stdout", 'O', false, 'O'},
    {"verbose", 'v', false, 'v'},
    {"version", 0, false, VERSION},
    {"jobs", 0, true, JOBS},
};

constexpr CommandLine COMMAND_LINE{OPTIONS};

enum class ColorWhen { automatic, always, never };

struct Options {
    const char* directory;              // -C
    bool keep_old;                      // -k
    bool skip_old;                      // --skip-old-files
    bool list;                          // -t
    bool to_stdout;                     // -O
    bool verbose;                       // -v
    bool null_names;                    // -0: -t's names as they are, each ended by a zero byte
    bool review;                        // -d
    ColorWhen color;                    // --color
    bool markdown;                      // --markdown
    bool all_or_nothing;                // --all-or-nothing
    std::size_t strip_components;       // --strip-components
    int jobs;                           // --jobs, or JOBS_BY_RULE
    std::vector<const char*> bundles;   // -f, in order
    std::vector<const char*> operands;  // bundles without -f, PATTERNs with it
    std::vector<const char*> excludes;  // --exclude, in order
    LineEnd line_end;                   // --eol
};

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
    case '0':
        options.null_names = true;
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
            return usage_error("--color takes auto, always or never, not '" + escape_name(when) + "'");
        break;
    }
    case EOL:
        if (std::strcmp(argument.value, "lf") == 0)
            options.line_end = LineEnd::lf;
        else if (std::strcmp(argument.value, "crlf") == 0)
            options.line_end = LineEnd::crlf;
        else
            return usage_error("--eol takes lf or crlf, not '" + escape_name(argument.value) + "'");
        break;
    case EXCLUDE:
        options.excludes.push_back(argument.value);
        break;
    case MARKDOWN:
        options.markdown = true;
        break;
    case ALL_OR_NOTHING:
        options.all_or_nothing = true;
        break;
    case STRIP_COMPONENTS:
        if (std::optional<std::size_t> count = read_count(argument.value))
            options.strip_components = *count;
        else
            return usage_error("--strip-components takes a whole number of folders, not '" +
                               escape_name(argument.value) + "'");
        break;
    case JOBS: {
        std::string_view value = argument.value;
        if (value.size() != 1 || value[0] < '1' || value[0] > '0' + MOST_WRITERS)
            return usage_error("--jobs takes a number from 1 to " + std::to_string(MOST_WRITERS) + ", not '" +
                               escape_name(value) + "'");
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
            return usage_error(std::string(what) + " '" + show_path(text) + "': " + problem);
        patterns.push_back(read_member_pattern(text));
    }
    return std::nullopt;
}

// Whether `handle` is a regular file: one that never waits, and whose bytes after the end line
// nobody else reads.
bool is_regular_file(SystemHandle handle)
{
    FileFacts facts{};
    return file_facts(handle, facts) == 0 && facts.kind == FileKind::regular;
}

int bad_directory(const char* directory, int error)
{
    // Like tar's -C, the folder must be there: a typing mistake should not make a new one.
    std::string why = "cannot unpack into '" + show_path(directory) + "': " + std::strerror(error);
    return usage_error(error == ENOENT ? why + " (make it first)" : why);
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
            hosts.listing = Listing{&out, options.verbose, options.null_names, 0, 0};
            host = listing_host(hosts.listing);
        } else {
            hosts.output = MemberOutput{&out, options.verbose ? &names : nullptr};
            host = output_host(hosts.output);
        }
        return std::nullopt;
    }
    if (int error = open_disk_host(*hosts.disk, options.directory, options.verbose ? &out : nullptr, options.jobs))
        return bad_directory(folder, error);
    if (int error = options.all_or_nothing ? stage_disk_host(*hosts.disk) : 0) {
        warn("--all-or-nothing", std::string("cannot note the members to apply: ") + std::strerror(error));
        close_disk_host(*hosts.disk);
        return STATUS_NOT_ALL_WRITTEN;
    }
    host = disk_member_host(*hosts.disk);
    return std::nullopt;
}

// Ends a review (-d): the exit status is 1 once anything would change, as diff's.
int end_review_run(Hosts& hosts, int status)
{
    end_review(hosts.review);
    close_member_root(hosts.root);
    hosts.root = nullptr;
    return hosts.review.changes ? worse_status(status, STATUS_NOT_ALL_WRITTEN) : status;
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

// Names each PATTERN that selected no member. Returns the exit status it adds: 3 if there was one.
int report_unused_patterns(const std::vector<const char*>& patterns, const bool* used)
{
    int status = STATUS_DONE;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        if (!used[i]) {
            warn(show_path(patterns[i]), "selected no member");
            status = STATUS_PATTERN_UNUSED;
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
        return worse_status(status, STATUS_NOT_ALL_WRITTEN);
    return status;
}

// -v's name for each member applied; the word for one kept, as the driver says it.
struct Applied {
    Output* announce_to;
    bool skip_old;
};

void tell_applied(void* context, std::string_view name, bool kept)
{
    const auto& applied = *static_cast<const Applied*>(context);
    if (kept) {
        if (!applied.skip_old)
            warn(escape_name(name), "kept the existing file (--keep-old-files)");
        return;
    }
    if (applied.announce_to)
        (void)output_put(*applied.announce_to, escape_name(name) + "\n");  // as the disk host's announce
}

// The end of an --all-or-nothing run (`status` so far): every member takes its name, or none
// does. Returns the run's exit status.
int end_all_or_nothing(DiskHost& disk, bool skip_old, int status)
{
    // A message that could not be written (standard error a closed pipe) counts as a failure: the
    // user could not be told what went wrong.
    Applied applied{disk.announce_to, skip_old};
    const StagingEnd end = end_staging(disk, skip_old, status, warn_failed(), &applied, tell_applied);
    if (!end.applied)
        complain(NOTHING_APPLIED);
    else if (end.members.error != 0)
        warn(escape_name(end.members.failed_name), applying_stopped(end.members));
    return end.status;
}

// Once every bundle is read: the disk host ended (with --all-or-nothing, everything applied or
// nothing), the review told, the PATTERNs that selected nothing named. Returns the exit status.
int end_hosts(const Options& options, const std::vector<const char*>& patterns, const bool* used, Hosts& hosts,
              const Output& out, int status)
{
    const bool writes = !options.list && !options.to_stdout && !options.review;
    const bool stages = options.all_or_nothing && writes;
    // With --all-or-nothing a pattern that selected nothing fails the run before anything is applied.
    if (stages && out.error == 0)
        status = worse_status(status, report_unused_patterns(patterns, used));
    if (writes) {
        if (hosts.disk->writers_lost)
            status = worse_status(status, STATUS_NOT_ALL_WRITTEN);
        if (stages)
            status = end_all_or_nothing(*hosts.disk, options.skip_old, status);
        close_disk_host(*hosts.disk);
    }
    if (options.review)
        status = end_review_run(hosts, status);
    if (!stages && out.error == 0)
        status = worse_status(status, report_unused_patterns(patterns, used));
    return status;
}

// Options that cannot be taken together, or a run that could only wait. Returns nothing, or the
// exit status of a usage error.
std::optional<int> check_options(const Options& options, bool operands_are_bundles)
{
    if (options.list && options.to_stdout)
        return usage_error("-t writes nothing and -O writes contents: give one of them");
    if (options.review && options.to_stdout)
        return usage_error("-d compares with the folder and -O writes contents: give one of them");
    if (options.null_names && (!options.list || options.review))
        return usage_error("-0 ends each name of -t's listing with a zero byte: give it with -t, without -d");
    // -t and -d write nothing, so all or nothing holds for them as it is; -O's contents go out as
    // they are read, before the end of the bundle is known.
    if (options.all_or_nothing && options.to_stdout)
        return usage_error("-O writes contents as they are read, so --all-or-nothing cannot hold back any: give one "
                           "of them");
    if (operands_are_bundles && options.operands.empty() && is_terminal(standard_stream(StandardStream::input)))
        return usage_error("standard input is a terminal: name a BUNDLE, or give one with '<'");
    return std::nullopt;
}

// The operands sorted: the BUNDLEs to read, in order (standard input when none is named), and
// the PATTERNs that choose members (with -f alone).
struct Operands {
    std::vector<const char*> bundles;
    std::vector<const char*> patterns;
};

Operands sort_operands(const Options& options)
{
    const bool operands_are_bundles = options.bundles.empty();
    Operands sorted{operands_are_bundles ? options.operands : options.bundles,
                    operands_are_bundles ? std::vector<const char*>{} : options.operands};
    if (sorted.bundles.empty())
        sorted.bundles.push_back("-");
    return sorted;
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
    const Operands operands = sort_operands(options);
    std::vector<MemberPattern> patterns;
    std::vector<MemberPattern> excludes;
    if (std::optional<int> status = read_patterns(operands.patterns, "pattern", patterns))
        return *status;
    if (std::optional<int> status = read_patterns(options.excludes, "--exclude pattern", excludes))
        return *status;

    // Large buffers, on the heap and left unfilled: a page costs memory only once it is used.
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    const bool operands_may_be_names = operands_are_bundles && operands.bundles.size() > 1;
    std::vector<SystemHandle> held;
    if (int status = check_bundles(operands.bundles, operands_may_be_names, {block.get(), IO_BLOCK_SIZE}, held)) {
        close_held(held);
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
                                 .markdown = options.markdown,
                                 .all_or_nothing = options.all_or_nothing && !options.list && !options.review};
    const bool names_files = options.verbose && !options.list && !options.to_stdout && !options.review;
    const Session session{host, extract, {block.get(), IO_BLOCK_SIZE}, names_files ? out.get() : nullptr,
                          options.review ? STATUS_TROUBLE : STATUS_NOT_ALL_WRITTEN,
                          options.review ? &hosts.review : nullptr};

    const bool contents_are_the_job = options.list || options.to_stdout || options.review;
    int status = 0;
    for (std::size_t i = 0; i < operands.bundles.size(); ++i) {
        status = worse_status(status, extract_operand(operands.bundles[i], held[i], session));
        // A listing or -O that nobody reads any more ends the run; names announced by -v are a
        // courtesy, and the members of later bundles still go where they belong.
        if (contents_are_the_job && out->error != 0)
            break;
    }
    status = end_hosts(options, operands.patterns, used.get(), hosts, *out, status);
    status = finish(*out, *names, contents_are_the_job, status);
    // As diff: trouble is 2, and a review that did not reach its reader is trouble.
    return options.review && out->error != 0 ? STATUS_TROUBLE : status;
}
