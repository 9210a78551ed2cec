// Bundling in two passes, reading each file twice rather than holding any of it.
//
// The check pass opens every input, refuses what the format cannot carry, and keeps a stamp of
// each file (device, inode, size, modification time). One refusal anywhere and the run ends there,
// every refused input reported, nothing written.
//
// The write pass opens each file again and compares its stamp, then copies it to standard output
// while checking it again: the bytes written are bytes that passed the check, so a file that
// changes in between cannot slip a marker line or a CR into the output. A change seen in this pass
// stops the run before the end line, so unbundle too reports the bundle as cut short.
#include "create/create.h"

#include "bundle/bundle.h"
#include "bundle/names.h"
#include "create/carry.h"
#include "create/output.h"
#include "platform/io.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t CHECK_BLOCK_SIZE = 128 * 1024;
// The write pass reads into the output buffer; below this much room it is written out first.
constexpr std::size_t LEAST_READ = 16 * 1024;
constexpr char CHANGED[] = "changed after it was checked";

struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
};

struct Input {
    const char* path;
    bool member;  // false for the preamble
    Stamp stamp;  // as the check pass found it
};

Stamp stamp_of(const struct stat& st)
{
    return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool same_stamp(const Stamp& a, const Stamp& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

void report_file(const char* path, std::string_view reason)
{
    report("bundle: " + escape_name(path) + ": " + std::string(reason) + "\n");
}

void report_line(const char* path, std::uint64_t line, std::string_view reason)
{
    report("bundle: " + escape_name(path) + ":" + std::to_string(line) + ": " + std::string(reason) + "\n");
}

// For a failure in the write pass, which ends the run: whether anything reached standard output.
std::string aftermath()
{
    return output_started() ? "; the bundle on standard output is incomplete" : "; nothing was written";
}

bool stop_at_file(const char* path, std::string_view reason)
{
    report_file(path, std::string(reason) + aftermath());
    return false;
}

bool stop_at_output()
{
    report(std::string("bundle: standard output: ") + std::strerror(output_error()) + "\n");
    return false;
}

// O_NONBLOCK keeps a FIFO from hanging the open; it is refused as not a regular file, and a
// regular file's reads ignore the flag.
int open_input(const char* path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

bool check_open_input(int fd, Input& input, const struct stat& standard_output, bool add_final_newline)
{
    static unsigned char block[CHECK_BLOCK_SIZE];
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        report_file(input.path, std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        report_file(input.path, std::strerror(EISDIR));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        report_file(input.path, "not a regular file");
        return false;
    }
    if (S_ISREG(standard_output.st_mode) && st.st_dev == standard_output.st_dev && st.st_ino == standard_output.st_ino) {
        report_file(input.path, "is the standard output");
        return false;
    }
    input.stamp = stamp_of(st);

    ContentScan scan = start_content_scan();
    for (;;) {
        std::ptrdiff_t n = read_retrying(fd, block, sizeof block);
        if (n < 0) {
            report_file(input.path, std::strerror(errno));
            return false;
        }
        if (n == 0 || !scan_content(scan, {block, static_cast<std::size_t>(n)}))
            break;
    }
    finish_content_scan(scan);
    bool accepted = scan.problem == ContentProblem::none ||
                    (scan.problem == ContentProblem::no_final_newline && add_final_newline);
    if (!accepted) {
        report_line(input.path, problem_line(scan), describe_content_problem(scan.problem));
        return false;
    }
    if (scan.bytes != static_cast<std::uint64_t>(st.st_size)) {
        // Also what a file whose size says nothing of its contents (as under /proc) looks like.
        report_file(input.path, "changed while it was being checked: its size is not the number of bytes read");
        return false;
    }
    return true;
}

bool check_input(Input& input, const struct stat& standard_output, bool add_final_newline)
{
    if (input.member) {
        if (const char* refusal = header_name_refusal(input.path)) {
            report_file(input.path, refusal);
            return false;
        }
    }
    int fd = open_input(input.path);
    if (fd < 0) {
        report_file(input.path, std::strerror(errno));
        return false;
    }
    bool ok = check_open_input(fd, input, standard_output, add_final_newline);
    if (close(fd) != 0 && ok) {
        report_file(input.path, std::strerror(errno));
        ok = false;
    }
    return ok;
}

bool write_open_input(int fd, const Input& input, bool add_final_newline)
{
    struct stat st{};
    if (fstat(fd, &st) != 0)
        return stop_at_file(input.path, std::strerror(errno));
    if (!same_stamp(stamp_of(st), input.stamp))
        return stop_at_file(input.path, CHANGED);
    if (input.member) {
        std::string header = std::string(MARKER_PREFIX) + input.path + "\n";
        if (!output_put(header))
            return stop_at_output();
    }

    const auto size = static_cast<std::uint64_t>(input.stamp.size);
    ContentScan scan = start_content_scan();
    for (;;) {
        std::span<unsigned char> space = output_space(LEAST_READ);
        if (space.empty())
            return stop_at_output();
        std::ptrdiff_t n = read_retrying(fd, space.data(), space.size());
        if (n < 0)
            return stop_at_file(input.path, std::strerror(errno));
        if (n == 0)
            break;
        auto count = static_cast<std::size_t>(n);
        if (!scan_content(scan, space.first(count))) {
            report_line(input.path, problem_line(scan),
                        std::string(CHANGED) + ": " + describe_content_problem(scan.problem) + aftermath());
            return false;
        }
        if (scan.bytes > size)
            return stop_at_file(input.path, CHANGED);
        output_commit(count);
    }
    if (scan.bytes != size)
        return stop_at_file(input.path, CHANGED);
    if (!finish_content_scan(scan)) {
        // The check pass let this through only with --add-final-newline.
        if (!add_final_newline)
            return stop_at_file(input.path, CHANGED);
        if (!output_put("\n"))
            return stop_at_output();
        report_line(input.path, problem_line(scan), "the last line had no line feed; one was added");
    }
    // A change in place that kept the size shows in the modification time.
    if (fstat(fd, &st) != 0)
        return stop_at_file(input.path, std::strerror(errno));
    if (!same_stamp(stamp_of(st), input.stamp))
        return stop_at_file(input.path, CHANGED);
    return true;
}

bool write_input(const Input& input, bool add_final_newline)
{
    int fd = open_input(input.path);
    if (fd < 0)
        return stop_at_file(input.path, std::strerror(errno));
    bool ok = write_open_input(fd, input, add_final_newline);
    if (close(fd) != 0 && ok)
        ok = stop_at_file(input.path, std::strerror(errno));
    return ok;
}

}  // namespace

int create_bundle(const BundleRequest& request)
{
    // Needed to keep the bundle from reading itself; and no point reading files for nowhere.
    struct stat standard_output{};
    if (fstat(STDOUT_FILENO, &standard_output) != 0) {
        report(std::string("bundle: standard output: ") + std::strerror(errno) + "\n");
        return 1;
    }

    std::vector<Input> inputs;
    inputs.reserve(request.files.size() + 1);
    if (request.preamble)
        inputs.push_back(Input{request.preamble, false, {}});
    std::transform(request.files.begin(), request.files.end(), std::back_inserter(inputs),
                   [](const char* file) { return Input{file, true, {}}; });

    bool refused = false;
    for (Input& input : inputs) {
        if (!check_input(input, standard_output, request.add_final_newline))
            refused = true;
    }
    if (refused)
        return 1;

    // The write pass stops at the first failure: the bundle is cut short there.
    if (!std::all_of(inputs.begin(), inputs.end(),
                     [&](const Input& input) { return write_input(input, request.add_final_newline); }))
        return 1;
    if (!output_put(END_MARKER) || !output_put("\n") || !output_flush()) {
        stop_at_output();
        return 1;
    }
    return 0;
}
