// Start-up on a POSIX system: the standard descriptors, and what signals do.
#include "platform/process.h"

#include "platform/posix/member_files.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace {

// A member file must never land on descriptor 0, 1 or 2 because one of them was closed when we
// started: our messages would go into it. Hold each closed one with /dev/null.
int claim_standard_descriptors(bool& input_was_closed)
{
    input_was_closed = false;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (held != fd)
            return held < 0 ? errno : EBADF;
        if (fd == STDIN_FILENO)
            input_was_closed = true;
    }
    return 0;
}

void on_fatal_signal(int sig)
{
    remove_members_in_progress();
    // Neither can fail for a signal we installed a handler for; a handler has no one to tell.
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

#if defined(__SANITIZE_ADDRESS__)
#define UNBUNDLE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNBUNDLE_SANITIZED 1
#endif
#endif

// Every signal that a handler can catch and whose default action ends the process. Those whose
// default is to stop, continue or do nothing are left alone: the run goes on after them.
constexpr int FATAL_SIGNALS[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM,
    SIGPROF, SIGSYS,
#ifndef UNBUNDLE_SANITIZED
    // A sanitizer build keeps its own handlers for faults, or it could not report them.
    SIGILL, SIGBUS, SIGFPE, SIGSEGV,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
#ifdef __linux__
    // Elsewhere the default for these is to ignore them, or they do not exist.
    SIGSTKFLT, SIGIO, SIGPWR,
#endif
};

int catch_signal(int sig)
{
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) != 0)
        return errno;
    // A signal ignored by whoever started us (nohup, a background job) stays ignored.
    if (old.sa_handler == SIG_IGN)
        return 0;
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? 0 : errno;
}

int install_signal_handlers()
{
    int error = 0;
    for (std::size_t i = 0; i < std::size(FATAL_SIGNALS) && error == 0; ++i)
        error = catch_signal(FATAL_SIGNALS[i]);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && error == 0; ++sig)
        error = catch_signal(sig);
#endif
    if (error != 0)
        return error;
    // Two signals are better as errors from write(): past a file-size limit, EFBIG, so that the
    // member is reported and removed; and a reader of a message or listing that went away, EPIPE,
    // so that a lost message never stops the members from being written.
    for (int sig : {SIGXFSZ, SIGPIPE}) {
        if (signal(sig, SIG_IGN) == SIG_ERR)
            return errno;
    }
    return 0;
}

}  // namespace

int start_member_writer(bool& input_was_closed)
{
    if (int error = claim_standard_descriptors(input_was_closed))
        return error;
    return install_signal_handlers();
}

int start_stream_writer()
{
    return signal(SIGXFSZ, SIG_IGN) == SIG_ERR ? errno : 0;
}
