// Start-up on a POSIX system: the standard descriptors, and what signals do.
#include "platform/process.h"

#include "platform/posix/member_files.h"
#include "platform/posix/standard_streams.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/syscall.h>
#endif

namespace {

// A member file must never land on descriptor 0, 1 or 2 because one of them was closed when we
// started: our messages would go into it. Hold each closed one with /dev/null, and remember that
// it was closed, so that what we would have read or written there fails as it would have.
int claim_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int held = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (held != fd)
            return held < 0 ? errno : EBADF;
        note_closed_at_start(fd);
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

#ifdef __linux__
// Linux's C libraries keep the first real-time signals (32 and 33, with some libraries 34 too) for
// their threads: sigaction refuses them, so no handler of ours can remove a member file when one
// arrives, and their default action ends the process. Nothing here uses what they serve (thread
// cancellation, set*id across threads), so they are held back with the system call itself, which
// the library does not filter: sent to us, they wait unseen and the run goes on.
int hold_reserved_signals()
{
    std::array<std::uint64_t, 2> held{};  // the kernel's set: signal n at bit n - 1, 64 or 128 of them
    const int first_reserved = 32;         // the kernel's first real-time signal
    for (int sig = first_reserved; sig < SIGRTMIN; ++sig)
        held[static_cast<std::size_t>(sig - 1) / 64] |= std::uint64_t{1} << ((sig - 1) % 64);
    const std::size_t set_size = (static_cast<std::size_t>(SIGRTMAX) + 63) / 64 * 8;
    return syscall(SYS_rt_sigprocmask, SIG_BLOCK, held.data(), nullptr, set_size) == 0 ? 0 : errno;
}
#else
// Elsewhere the C library keeps no signal for itself that could end the process.
int hold_reserved_signals()
{
    return 0;
}
#endif

int install_signal_handlers()
{
    // Always 0 where the C library keeps no signal (so cppcheck, which reads that version, says).
    // cppcheck-suppress knownConditionTrueFalse
    if (int error = hold_reserved_signals())
        return error;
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

int set_up_process_for_files()
{
    if (int error = claim_standard_descriptors())
        return error;
    return install_signal_handlers();
}

int set_up_process_for_streams()
{
    for (int sig : {SIGXFSZ, SIGPIPE}) {
        if (signal(sig, SIG_IGN) == SIG_ERR)
            return errno;
    }
    return 0;
}

int with_signals_held(const std::function<int()>& start)
{
    sigset_t all{};
    sigset_t before{};
    (void)sigfillset(&all);  // cannot fail for a set of our own
    if (int error = pthread_sigmask(SIG_BLOCK, &all, &before))
        return error;
    int result = start();
    if (int error = pthread_sigmask(SIG_SETMASK, &before, nullptr))
        return result != 0 ? result : error;
    return result;
}

#ifdef __linux__
// The processors this process may run on, as a cpuset or taskset leaves them.
int usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<int>(online) : 1;
}
#else
int usable_processors()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<int>(online) : 1;
}
#endif
