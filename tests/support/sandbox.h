// Running a built command as a user would, for the end-to-end tests of both commands: in a fresh
// directory, on input from a file or a pipe, with what it printed and how it ended kept apart.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Path relative to the directory looked at -> contents.
using Files = std::map<std::string, std::string>;

// The whole file, or "" if it cannot be read.
std::string read_file(const std::string& path);

// Creates or truncates `path` to hold exactly `data`, with exactly `mode` (whatever the umask).
// Failures are test failures.
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);

enum class Links { skipped, shown };

// The permission bits of `path` itself (not of a link's target).
mode_t mode_of(const std::string& path);

// Calls `done` every few milliseconds until it is true, for at most ten seconds; returns its last
// answer. For a test to wait on a program's progress without guessing at a time.
bool wait_until(const std::function<bool()>& done);

// Whether process `pid` holds a member file open: one without a name yet, or one under a
// temporary name (".unbundle-..."). Read from /proc: the tests run on Linux.
bool writing_member(pid_t pid);

// Every regular file under `top`/`rel`, keyed by its path from `top`; with Links::shown, every
// symbolic link too, as "-> target". Other kinds of file are left out: reading a FIFO would block.
Files files_under(const std::string& top, const std::string& rel = "", Links links = Links::skipped);

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args{};
    std::string cwd{};                     // default: the sandbox's work directory
    std::string stdin_path = "/dev/null";  // default: empty input
    std::function<void()> in_child{};      // runs in the child just before exec
    // A pipe from the test in place of stdin_path, written with Child::feed: the test then knows
    // how far the program can have read.
    bool pipe_input = false;
    // A pipe to the test in place of the stdout file, read from Child::output(): the program
    // blocks once the pipe is full, so the test can act while it is midway.
    bool pipe_output = false;
};

// A program started and not yet waited for.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // One that a failed assertion left behind is killed, so that it neither outlives the test nor
    // writes into a sandbox being removed.
    ~Child();

    pid_t pid() const { return pid_; }
    // The read end of its standard output, with Launch::pipe_output; else -1.
    int output() const { return output_; }

    // Writes all of `bytes` to its standard input; false if it stopped reading.
    bool feed(std::string_view bytes) const;
    void close_input();

    // Reads what is left of a piped standard output into `out`, then waits for the program to end.
    // Its standard input stays open until then, so that it does not end early on end of input.
    Result wait();
    // Ends its input, then waits.
    Result finish();

private:
    friend class Sandbox;
    Child(pid_t pid, int input, int output, std::string out_path, std::string err_path);

    pid_t pid_;
    int input_;
    int output_;
    std::string out_path_;
    std::string err_path_;
};

// A fresh directory for one test, removed with everything in it afterwards. Programs run in its
// subdirectory work/; beside that is room for files that they must not reach, and for the files
// that hold a run's input and output.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Every regular file and symbolic link under dir(), with its contents (a link: "-> target").
    Files files() const { return files_under(dir_, "", Links::shown); }

    Child start(const std::string& program, const Launch& launch) const;
    // Runs `program` to its end; with Launch::pipe_input its input is empty.
    Result run(const std::string& program, const Launch& launch) const;
    // Runs `program` on `input`: its standard input is a file beside dir() that holds it.
    Result run_on(const std::string& program, const std::string& input, Launch launch = {}) const;

private:
    std::string root_;
    std::string dir_;
};

// The options a --help text describes (its lines that begin "  -") that its usage lines (the
// text before its first empty line) leave out: a short form is looked for alone ("-C") or in a
// cluster ("[-dkt]"), a long one without a short form by its name ("--jobs"). Empty when the usage
// names every option.
std::vector<std::string> options_missing_from_usage(const std::string& help);

// A bash completion function, as bash runs it when Tab is pressed: `script` is sourced, then
// `function` called with COMP_WORDS set to `words` as bash splits a line ("--file=b" is three
// words, "--file = b") and COMP_CWORD to `word`. Returns the candidates it leaves in COMPREPLY,
// sorted; a failure to run, or a word on standard error, is a test failure.
std::vector<std::string> bash_completes(const Sandbox& box, const std::string& script, const std::string& function,
                                        const std::string& words, int word);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MEMORY_AS_BUILT = false;  // a sanitizer's own memory hides ours
#else
inline constexpr bool MEMORY_AS_BUILT = true;
#endif

// Peak resident memory of process `pid` so far, in KiB (VmHWM); -1 once it has ended.
long peak_memory_kib(pid_t pid);

}  // namespace test_support
