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
    remove_staged_members();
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
// arrives, and their default action ends the process; and pthread_sigmask leaves them out of every
// set it is given, so that putting a mask back with it lets them through again. Nothing here uses
// what they serve (thread cancellation, set*id across threads), so they are held back, and their
// mask put back, with the system call itself, which the library does not filter.

// The kernel's set of signals: signal n at bit n - 1, 64 or 128 of them.
using KernelSet = std::array<std::uint64_t, 2>;
const std::size_t KERNEL_SET_SIZE = (static_cast<std::size_t>(SIGRTMAX) + 63) / 64 * 8;
constexpr int FIRST_RESERVED = 32;  // the kernel's first real-time signal

int kernel_sigmask(int how, const KernelSet* set, KernelSet* before)
{
    return syscall(SYS_rt_sigprocmask, how, set ? set->data() : nullptr, before ? before->data() : nullptr,
                   KERNEL_SET_SIZE) == 0
               ? 0
               : errno;
}

KernelSet reserved_signals()
{
    KernelSet set{};
    for (int sig = FIRST_RESERVED; sig < SIGRTMIN; ++sig)
        set[static_cast<std::size_t>(sig - 1) / 64] |= std::uint64_t{1} << ((sig - 1) % 64);
    return set;
}

// The kernel's own sigaction, for SIG_IGN alone: no handler runs, so no return path is needed.
// Its fields are read by the kernel, not by this code.
struct KernelAction {
    // cppcheck-suppress unusedStructMember
    void (*handler)(int);
    // cppcheck-suppress unusedStructMember
    unsigned long flags;
    // cppcheck-suppress unusedStructMember
    void (*restorer)();
    // cppcheck-suppress unusedStructMember
    KernelSet mask;
};

// A thread the library starts lets the first of them through until its own code runs (the library
// takes it back for cancellation), and a signal sent to the process goes to any thread that lets
// it through: a mask alone leaves that moment open. So they are ignored besides: one that comes
// then, or comes while held and waits, is dropped. The layout of the kernel's sigaction is known
// here for the usual processors; elsewhere the mask alone is kept.
int ignore_reserved_signals()
{
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || defined(__arm__) || \
    (defined(__riscv) && __riscv_xlen == 64) || defined(__powerpc64__) || defined(__s390x__)
    for (int sig = FIRST_RESERVED; sig < SIGRTMIN; ++sig) {
        KernelAction ignore{SIG_IGN, 0, nullptr, {}};
        if (syscall(SYS_rt_sigaction, sig, &ignore, nullptr, KERNEL_SET_SIZE) != 0)
            return errno;
    }
#endif
    return 0;
}

int hold_reserved_signals()
{
    const KernelSet held = reserved_signals();
    if (int error = kernel_sigmask(SIG_BLOCK, &held, nullptr))
        return error;
    return ignore_reserved_signals();
}

// Every signal, held back or put back as it was, 32 and 33 included.
int hold_every_signal(KernelSet& before)
{
    KernelSet all;
    all.fill(~std::uint64_t{0});
    return kernel_sigmask(SIG_BLOCK, &all, &before);
}

int restore_signals(const KernelSet& before)
{
    return kernel_sigmask(SIG_SETMASK, &before, nullptr);
}
#else
// Elsewhere the C library keeps no signal for itself that could end the process.
int hold_reserved_signals()
{
    return 0;
}

using KernelSet = sigset_t;

int hold_every_signal(sigset_t& before)
{
    sigset_t all{};
    (void)sigfillset(&all);  // cannot fail for a set of our own
    return pthread_sigmask(SIG_BLOCK, &all, &before);
}

int restore_signals(const sigset_t& before)
{
    return pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    KernelSet before{};
    if (int error = hold_every_signal(before))
        return error;
    int result = start();
    if (int error = restore_signals(before))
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

int spare_descriptors(int wanted)
{
    // Counted by taking them: only the system knows what else holds one, and it answers at once.
    std::array<int, 64> taken{};
    int count = 0;
    for (; count < wanted && count < static_cast<int>(taken.size()); ++count) {
        taken[static_cast<std::size_t>(count)] = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        if (taken[static_cast<std::size_t>(count)] < 0)
            break;
    }
    for (int i = 0; i < count; ++i)
        (void)close(taken[static_cast<std::size_t>(i)]);  // a copy of a descriptor we hold
    return count;
}

int unforeseeable_bytes(void* out, std::size_t count)
{
    return getentropy(out, count) == 0 ? 0 : errno;
}
