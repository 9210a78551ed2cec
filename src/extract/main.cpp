// The command line of unbundle: options, then each bundle named on it in turn.
#include "bundle/names.h"
#include "extract/extract.h"
#include "extract/listing.h"
#include "platform/io.h"
#include "platform/member_file.h"
#include "platform/output.h"
#include "platform/startup.h"
#include "platform/version.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

const char* const PROGRAM_NAME = "unbundle";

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
    "  -C, --directory=DIR   unpack beneath DIR (it must exist) instead of here:\n"
    "                          unbundle -C out project.bundle\n"
    "  -k, --keep-old-files  replace nothing: a file that exists is kept:\n"
    "                          unbundle -k project.bundle\n"
    "  -t, --list            write nothing; print the name of each member:\n"
    "                          unbundle -t project.bundle\n"
    "  -v, --verbose         name each file as it is written; with -t, print\n"
    "                        LINES<tab>BYTES<tab>NAME of each member:\n"
    "                          unbundle -tv project.bundle\n"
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

// The code of --version, which has no short form.
constexpr int VERSION = 256;

constexpr option LONG_OPTIONS[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"help", no_argument, nullptr, 'h'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"list", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

struct Options {
    const char* directory;  // -C
    bool keep_old;          // -k
    bool list;              // -t
    bool verbose;           // -v
};

int usage_error(const std::string& why)
{
    complain(why + "\n" + std::string(USAGE));
    return 2;
}

// Reads the options into `options`. Returns -1 when they are all read, else the exit status.
int read_options(int argc, char** argv, Options& options)
{
    opterr = 0;  // our own words, in our own format
    for (int c; (c = getopt_long(argc, argv, ":C:hktv", LONG_OPTIONS, nullptr)) != -1;) {
        switch (c) {
        case 'C':
            options.directory = optarg;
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
        case 'h':
            return print_text(std::string(USAGE) + "\n" + std::string(HELP));
        case VERSION:
            return print_text("unbundle " UNBUNDLE_VERSION "\n");
        case ':':
            return usage_error("option '" + escape_name(argv[optind - 1]) + "' needs an argument");
        default:
            if (optopt != 0)
                return usage_error(std::string("unknown option '-") + escape_name(std::string(1, static_cast<char>(optopt))) + "'");
            return usage_error("unknown option '" + escape_name(argv[optind - 1]) + "'");
        }
    }
    return -1;
}

// Opens one FILE operand into `fd`; "-" is standard input, -1 when it was closed before we
// started. False after reporting why it cannot be opened.
bool open_bundle(const char* operand, bool input_was_closed, int& fd)
{
    if (std::strcmp(operand, "-") == 0) {
        fd = input_was_closed ? -1 : STDIN_FILENO;
        return true;
    }
    fd = open(operand, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        warn(escape_name(operand), std::strerror(errno));
    return fd >= 0;
}

// 0 when `path` is a directory, else why not.
int directory_error(const char* path)
{
    struct stat st{};
    if (stat(path, &st) != 0)
        return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int bad_directory(const char* directory, int error)
{
    // Like tar's -C, the folder must be there: a typing mistake should not make a new one.
    std::string why = "cannot unpack into '" + escape_name(directory) + "': " + std::strerror(error);
    return usage_error(error == ENOENT ? why + " (make it first)" : why);
}

// What every bundle of the run is handed to.
struct Session {
    const MemberHost& host;
    ExtractOptions extract;
    bool input_was_closed;
    std::span<unsigned char> block;
};

// Sets `host` up for the run: the disk beneath -C's folder, or a listing. Returns -1, or the
// exit status of a usage error.
int start_host(const Options& options, Output& out, MemberFiles& files, Listing& listing, MemberHost& host)
{
    if (options.list) {
        // Listing writes nothing, but a -C that extraction could not use is still a mistake.
        if (int error = options.directory ? directory_error(options.directory) : 0)
            return bad_directory(options.directory, error);
        listing = Listing{&out, options.verbose, 0, 0};
        host = listing_host(listing);
        return -1;
    }
    if (int error = open_member_root(files, options.directory, options.verbose ? &out : nullptr))
        return bad_directory(options.directory ? options.directory : ".", error);
    host = disk_host(files);
    return -1;
}

// Unpacks, or lists, the bundle that one FILE operand names. Returns its exit status.
int extract_operand(const char* operand, const Session& session)
{
    int fd = -1;
    if (!open_bundle(operand, session.input_was_closed, fd))
        return 1;
    std::string name = std::strcmp(operand, "-") == 0 ? "standard input" : escape_name(operand);
    int status = extract_bundle(descriptor_source(fd), name, session.extract, session.host, session.block);
    if (fd > STDIN_FILENO)
        (void)close(fd);  // read-only: nothing to lose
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

int main(int argc, char** argv)
{
    bool input_was_closed = false;
    if (int error = start_process(input_was_closed)) {
        warn("cannot set up the process", std::strerror(error));
        return 1;
    }
    Options options{};
    if (int status = read_options(argc, argv, options); status >= 0)
        return status;
    argc -= optind;
    argv += optind;
    if (argc == 0 && isatty(STDIN_FILENO))
        return usage_error("standard input is a terminal: name a bundle FILE, or give one with '<'");

    // Large buffers, left unfilled: a page costs memory only once it is used.
    Output out;
    start_output(out, STDOUT_FILENO);
    MemberFiles files;
    Listing listing{};
    MemberHost host{};
    if (int status = start_host(options, out, files, listing, host); status >= 0)
        return status;
    std::array<unsigned char, IO_BLOCK_SIZE> block;
    const Session session{host, ExtractOptions{options.keep_old}, input_was_closed, block};

    int status = argc == 0 ? extract_operand("-", session) : 0;
    // A listing that nobody reads any more ends the run.
    for (; argc > 0 && out.error == 0; --argc, ++argv)
        status = std::max(status, extract_operand(*argv, session));
    if (!options.list)
        close_member_root(files);
    return finish(out, options.list, status);
}
