// The command line of bundle.
//
// bundle opens no file for writing, so unlike unbundle it need not claim closed standard
// descriptors: a closed standard output shows as an error before any file is read.
#include "bundle/names.h"
#include "create/create.h"
#include "create/output.h"
#include "platform/io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>

#ifndef UNBUNDLE_VERSION
#define UNBUNDLE_VERSION "unknown"
#endif

const char* const PROGRAM_NAME = "bundle";

namespace {

constexpr std::string_view USAGE =
    "usage: bundle [--add-final-newline] [--preamble FILE] [--] FILE...\n"
    "       bundle --list < BUNDLE\n";

constexpr std::string_view HELP =
    "\n"
    "Writes to standard output a bundle of the FILEs, in the order given, that unbundle\n"
    "turns back into the same files byte for byte: each file is a header line \"###\"\n"
    "followed by its name as given, then its lines; a line \"###EOF\" ends the bundle.\n"
    "\n"
    "Every file is checked before anything is written. A name that unbundle would\n"
    "refuse, a directory, and a file that the format cannot carry (a line that begins\n"
    "with \"###\", a zero, CR or Ctrl-Z byte, a last line without a line feed) are\n"
    "reported as FILE:LINE: REASON, and then nothing at all is written.\n"
    "\n"
    "  --preamble FILE       put the lines of FILE before the first header line\n"
    "  --add-final-newline   give a last line without a line feed one, and say so\n"
    "  --list                read a bundle on standard input and print, for each\n"
    "                        member, LINES<tab>BYTES<tab>NAME[<tab>refused: REASON]\n"
    "                        as unbundle would write it; then \"end line: found\" or\n"
    "                        \"end line: missing\". Creates no file.\n"
    "\n"
    "Exit status: 0 on success; 1 when a file was refused or failed (for --list: when\n"
    "unbundle would refuse a name or miss the end line); 2 for a usage error.\n";

int usage_error(const std::string& why)
{
    report("bundle: " + why + "\n" + std::string(USAGE));
    return 2;
}

int print(std::string_view text)
{
    if (!output_put(text) || !output_flush()) {
        report(std::string("bundle: standard output: ") + std::strerror(output_error()) + "\n");
        return 1;
    }
    return 0;
}

// Takes --preamble FILE or --preamble=FILE at argv[i]; false after a usage error.
bool take_preamble(int argc, char** argv, int& i, BundleRequest& request)
{
    std::string_view arg = argv[i];
    if (request.preamble) {
        usage_error("--preamble given twice");
        return false;
    }
    if (arg != "--preamble") {
        request.preamble = argv[i] + std::strlen("--preamble=");
        return true;
    }
    if (i + 1 == argc) {
        usage_error("--preamble needs a FILE");
        return false;
    }
    request.preamble = argv[++i];
    return true;
}

// Reads the options before the files into `request`. Returns the index of the first file, or
// -1 after a usage error has been reported.
int read_options(int argc, char** argv, BundleRequest& request)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--")
            return i + 1;
        if (arg.empty() || arg.front() != '-')
            return i;
        if (arg == "--add-final-newline") {
            request.add_final_newline = true;
        } else if (arg == "--preamble" || arg.starts_with("--preamble=")) {
            if (!take_preamble(argc, argv, i, request))
                return -1;
        } else if (arg == "--help" || arg == "--version" || arg == "--list") {
            usage_error("'" + std::string(arg) + "' stands alone");
            return -1;
        } else {
            usage_error("unknown option '" + escape_name(arg) + "'");
            return -1;
        }
    }
    return argc;
}

}  // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit on standard output we want EFBIG from write(), reported, rather
    // than a silent death.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
        report(std::string("bundle: cannot set up the process: ") + std::strerror(errno) + "\n");
        return 1;
    }

    if (argc == 2) {
        std::string_view only = argv[1];
        if (only == "--help")
            return print(std::string(USAGE) + std::string(HELP));
        if (only == "--version")
            return print("bundle " UNBUNDLE_VERSION "\n");
        if (only == "--list")
            return list_bundle();
    }

    BundleRequest request{};
    int first_file = read_options(argc, argv, request);
    if (first_file < 0)
        return 2;
    if (first_file >= argc)
        return usage_error("no FILE to bundle");
    request.files = std::span<char* const>(argv + first_file, static_cast<std::size_t>(argc - first_file));
    return create_bundle(request);
}
