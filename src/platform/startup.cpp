// The process around the driver: standard descriptors, command line, signals, standard input
// and standard error.
#include "platform/cleanup.h"
#include "platform/io.h"
#include "platform/platform.h"

#include "bundle/names.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#ifndef UNBUNDLE_VERSION
#define UNBUNDLE_VERSION "unknown"
#endif

namespace {

bool standard_input_closed;

std::ptrdiff_t read_input(void*, unsigned char* buf, std::size_t cap)
{
    if (standard_input_closed) {
        errno = EBADF;
        return -1;
    }
    return read_retrying(STDIN_FILENO, buf, cap);
}

// A member file must never land on descriptor 0, 1 or 2 because one of them was closed when we
// started: our messages would go into it. Hold each closed one with /dev/null.
bool claim_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (held != fd)
            return false;
        if (fd == STDIN_FILENO)
            standard_input_closed = true;
    }
    return true;
}

void on_fatal_signal(int sig)
{
    remove_member_in_progress();
    // Neither can fail for a signal we installed a handler for; a handler has no one to tell.
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

bool install_signal_handlers()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) != 0)
            return false;
        // A signal ignored by whoever started us (nohup, a background job) stays ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction action{};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        if (sigaction(sig, &action, nullptr) != 0)
            return false;
    }
    // Past a file-size limit we want EFBIG from write(), so the member is reported and removed,
    // not a silent death with a temporary file left behind.
    return signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
}

constexpr std::string_view USAGE = "usage: unbundle < BUNDLE\n";
constexpr std::string_view HELP =
    "usage: unbundle < BUNDLE\n"
    "\n"
    "Unpacks the bundle on standard input into files in the current directory.\n"
    "Lines before the first header line are ignored. A header line is \"###\" followed\n"
    "by a file name; the lines after it, up to the next line that begins with \"###\",\n"
    "become that file. A line that begins with \"###EOF\" ends the bundle.\n"
    "\n"
    "Names are written only beneath the current directory; directories are not created.\n"
    "Each file is written in full under a temporary name before it replaces the old one.\n"
    "\n"
    "Exit status: 0 when every member was written and the end line was met; 1 when a\n"
    "member failed or the bundle ended early; 2 for a usage error.\n";

}  // namespace

ByteSource standard_input()
{
    return ByteSource{read_input, nullptr};
}

void write_diagnostic(std::string_view line)
{
    // Standard error is the last place to report to: if it fails, the exit status still tells.
    (void)write_all(STDERR_FILENO, line.data(), line.size());
}

int run_program(int argc, char** argv, int (*entry)())
{
    if (!claim_standard_descriptors() || !install_signal_handlers()) {
        write_diagnostic(std::string("unbundle: cannot set up the process: ") + std::strerror(errno) + "\n");
        return 1;
    }
    if (argc > 1) {
        std::string_view arg = argv[1];
        std::string_view text;
        if (argc == 2 && arg == "--help")
            text = HELP;
        else if (argc == 2 && arg == "--version")
            text = "unbundle " UNBUNDLE_VERSION "\n";
        if (text.empty()) {
            write_diagnostic("unbundle: unexpected argument '" + escape_name(arg) + "'\n" + std::string(USAGE));
            return 2;
        }
        if (int error = write_all(STDOUT_FILENO, text.data(), text.size())) {
            write_diagnostic(std::string("unbundle: standard output: ") + std::strerror(error) + "\n");
            return 1;
        }
        return 0;
    }
    return entry();
}
