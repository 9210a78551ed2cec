// The command line of bundle.
//
// bundle opens no file for writing, so unlike unbundle it need not claim closed standard
// descriptors: a closed standard output shows as an error before any file is read.
#include "bundle/names.h"
#include "create/create.h"
#include "platform/io.h"
#include "platform/output.h"
#include "platform/version.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

const char* const PROGRAM_NAME = "bundle";

namespace {

constexpr std::string_view USAGE =
    "usage: bundle [-0] [-C DIR] [-T LIST] [--add-final-newline] [--preamble FILE]\n"
    "              [--skip-refused] [--] FILE...\n"
    "       bundle -h | --help | --version";

constexpr std::string_view HELP =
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
    "all is written.\n"
    "\n"
    "  -T, --files-from=LIST  bundle the files named in LIST, one a line, where -T\n"
    "                         stands among the FILEs (\"-\": standard input):\n"
    "                           bundle -T names.txt > project.bundle\n"
    "  -0, --null             LIST entries end with a zero byte, not a line feed:\n"
    "                           git ls-files -z | bundle -0 -T - > repo.bundle\n"
    "  -C, --directory=DIR    take FILEs and LIST entries from DIR, names as given\n"
    "                         (LIST itself and the preamble are taken from here):\n"
    "                           bundle -C ~/project . > project.bundle\n"
    "  --skip-refused         leave out each file that would be refused, say so,\n"
    "                         and bundle the rest:\n"
    "                           bundle --skip-refused docs > docs.bundle\n"
    "  --add-final-newline    give a last line without a line feed one, and say so:\n"
    "                           bundle --add-final-newline notes.txt > notes.bundle\n"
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
    "Exit status: 0 on success; 1 when a file was refused or failed, or a LIST\n"
    "could not be read; 2 for a usage error. To see what a bundle holds, use\n"
    "unbundle -t (names) or unbundle -tv (lines, bytes and names).\n";

// Codes of the options that have no short form.
enum : int { ADD_FINAL_NEWLINE = 256, LIST, PREAMBLE, SKIP_REFUSED, VERSION };

constexpr option LONG_OPTIONS[] = {
    {"add-final-newline", no_argument, nullptr, ADD_FINAL_NEWLINE},
    {"directory", required_argument, nullptr, 'C'},
    {"files-from", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"list", no_argument, nullptr, LIST},
    {"null", no_argument, nullptr, '0'},
    {"preamble", required_argument, nullptr, PREAMBLE},
    {"skip-refused", no_argument, nullptr, SKIP_REFUSED},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

// The leading "-" hands operands over in place, as code 1, so that -T lists keep their place
// among them; the ":" lets a missing argument be told from an unknown option.
constexpr char SHORT_OPTIONS[] = "-:0C:hT:";

struct Options {
    BundleRequest bundle;
    const char* directory;  // -C DIR, or nullptr
    int alone;              // an option that stands alone ('h' or VERSION), or 0
    int given;              // options and operands
};

int usage_error(const std::string& why)
{
    complain(why + "\n" + std::string(USAGE));
    return 2;
}

const option* long_option(int code)
{
    const option* found = std::find_if(std::begin(LONG_OPTIONS), std::end(LONG_OPTIONS),
                                       [code](const option& o) { return o.name && o.val == code; });
    return found == std::end(LONG_OPTIONS) ? nullptr : found;
}

// How an option is spelt in full: "--help" for 'h'.
std::string long_name(int code)
{
    const option* found = long_option(code);
    return found ? std::string("--") + found->name : "-" + std::string(1, static_cast<char>(code));
}

// Why getopt_long returned '?'. optopt is 0 for an unknown long option (getopt_long has then
// moved past it), the option's code for a long option given an argument it does not take, and
// otherwise the unknown short option.
std::string option_error(char** argv)
{
    if (optopt == 0)
        return "unknown option '" + escape_name(argv[optind - 1]) + "'";
    if (long_option(optopt))
        return "'" + long_name(optopt) + "' takes no argument";
    return "unknown option '-" + escape_name(std::string(1, static_cast<char>(optopt))) + "'";
}

// --help or --version, given on its own.
int run_alone(int option)
{
    if (option == 'h')
        return print_text(std::string(USAGE) + "\n" + std::string(HELP));
    return print_text("bundle " UNBUNDLE_VERSION "\n");
}

// Returns false after a usage error has been reported.
bool add_operand(Options& options, const char* operand)
{
    // Standard input cannot be bundled (it has no name and cannot be read twice); whoever writes
    // "-" most likely has a list of names there.
    if (std::string_view(operand) == "-") {
        usage_error("'-' is not a FILE; for a list of FILEs on standard input, use -T -");
        return false;
    }
    options.bundle.sources.push_back(Source{operand, false});
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit on standard output we want EFBIG from write(), reported, rather
    // than a silent death.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        warn("cannot set up the process", std::strerror(errno));
        return 1;
    }

    Options options{};
    options.bundle.top = AT_FDCWD;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        ++options.given;
        switch (c) {
        case 1:
            if (!add_operand(options, optarg))
                return 2;
            break;
        case 'T':
            options.bundle.sources.push_back(Source{optarg, true});
            break;
        case '0':
            options.bundle.null_separated = true;
            break;
        case 'C':
            if (options.directory)
                return usage_error("-C given twice");
            options.directory = optarg;
            break;
        case PREAMBLE:
            if (options.bundle.preamble)
                return usage_error("--preamble given twice");
            options.bundle.preamble = optarg;
            break;
        case ADD_FINAL_NEWLINE:
            options.bundle.add_final_newline = true;
            break;
        case SKIP_REFUSED:
            options.bundle.skip_refused = true;
            break;
        case 'h':
        case VERSION:
            options.alone = c;
            break;
        case LIST:
            // Listing moved to unbundle, which lists with its own reading of the bundle.
            return usage_error("--list is now unbundle -t (unbundle -tv for lines and bytes too)");
        case ':':
            return usage_error("'" + escape_name(argv[optind - 1]) + "' needs an argument");
        default:
            return usage_error(option_error(argv));
        }
    }
    argc -= optind;
    argv += optind;
    // What follows "--".
    for (; argc > 0; --argc, ++argv) {
        ++options.given;
        if (!add_operand(options, *argv))
            return 2;
    }

    if (options.alone != 0) {
        if (options.given > 1)
            return usage_error("'" + long_name(options.alone) + "' stands alone");
        return run_alone(options.alone);
    }

    if (options.bundle.sources.empty())
        return usage_error("no FILE to bundle (for a list of FILEs on standard input, use -T -)");
    if (options.directory) {
        options.bundle.top = open(options.directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (options.bundle.top < 0)
            return usage_error("-C " + escape_name(options.directory) + ": " + std::strerror(errno));
    }

    // Large buffers, left unfilled: a page costs memory only once it is used.
    Output out;
    start_output(out, STDOUT_FILENO);
    std::array<unsigned char, IO_BLOCK_SIZE> block;
    int status = create_bundle(options.bundle, out, block);
    // A skipped file or an added line feed that nobody was told of is a failure too.
    return warn_failed() ? std::max(status, 1) : status;
}
