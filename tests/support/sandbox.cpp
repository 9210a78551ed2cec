/*
 * Starts a built program in a fresh temporary directory, with its standard input from a file or a
 * pipe and its standard output and error in files or a pipe, and collects how it ended.
 * Sandbox::start forks, puts descriptors 0 to 2 in place in the child with install(), changes into
 * the work directory and execs; the parent keeps only its own pipe ends, inside a Child.
 * Child::wait drains a piped output, reaps the process and reads the stdout and stderr files back,
 * while the destructor kills and reaps a child that was never waited for. The other helpers read
 * and write files, list a tree, poll a condition and look into /proc.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace test_support {

std::string read_file(const std::string& path)
{
    // A path that cannot be opened yields no characters, so the result is empty rather than an
    // error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode)
{
    // O_TRUNC empties an existing file, and the mode given here applies only when the file is
    // created, and then less the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A fatal assertion returns from write_file only; the calling test goes on to its later
    // checks.
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << path;
    ASSERT_EQ(close(fd), 0) << path;
    // chmod sets the exact bits whatever the umask or an older file's mode: 0666 under umask 027
    // would otherwise come out 0640, and an existing file would keep its old mode.
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

Files files_under(const std::string& top, const std::string& rel, Links links)
{
    Files found;
    // A std::function lets the lambda call itself for each subdirectory; `here` is the path
    // relative to `top`, and empty for `top` itself.
    std::function<void(const std::string&)> collect = [&](const std::string& here) {
        DIR* d = opendir((here.empty() ? top : top + "/" + here).c_str());
        // A directory that cannot be opened adds nothing.
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string r = here.empty() ? name : here + "/" + name;
            std::string full = top + "/" + r;
            struct stat st{};
            // lstat, not stat, so a link to a directory is reported as a link (or skipped) and
            // never descended into.
            lstat(full.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                collect(r);
            } else if (S_ISLNK(st.st_mode) && links == Links::shown) {
                char target[4096];
                // readlink does not end the target with a NUL, so its length n bounds the string;
                // a failed read gives an empty target.
                ssize_t n = readlink(full.c_str(), target, sizeof target);
                found[r] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            } else if (S_ISREG(st.st_mode)) {
                found[r] = read_file(full);
            }
        }
        closedir(d);
    };
    collect(rel);
    return found;
}

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    return st.st_mode & 07777;
}

bool wait_until(const std::function<bool()>& done)
{
    // 2000 rounds of 5 ms make about ten seconds; the call after the loop gives `done` one more
    // chance after the last sleep.
    for (int i = 0; i < 2000; ++i) {
        if (done())
            return true;
        // poll with no descriptors is a sleep of 5 ms.
        poll(nullptr, 0, 5);
    }
    return done();
}

bool writing_member(pid_t pid)
{
    // Each entry of /proc/PID/fd is a link to what that descriptor holds; a directory that cannot
    // be opened, as for an ended process, counts as not writing.
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[4096];
        // readlinkat against the directory's own descriptor resolves each entry; "." and ".." are
        // not links, so n is negative and the view empty.
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
        std::string_view t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        // A ".unbundle-" path is a member's temporary file; the kernel appends " (deleted)" to the
        // target of a file that has no name left.
        if (t.find("/.unbundle-") != std::string_view::npos || t.ends_with(" (deleted)"))
            found = true;
    }
    closedir(d);
    return found;
}

namespace {

Result wait_for(pid_t pid, const std::string& out_path, const std::string& err_path)
{
    Result r;
    int status = 0;
    // The wait is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit sets status; a death by signal leaves status at -1 and records the signal.
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    // An empty out_path means the output was piped, and Child::wait fills r.out itself.
    if (!out_path.empty())
        r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

void close_if_open(int& fd)
{
    if (fd >= 0)
        close(fd);
    // Resetting to -1 makes a second call, such as the destructor after close_input, close nothing
    // twice.
    fd = -1;
}

// In the child: `in`, `out` and `err` become descriptors 0, 1 and 2, whichever of those numbers
// they had themselves. Every other one of them is closed on exec.
bool install(int in, int out, int err)
{
    // A descriptor already numbered 0 to 2 could be overwritten by an earlier dup2 (an `err` at 0
    // would be lost once `in` is copied to 0), so each such one is first copied above 2; this also
    // avoids a dup2 onto its own number, which would leave close-on-exec set.
    int high[3] = {in, out, err};
    for (int& fd : high) {
        if (fd >= 0 && fd <= STDERR_FILENO)
            fd = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // A failed open in the child arrives here as -1 and fails the install.
        if (fd < 0)
            return false;
    }
    for (int to = 0; to < 3; ++to) {
        // dup2 clears close-on-exec on the new number, so only 0, 1 and 2 survive the exec.
        if (dup2(high[to], to) < 0)
            return false;
    }
    return true;
}

}  // namespace

Child::Child(pid_t pid, int input, int output, std::string out_path, std::string err_path)
    : pid_(pid), input_(input), output_(output), out_path_(std::move(out_path)), err_path_(std::move(err_path))
{
}

// The moved-from Child holds -1 everywhere, so its destructor neither closes these descriptors nor
// kills the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_))
{
}

Child::~Child()
{
    // Input goes first, so a program waiting on it sees end of input; the kill and reap are
    // skipped once wait() has taken the pid.
    close_if_open(input_);
    close_if_open(output_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::feed(std::string_view bytes) const
{
    while (!bytes.empty()) {
        // At most 64 KiB per write; a pipe may accept fewer bytes, and the loop goes on from what
        // was taken.
        ssize_t n = write(input_, bytes.data(), std::min<std::size_t>(bytes.size(), 64 * 1024));
        if (n < 0 && errno == EINTR)
            continue;
        // With SIGPIPE ignored in start(), a reader that has gone makes write fail with EPIPE here
        // instead of killing the test.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Child::close_input()
{
    close_if_open(input_);
}

Result Child::wait()
{
    bool piped = output_ >= 0;
    std::string out;
    if (piped) {
        char buf[65536];
        // End of file comes only when every holder of the write end, the program included, has
        // closed it; EINTR retries, any other error stops reading.
        for (ssize_t n; (n = read(output_, buf, sizeof buf)) != 0;) {
            if (n > 0)
                out.append(buf, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        }
        close_if_open(output_);
    }
    // The exchange marks the pid as reaped, so the destructor does not kill or wait again.
    Result r = wait_for(std::exchange(pid_, -1), out_path_, err_path_);
    close_if_open(input_);
    if (piped)
        r.out = std::move(out);
    return r;
}

Result Child::finish()
{
    close_input();
    return wait();
}

Sandbox::Sandbox()
{
    const char* tmp = std::getenv("TMPDIR");
    // The pattern is TMPDIR (or /tmp when unset or empty), the test binary's short name and six
    // Xs, which mkdtemp replaces in a writable copy.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + program_invocation_short_name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error(pattern + ": " + std::strerror(errno));
    root_ = buf.data();
    // Programs run in work/; the stdin, stdout and stderr files of runs sit beside it in root_.
    dir_ = root_ + "/work";
    if (mkdir(dir_.c_str(), 0755) != 0)
        throw std::runtime_error(dir_ + ": " + std::strerror(errno));
}

Sandbox::~Sandbox()
{
    // FTW_DEPTH visits contents before their directory, so remove() deletes each directory once it
    // is empty; FTW_PHYS removes links without following them; 16 is the most descriptors nftw may
    // hold open.
    nftw(root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

Child Sandbox::start(const std::string& program, const Launch& launch) const
{
    // Each end is closed on exec, so that no other child holds a pipe open and keeps its reader
    // from seeing the end.
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    auto give_up = [&](const char* what) {
        std::string message = std::string(what) + ": " + std::strerror(errno);
        for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]})
            close_if_open(*fd);
        throw std::runtime_error(message);
    };
    if (launch.pipe_input) {
        // A write to a pipe whose reader died must fail in feed(), not end the test.
        signal(SIGPIPE, SIG_IGN);
        if (pipe2(in_pipe, O_CLOEXEC) != 0)
            give_up("pipe");
    }
    if (launch.pipe_output && pipe2(out_pipe, O_CLOEXEC) != 0)
        give_up("pipe");
    // With pipe_output no stdout file is used, and the empty path tells wait_for not to read one.
    std::string out_path = launch.pipe_output ? "" : root_ + "/stdout", err_path = root_ + "/stderr";

    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals stay ignored across exec, so the child restores the default before
        // running the program.
        signal(SIGPIPE, SIG_DFL);
        // A failed open gives -1, which makes install() fail and the child exit 127.
        int in = launch.pipe_input ? in_pipe[0] : open(launch.stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
        int out = launch.pipe_output ? out_pipe[1]
                                     : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Exit 127 on any setup failure, as a shell reports a command it could not run; _exit runs
        // none of the parent's exit handlers in the child.
        if (!install(in, out, err) || chdir(launch.cwd.empty() ? dir_.c_str() : launch.cwd.c_str()) != 0)
            _exit(127);
        // in_child runs after the descriptors and directory are in place, so a change such as a
        // umask or close(0) applies to the program alone.
        if (launch.in_child)
            launch.in_child();
        // A copy, because execv takes non-const char* and `launch` is const.
        std::vector<std::string> args = launch.args;
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0)
        give_up("fork");
    // The child's ends: only the child may hold them, or the pipes would never report their end.
    close_if_open(in_pipe[0]);
    close_if_open(out_pipe[1]);
    // The child's pid and the parent's pipe ends (-1 where not piped) now belong to the Child.
    return Child(pid, in_pipe[1], out_pipe[0], out_path, err_path);
}

Result Sandbox::run(const std::string& program, const Launch& launch) const
{
    // finish() closes a piped input first, so with pipe_input the program reads an empty input.
    return start(program, launch).finish();
}

Result Sandbox::run_on(const std::string& program, const std::string& input, Launch launch) const
{
    // The input file sits in root_, beside work/, so it never shows among the files a test
    // compares.
    launch.stdin_path = root_ + "/stdin";
    write_file(launch.stdin_path, input);
    return run(program, launch);
}

std::vector<std::string> options_missing_from_usage(const std::string& help)
{
    // The usage is all the text before the first empty line; with no empty line, find gives npos
    // and the whole help counts as usage.
    const std::string usage = help.substr(0, help.find("\n\n"));
    std::vector<std::string> missing;
    std::istringstream lines(help.substr(usage.size()));
    for (std::string line; std::getline(lines, line);) {
        // Only lines indented two spaces and starting with a dash describe options; a "  -- " line
        // is skipped.
        if (!line.starts_with("  -") || line.starts_with("  -- "))
            continue;
        // The option runs to the first space, comma, = or [: "  -C, --dir=DIR" gives "-C".
        std::string option = line.substr(2, line.find_first_of(" ,=[", 2) - 2);
        // Named when followed in the usage by a space, ], =, [ or a line feed, or when it ends the
        // usage: "-C" is found in "[-C DIR]".
        bool named = usage.find(option + " ") != std::string::npos || usage.find(option + "]") != std::string::npos ||
                     usage.find(option + "=") != std::string::npos || usage.find(option + "[") != std::string::npos ||
                     usage.find(option + "\n") != std::string::npos || usage.ends_with(option);
        if (!named && option.size() == 2) {
            // In a cluster of short options: "[-" then letters, this one among them.
            for (std::size_t at = usage.find("[-"); at != std::string::npos && !named; at = usage.find("[-", at + 1)) {
                std::size_t end = at + 2;
                while (end < usage.size() && std::isalnum(static_cast<unsigned char>(usage[end])))
                    ++end;
                // For "-k", "[-dkt]" holds the letters "dkt" with k among them and ends in ]; "[-C
                // DIR]" stops at the space, not at ], so it is no cluster.
                named = usage.substr(at + 2, end - at - 2).find(option[1]) != std::string::npos && usage[end] == ']';
            }
        }
        if (!named)
            missing.push_back(option);
    }
    return missing;
}

std::vector<std::string> bash_completes(const Sandbox& box, const std::string& script, const std::string& function,
                                        const std::string& words, int word)
{
    // One bash -c line sources the script, sets COMP_WORDS and COMP_CWORD, calls the function and
    // prints each COMPREPLY entry on its own line; `words` goes in unquoted, so bash splits it.
    const std::string command = "source '" + script + "' && COMP_WORDS=(" + words + ") && COMP_CWORD=" +
                                std::to_string(word) + " && " + function + " && printf '%s\\n' \"${COMPREPLY[@]}\"";
    // --norc keeps a startup file from adding candidates or output.
    Result r = box.run("/bin/bash", {.args = {"--norc", "-c", command}});
    EXPECT_EQ(r.status, 0) << words << ": " << r.err;
    EXPECT_EQ(r.err, "") << words;
    std::vector<std::string> candidates;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // With COMPREPLY empty, printf still prints one empty line, which is dropped here.
        if (!line.empty())
            candidates.push_back(line);
    }
    std::sort(candidates.begin(), candidates.end());
    return candidates;
}

long peak_memory_kib(pid_t pid)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = status.find("VmHWM:");
    // With no status file or no VmHWM line the result is -1; otherwise atol reads the number after
    // the six-character label, skipping the spaces before it and stopping at " kB".
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace test_support
