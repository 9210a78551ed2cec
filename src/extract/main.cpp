// The command line of unbundle: options, then each bundle named on it in turn.
#include "bundle/names.h"
#include "extract/extract.h"
#include "extract/listing.h"
#include "platform/command_line.h"
#include "platform/disk_host.h"
#include "platform/member_system.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/streams.h"
#include "platform/version.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

const char* const PROGRAM_NAME = "unbundle";
// FILEs are named one at a time; a pattern on the command line is for unbundle to match.
const bool COMMAND_EXPANDS_WILDCARDS = false;

namespace {

constexpr std::string_view USAGE = "usage: unbundle [-ktv] [-C DIR] [FILE]...";

constexpr std::string_view HELP =
    "\n"
    "Unpacks each bundle FILE (standard input when there is none, and for \"-\") into\n"
    "files beneath the current folder. Lines before the first header line are ignored.\n"
    "A header line is \"###\" followed by a file name; the lines after it, up to the next\n"
    "line that begins with \"###\", become that file. A line that begins with \"###EOF\"\n"
    "ends a bundle.\n"
    "\n"
    "  -C, --directory=DIR   unpack beneath DIR (it must exist and be yours to read,\n"
    "                        write and search) instead of here:\n"
    "                          unbundle -C out project.bundle\n"
    "  -k, --keep-old-files  replace nothing: a file that exists is kept:\n"
    "                          unbundle -k project.bundle\n"
    "  -t, --list            write nothing; print the name of each member, each name\n"
    "                        judged alone, as in an empty folder (a and a/b list fine,\n"
    "                        and clash only when written):\n"
    "                          unbundle -t project.bundle\n"
    "  -v, --verbose         name each file as it is written; with -t, print\n"
    "                        LINES<tab>BYTES<tab>NAME of each member:\n"
    "                          unbundle -tv project.bundle\n"
    "  --eol=lf|crlf         end each line of the files written with LF or with CR LF\n"
    "                        (the default: CR LF on Windows, LF elsewhere):\n"
    "                          unbundle --eol=crlf -C for-windows project.bundle\n"
    "  -h, --help            print this help:  unbundle --help\n"
    "  --version             print the version:  unbundle --version\n"
    "\n"
    "Names are written only beneath the folder: an absolute name, a \"..\" component or\n"
    "a symbolic link in the path is refused. Missing directories are made. Each file is\n"
    "written in full before it takes its name, and a bundle cut short never replaces a\n"
    "file. Bundles are made with bundle(1).\n"
    "\n"
    "Exit status: 0 when every member was written and every end line was met; 1 when a\n"
    "member was refused, failed or kept, a FILE could not be read, or a bundle ended\n"
    "early; 2 for a usage error, when nothing is read.\n";

// The codes of the options that have no short form.
enum : int { VERSION = 256, EOL };

constexpr OptionSpec OPTIONS[] = {
    {"directory", 'C', true, 'C'},
    {"eol", 0, true, EOL},
    {"help", 'h', false, 'h'},
    {"keep-old-files", 'k', false, 'k'},
    {"list", 't', false, 't'},
    {"verbose", 'v', false, 'v'},
    {"version", 0, false, VERSION},
};

constexpr CommandLine COMMAND_LINE{USAGE, OPTIONS};

struct Options {
    const char* directory;           // -C
    bool keep_old;                   // -k
    bool list;                       // -t
    bool verbose;                    // -v
    LineEnd line_end;                // --eol
    std::vector<const char*> files;  // the FILE operands, in order
};

// Takes one option or operand into `options`. Returns nothing to read on, else the exit status:
// --help and --version answer at once, wherever they stand.
std::optional<int> take_argument(Options& options, const Argument& argument)
{
    if (argument.kind == ArgumentKind::operand) {
        options.files.push_back(argument.value);
        return std::nullopt;
    }
    switch (argument.code) {
    case 'C':
        options.directory = argument.value;
        break;
    case 'k':
        options.keep_old = true;
        break;
    case 't':
        options.list = true;
        break;
    case 'v':
        options.verbose = true;
        break;
    case EOL:
        if (std::strcmp(argument.value, "lf") == 0)
            options.line_end = LineEnd::lf;
        else if (std::strcmp(argument.value, "crlf") == 0)
            options.line_end = LineEnd::crlf;
        else
            return usage_error(COMMAND_LINE, "--eol takes lf or crlf, not '" + escape_name(argument.value) + "'");
        break;
    case 'h':
        return print_text(std::string(USAGE) + "\n" + std::string(HELP));
    case VERSION:
        return print_text("unbundle " UNBUNDLE_VERSION "\n");
    }
    return std::nullopt;
}

// Opens one FILE operand into `handle`; "-" is standard input. False after reporting why it
// cannot be opened.
bool open_bundle(const char* operand, SystemHandle& handle)
{
    if (std::strcmp(operand, "-") == 0) {
        handle = standard_stream(StandardStream::input);
        return true;
    }
    if (int error = open_to_read(operand, handle)) {
        warn(escape_name(operand), std::strerror(error));
        return false;
    }
    return true;
}

int bad_directory(const char* directory, int error)
{
    // Like tar's -C, the folder must be there: a typing mistake should not make a new one.
    std::string why = "cannot unpack into '" + escape_name(directory) + "': " + std::strerror(error);
    return usage_error(COMMAND_LINE, error == ENOENT ? why + " (make it first)" : why);
}

// What every bundle of the run is handed to.
struct Session {
    const MemberHost& host;
    ExtractOptions extract;
    std::span<unsigned char> block;
};

// Sets `host` up for the run: the disk beneath -C's folder, or a listing. Returns nothing, or
// the exit status of a usage error.
std::optional<int> start_host(const Options& options, Output& out, MemberFiles& files, Listing& listing,
                              MemberHost& host)
{
    const char* folder = options.directory ? options.directory : ".";
    if (options.list) {
        // Listing writes nothing, but a -C that extraction could not use is still a mistake.
        MemberRoot* root = nullptr;
        if (int error = options.directory ? open_member_root(options.directory, root) : 0)
            return bad_directory(folder, error);
        close_member_root(root);
        listing = Listing{&out, options.verbose, 0, 0};
        host = listing_host(listing);
        return std::nullopt;
    }
    if (int error = open_member_files(files, options.directory, options.verbose ? &out : nullptr))
        return bad_directory(folder, error);
    host = disk_host(files);
    return std::nullopt;
}

// Unpacks, or lists, the bundle that one FILE operand names. Returns its exit status.
int extract_operand(const char* operand, const Session& session)
{
    SystemHandle handle = NO_HANDLE;
    if (!open_bundle(operand, handle))
        return 1;
    const bool standard_input = std::strcmp(operand, "-") == 0;
    std::string name = standard_input ? "standard input" : escape_name(operand);
    int status = extract_bundle(handle_source(handle), name, session.extract, session.host, session.block);
    if (!standard_input)
        (void)close_handle(handle);  // read-only: nothing to lose
    return status;
}

// The exit status once standard output is written out: a lost name or message is a failure too.
int finish(Output& out, bool listing, int status)
{
    // A listing's reader that stops reading (| head) has all it wanted: that needs no word.
    if (!output_flush(out) && !(listing && out.error == EPIPE))
        report_output_failure(out.error);
    if (out.error != 0 || warn_failed())
        return std::max(status, 1);
    return status;
}

}  // namespace

int command_main(int argc, char** argv)
{
    if (int error = start_member_writer()) {
        warn("cannot set up the process", std::strerror(error));
        return 1;
    }
    Options options{};
    options.line_end = HOST_LINE_END;
    if (std::optional<int> status = read_command_line(
            COMMAND_LINE, argc, argv, [&](const Argument& argument) { return take_argument(options, argument); }))
        return *status;
    if (options.files.empty() && is_terminal(standard_stream(StandardStream::input)))
        return usage_error(COMMAND_LINE, "standard input is a terminal: name a bundle FILE, or give one with '<'");
    if (options.files.empty())
        options.files.push_back("-");

    // Large buffers, on the heap and left unfilled: a page costs memory only once it is used.
    std::unique_ptr<Output> out(new Output);
    start_output(*out, standard_stream(StandardStream::output));
    std::unique_ptr<MemberFiles> files(new MemberFiles);
    Listing listing{};
    MemberHost host{};
    if (std::optional<int> status = start_host(options, *out, *files, listing, host))
        return *status;
    std::unique_ptr<unsigned char[]> block(new unsigned char[IO_BLOCK_SIZE]);
    const Session session{host, ExtractOptions{options.keep_old, options.line_end}, {block.get(), IO_BLOCK_SIZE}};

    int status = 0;
    for (const char* file : options.files) {
        status = std::max(status, extract_operand(file, session));
        // A listing that nobody reads any more ends the run; names announced by -v are a
        // courtesy, and the members of later bundles still go where they belong.
        if (options.list && out->error != 0)
            break;
    }
    if (!options.list)
        close_member_files(*files);
    return finish(*out, options.list, status);
}
