// The built bundle, run in a fresh directory: what it writes, what it refuses, and what unbundle
// makes of its output.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

// Reads the whole file as bytes. A file that cannot be opened gives no characters to copy, so the
// result is an empty string rather than an error; wait_for relies on this when it is handed
// /dev/null.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates, so each call replaces any earlier contents. Under gtest, a failed ASSERT inside a
// void helper returns from the helper only, and the calling test goes on.
void write_file(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

// Filled in by wait_for. The -1 default stays when the child did not exit normally, so no expected
// status of 0, 1 or 2 can match a run killed by a signal.
struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    std::string out;
    std::string err;
};

// Every field has a default so callers can name only what they change with designated
// initializers, as in {.args = names, .cwd = top}.
struct Launch {
    std::vector<std::string> args{};
    std::string cwd{};                     // default: the sandbox's work directory
    std::string stdin_path = "/dev/null";  // default: empty input
    std::function<void()> in_child{};      // runs in the child just before exec
};

// Call this only after the child's output files are complete. Waiting first means the child has
// exited, so its stdout and stderr files hold everything it wrote. The loop retries only when a
// signal interrupts waitpid.
Result wait_for(pid_t pid, const std::string& out_path, const std::string& err_path)
{
    Result r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// argv[0] is the program path, then the arguments, then the null terminator execv needs. args is
// taken by value, so data() gives writable pointers into strings this frame owns. _exit(127) is
// reached only when execv fails, and it ends the forked child without running the test process's
// exit handlers.
[[noreturn]] void exec(const char* program, std::vector<std::string> args)
{
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
}

// A fresh directory for one test, removed with everything in it afterwards.
class Sandbox {
public:
    // Honours TMPDIR when it is set and not empty, otherwise /tmp. mkdtemp rewrites the XXXXXX in
    // place, so it needs a writable, NUL-ended buffer. The captured stdin, stdout and stderr files
    // live in root_, outside work, so files() never sees them.
    Sandbox()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/bundle-test.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = buf.data();
        dir_ = root_ + "/work";
        mkdir(dir_.c_str(), 0755);
    }
    // FTW_DEPTH visits each entry after its contents, so remove() empties a folder before deleting
    // it. FTW_PHYS removes symbolic links themselves instead of following them out of the sandbox.
    ~Sandbox()
    {
        nftw(root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    // Copying is deleted because two copies would each try to delete the same tree.
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // In the forked child, stdin, stdout and stderr are pointed at files, then the child moves to
    // cwd or the work directory. Any failure there exits with 127, which the caller sees as that
    // status. in_child runs after this redirection, so it can replace fd 1 again. The stdout and
    // stderr files are truncated on each run, so a Result reflects one run only.
    Result run(const char* program, const Launch& launch) const
    {
        std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(launch.stdin_path.c_str(), O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(launch.cwd.empty() ? dir_.c_str() : launch.cwd.c_str()) != 0)
                _exit(127);
            close(in);
            close(out);
            close(err);
            if (launch.in_child)
                launch.in_child();
            exec(program, launch.args);
        }
        return wait_for(pid, out_path, err_path);
    }

    // Runs unbundle in the work directory on `bundle`.
    Result unbundle(const std::string& bundle) const
    {
        // The bundle is written to a file outside the work directory, overwriting the previous
        // one. It becomes unbundle's standard input, and unbundle writes its members into the work
        // directory.
        std::string in_path = root_ + "/stdin";
        write_file(in_path, bundle);
        return run(UNBUNDLE_PATH, {.stdin_path = in_path});
    }

    // Every regular file under the work directory, with its contents.
    Files files() const
    {
        Files found;
        collect(dir_, "", found);
        return found;
    }

    // Static, so it also walks trees outside any sandbox, such as /usr/include. rel is empty at
    // the top and otherwise the "/"-joined path from top. lstat keeps symbolic links from counting
    // as folders or files, so they are skipped along with every other non-regular entry. A folder
    // that cannot be opened is silently left out.
    static void collect(const std::string& top, const std::string& rel, Files& found)
    {
        DIR* d = opendir((rel.empty() ? top : top + "/" + rel).c_str());
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string r = rel.empty() ? name : rel + "/" + name;
            struct stat st{};
            lstat((top + "/" + r).c_str(), &st);
            if (S_ISDIR(st.st_mode))
                collect(top, r, found);
            else if (S_ISREG(st.st_mode))
                found[r] = read_file(top + "/" + r);
        }
        closedir(d);
    }

private:
    std::string root_;
    std::string dir_;
};

// The format's limits, stated plainly: what unbundle would give back unchanged.
bool carryable(const std::string& data)
{
    // Empty data is allowed. Any other data must end in a line feed.
    if (!data.empty() && data.back() != '\n')
        return false;
    // The three bytes are built as a std::string because a plain literal would end at the '\0' and
    // never search for it.
    if (data.find_first_of("\r\x1a"s + '\0') != std::string::npos)
        return false;
    // Each pass checks one line start. The final line-feed check above must run first: because
    // data ends in '\n', find always succeeds from any start below size, so start never wraps from
    // npos + 1 back to 0. For "a\n", start goes 0, then 2, and the loop ends.
    for (std::size_t start = 0; start < data.size(); start = data.find('\n', start) + 1) {
        // A compare that reaches the end of data is simply unequal, so a short last line cannot
        // match by accident.
        if (data.compare(start, 3, "###") == 0)
            return false;
    }
    return true;
}

// Names are relative to /usr/include, such as "linux/x.h", because bundle runs with that as its
// directory. A few files shown at the end keep the failure output short.
TEST(Bundle, RoundTripOfSystemHeaders)
{
    const std::string top = "/usr/include";
    Files originals;
    Sandbox::collect(top, "linux", originals);
    if (originals.empty())
        GTEST_SKIP() << top << "/linux holds no files here";
    std::vector<std::string> names;
    std::vector<std::string> dirs;
    for (const auto& [name, data] : originals) {
        if (carryable(data))
            names.push_back(name);
        // Collects every folder prefix of every name, including files that will be left out.
        // "linux/a/b.h" gives "linux" and "linux/a".
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            dirs.push_back(name.substr(0, slash));
    }
    // After this, originals holds exactly the files expected back, so its size can be compared
    // with what unbundle writes.
    std::erase_if(originals, [](const auto& entry) { return !carryable(entry.second); });
    ASSERT_GT(names.size(), 10u);

    Sandbox box;
    Result made = box.run(BUNDLE_PATH, {.args = names, .cwd = top});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    // Sorting puts each parent before its children ("linux" before "linux/a"), so each mkdir finds
    // its parent. Duplicate entries just fail with EEXIST.
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs)
        mkdir(box.path(dir).c_str(), 0755);
    Result back = box.unbundle(made.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");

    Files copies = box.files();
    EXPECT_EQ(copies.size(), originals.size());
    int shown = 0;
    for (const auto& [name, data] : originals) {
        if (copies[name] != data && shown++ < 5)
            ADD_FAILURE() << name << " differs after the round trip";
    }
}

// Each bad file is placed between two good ones. The run must write nothing to standard output and
// report only that file. A final run with all of them must report every refusal in argument order,
// so bundle keeps checking after the first refusal.
TEST(Bundle, EachRefusedFileIsReportedAndNothingIsWritten)
{
    Sandbox box;
    write_file(box.path("good1"), "one\n");
    write_file(box.path("good2"), "two\n");
    write_file(box.path("marker"), "a\n###b\n");
    write_file(box.path("crlf"), "a\r\n");
    write_file(box.path("zero"), "a\n\0\n"s);
    write_file(box.path("ctrlz"), "a\x1a\n");
    write_file(box.path("unended"), "a\nb");
    write_file(box.path("EOF"), "x\n");
    write_file(box.path("a\nb"), "x\n");
    // The name holds escape and bell bytes and the contents a CR. The expected message shows the
    // name with \xNN escapes, so control bytes in names never reach the terminal raw.
    write_file(box.path("bad\x1b]0;t\x07"), "\r\n");
    ASSERT_EQ(mkdir(box.path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"marker", "marker:2: a line that begins with \"###\" would start a new member"},
        {"crlf", "crlf:1: a carriage return would be dropped"},
        {"zero", "zero:2: a zero byte would cut its line short"},
        {"ctrlz", "ctrlz:1: a Ctrl-Z byte would end the bundle"},
        {"unended", "unended:2: the last line has no line feed and would gain one (--add-final-newline accepts this)"},
        {"dir", "dir: "s + std::strerror(EISDIR)},
        {"fifo", "fifo: not a regular file"},
        {"missing", "missing: "s + std::strerror(ENOENT)},
        {"", ": refused: the member name is empty"},
        {box.path("good1"), box.path("good1") + ": refused: an absolute name would be written outside the current directory"},
        {"../work/good1", "../work/good1: refused: a \"..\" component would lead outside the current directory"},
        {"EOF", "EOF: refused: a header line for a name that begins with \"EOF\" would be read as the end line"},
        {"a\nb", "a\\x0ab: refused: a line feed in the name would end the header line"},
        {"bad\x1b]0;t\x07", "bad\\x1b]0;t\\x07:1: a carriage return would be dropped"},
    };
    // Collects the same arguments as the single runs, and their messages in the same order, for
    // one combined run.
    std::vector<std::string> all{"good1"};
    std::string all_messages;
    for (const auto& c : cases) {
        Result r = box.run(BUNDLE_PATH, {.args = {"good1", c.name, "good2"}});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, "bundle: " + c.message + "\n");
        all.push_back(c.name);
        all_messages += "bundle: " + c.message + "\n";
    }
    all.push_back("good2");
    Result r = box.run(BUNDLE_PATH, {.args = all});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, all_messages);
}

TEST(Bundle, MembersInOrderAndBackThroughUnbundle)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub dir").c_str(), 0755), 0);
    // The map's sorted order differs from the argument order below. The expected output follows
    // the arguments, so member order comes from the command line. A backslash and a colon stay
    // ordinary name bytes under POSIX rules.
    Files files{{"b", "second\n\n"}, {"a", "#include <x>\n## two\n#\n"}, {"empty", ""}, {"sub dir/C:\\x", "x\n"}};
    for (const auto& [name, data] : files)
        write_file(box.path(name), data);
    Result made = box.run(BUNDLE_PATH, {.args = {"b", "a", "empty", "sub dir/C:\\x"}});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.out, "###b\nsecond\n\n###a\n#include <x>\n## two\n#\n###empty\n###sub dir/C:\\x\nx\n###EOF\n");

    // Overwriting each file first means equality afterwards proves unbundle rewrote every member.
    // Comparing whole maps also shows it created no extra file.
    for (const auto& [name, data] : files)
        write_file(box.path(name), "overwritten\n");
    Result back = box.unbundle(made.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(box.files(), files);
}

// Each unended file gets one note on stderr naming its last line, and the status stays 0.
TEST(Bundle, AddFinalNewlineCarriesAnUnendedLastLineAndSaysSo)
{
    Sandbox box;
    write_file(box.path("unended"), "a\nb");
    write_file(box.path("hashes"), "##");
    write_file(box.path("good"), "g\n");
    write_file(box.path("marker"), "###\n");
    Result r = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "unended", "hashes", "good"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "###unended\na\nb\n###hashes\n##\n###good\ng\n###EOF\n");
    EXPECT_EQ(r.err,
              "bundle: unended:2: the last line had no line feed; one was added\n"
              "bundle: hashes:1: the last line had no line feed; one was added\n");

    // marker is refused, so nothing is written, and the expected stderr holds no note for unended.
    Result refused = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "unended", "marker"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "bundle: marker:1: a line that begins with \"###\" would start a new member\n")
        << "nothing is said about a line feed that was never written";
}

TEST(Bundle, Preamble)
{
    Sandbox box;
    const std::string preamble = "Notes for the reader.\n## not a header\n\n";
    write_file(box.path("pre"), preamble);
    write_file(box.path("a"), "x\n");
    write_file(box.path("marked"), "ok\n###x\n");
    write_file(box.path("unended"), "notes");

    // Both spellings of the option must give the same output: the preamble copied byte for byte
    // before the first header.
    for (auto args : {std::vector<std::string>{"--preamble", "pre", "a"}, {"--preamble=pre", "a"}}) {
        Result r = box.run(BUNDLE_PATH, {.args = args});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, preamble + "###a\nx\n###EOF\n");
    }

    // A preamble gets the same line checks as a member: a "###" line is refused, an unended last
    // line needs --add-final-newline, and a missing file reports errno's text.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--preamble", "marked", "a"}, 1, "", "bundle: marked:2: a line that begins with \"###\" would start a new member\n"},
        {{"--preamble", "unended", "a"},
         1,
         "",
         "bundle: unended:1: the last line has no line feed and would gain one (--add-final-newline accepts this)\n"},
        {{"--add-final-newline", "--preamble", "unended", "a"},
         0,
         "notes\n###a\nx\n###EOF\n",
         "bundle: unended:1: the last line had no line feed; one was added\n"},
        {{"--preamble", "nowhere", "a"}, 1, "", "bundle: nowhere: "s + std::strerror(ENOENT) + "\n"},
    };
    for (const auto& c : cases) {
        Result r = box.run(BUNDLE_PATH, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// A file that changes after the check pass. bundle writes nothing before its check pass is over,
// so the first byte on the pipe says the write pass has begun; and with its output stuck in a
// pipe nobody reads, it cannot get far into an 8 MiB first file. So each change below lands
// while the write pass is in the first file, before it reaches the second.
TEST(Bundle, ChangeAfterTheCheckStopsTheRunWithoutTheEndLine)
{
    const std::string incomplete = "; the bundle on standard output is incomplete\n";
    const struct {
        const char* what;
        std::function<void(const Sandbox&)> change;
        std::string err;
    } cases[] = {
        {"the next file grew",
         [](const Sandbox& box) {
             // Appending changes the size of the file still waiting to be written.
             std::ofstream(box.path("second"), std::ios::app) << "more\n";
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the next file was replaced by an equal one",
         [](const Sandbox& box) {
             // Same contents and the original times, but rename puts a different file behind the
             // name.
             struct stat st{};
             ASSERT_EQ(stat(box.path("second").c_str(), &st), 0);
             write_file(box.path("new"), read_file(box.path("second")));
             timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, box.path("new").c_str(), times, 0), 0);
             ASSERT_EQ(rename(box.path("new").c_str(), box.path("second").c_str()), 0);
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the next file gained a marker line, keeping its size and time",
         [](const Sandbox& box) {
             struct stat st{};
             ASSERT_EQ(stat(box.path("second").c_str(), &st), 0);
             write_file(box.path("second"), "one\n###\n");
             timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, box.path("second").c_str(), times, 0), 0);
         },
         "bundle: second:2: changed after it was checked: a line that begins with \"###\" would start a new member" +
             incomplete},
        {"the file being written grew",
         [](const Sandbox& box) {
             std::ofstream(box.path("big"), std::ios::app) << "more\n";
         },
         "bundle: big: changed after it was checked" + incomplete},
    };
    // Lines are added until big reaches 8 << 20 = 8388608 bytes.
    std::string big;
    for (int i = 0; big.size() < (8 << 20); ++i)
        big += "line " + std::to_string(i) + "\n";

    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("big"), big);
        write_file(box.path("second"), "one\ntwo\n");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        // Linux reports the pipe's capacity. At 1 MiB or less, bundle blocks on the full pipe long
        // before it finishes big.
        ASSERT_LE(fcntl(pipe_fds[0], F_GETPIPE_SZ), 1 << 20) << "the first file must outlast the pipe";
        std::string err_path = box.root() + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child's stdout is the pipe's write end. Closing both original descriptors leaves
            // fd 1 as the child's only writer.
            if (err < 0 || dup2(pipe_fds[1], 1) < 0 || dup2(err, 2) < 0 || chdir(box.dir().c_str()) != 0)
                _exit(127);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            exec(BUNDLE_PATH, {"big", "second"});
        }
        // With the parent's write end closed, read returns 0 once the child exits, which ends the
        // draining loop.
        close(pipe_fds[1]);
        char first = 0;
        // This blocks until bundle writes its first byte, that is, until the check pass is over.
        ASSERT_EQ(read(pipe_fds[0], &first, 1), 1) << c.what;
        c.change(box);
        std::string out(1, first);
        char buf[65536];
        // Draining is required: without a reader, bundle would stay blocked on the pipe and never
        // reach the change.
        for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<std::size_t>(n));
        close(pipe_fds[0]);
        // stdout went to the pipe, so /dev/null stands for the output file and reads as empty.
        Result r = wait_for(pid, "/dev/null", err_path);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // The output must start with the first member's header, showing the write pass had begun.
        EXPECT_EQ(out.rfind("###big\nline 0\n", 0), 0u) << c.what;
        EXPECT_EQ(out.find("###EOF"), std::string::npos) << c.what;
    }
}

TEST(BundleList, ExampleCountsWhatUnbundleWrites)
{
    Sandbox box;
    // Each member is listed as its line count, byte count and name, separated by tabs, followed by
    // whether the end line was seen.
    Result list = box.run(BUNDLE_PATH, {.args = {"--list"}, .stdin_path = EXAMPLES_DIR "/project.bundle"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out,
              "3\t72\tREADME.txt\n"
              "7\t87\thello.c\n"
              "2\t36\tMakefile\n"
              "3\t96\tdocs/notes.txt\n"
              "end line: found\n");

    // docs must exist before unbundle writes docs/notes.txt.
    ASSERT_EQ(mkdir(box.path("docs").c_str(), 0755), 0);
    Result unbundled = box.unbundle(read_file(EXAMPLES_DIR "/project.bundle"));
    ASSERT_EQ(unbundled.status, 0) << unbundled.err;
    std::string from_files;
    for (const char* name : {"README.txt", "hello.c", "Makefile", "docs/notes.txt"}) {
        std::string data = box.files()[name];
        // Builds the listing from the written files, counting '\n' bytes for lines and the file
        // size for bytes, so --list must agree with what unbundle actually writes.
        from_files += std::to_string(std::count(data.begin(), data.end(), '\n')) + "\t" + std::to_string(data.size()) +
                      "\t" + name + "\n";
    }
    EXPECT_EQ(list.out, from_files + "end line: found\n");
    // The --list run came first in the same sandbox, so four files means only unbundle wrote any.
    EXPECT_EQ(box.files().size(), 4u) << "--list created nothing";
}

TEST(BundleList, BundleShapesAndTheStatusUnbundleGives)
{
    // The header below holds 8189 'n's, and the expected listing shows the first 8188 of them.
    const std::string long_name(8188, 'n');
    const struct {
        const char* what;
        std::string bundle;
        std::string listing;
        int status;
    } cases[] = {
        {"CR LF, a zero byte and an unended last line, no end line",
         "pre\r\n###a\r\nx\r\n\0dropped\ny"s,
         "3\t5\ta\nend line: missing\n",
         1},
        {"refused names are listed and counted",
         "###../up\nq\n###\n###/abs\nr\ns\n###ok\n###EOF\n",
         "1\t2\t../up\trefused: a \"..\" component would lead outside the current directory\n"
         "0\t0\t\trefused: the member name is empty\n"
         "2\t4\t/abs\trefused: an absolute name would be written outside the current directory\n"
         "0\t0\tok\n"
         "end line: found\n",
         1},
        {"a name too long for a header line",
         "###" + long_name + "n\nx\n###EOF\n",
         "1\t2\t" + long_name + "\trefused: " + std::strerror(ENAMETOOLONG) + "\nend line: found\n",
         1},
        {"names escaped as unbundle shows them", "###a\tb\x1b\\\n###EOF\n", "0\t0\ta\\x09b\\x1b\\\\\nend line: found\n", 0},
        {"empty input", "", "end line: missing\n", 1},
        {"a preamble alone", "#\n## x\n", "end line: missing\n", 1},
        {"Ctrl-Z ends the bundle", "###a\nx\n\x1a###EOF\n", "1\t2\ta\nend line: missing\n", 1},
        {"nothing after the end line", "###a\n###EOF trailing\n###b\nz\n", "0\t0\ta\nend line: found\n", 0},
    };
    // For every shape, --list must report refusals on stdout with stderr empty, create no file,
    // and give the same exit status as unbundle on the same bytes.
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.root() + "/in", c.bundle);
        Result list = box.run(BUNDLE_PATH, {.args = {"--list"}, .stdin_path = box.root() + "/in"});
        EXPECT_EQ(list.out, c.listing) << c.what;
        EXPECT_EQ(list.status, c.status) << c.what;
        EXPECT_EQ(list.err, "") << c.what;
        EXPECT_TRUE(box.files().empty()) << c.what << ": --list created a file";
        EXPECT_EQ(box.unbundle(c.bundle).status, c.status) << c.what << ": unbundle disagrees";
    }
}

TEST(BundleList, StandardInputThatCannotBeRead)
{
    Sandbox box;
    // Standard input is the sandbox folder itself, so reading it fails with EISDIR. The listing
    // still ends with its end-line verdict.
    Result r = box.run(BUNDLE_PATH, {.args = {"--list"}, .stdin_path = box.root()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "end line: missing\n");
    EXPECT_EQ(r.err, "bundle: error reading standard input: "s + std::strerror(EISDIR) + "\n");
}

TEST(Bundle, StandardOutputThatFails)
{
    Sandbox box;
    write_file(box.path("a"), "x\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> in_child;
        int error;
    } cases[] = {
        {"full", {"a"}, [] { dup2(open("/dev/full", O_WRONLY), 1); }, ENOSPC},
        {"closed", {"a"}, [] { close(1); }, EBADF},
        {"full, listing", {"--list"}, [] { dup2(open("/dev/full", O_WRONLY), 1); }, ENOSPC},
    };
    for (const auto& c : cases) {
        Result r = box.run(BUNDLE_PATH, {.args = c.args, .in_child = c.in_child});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "bundle: standard output: "s + std::strerror(c.error) + "\n") << c.what;
    }
}

TEST(Bundle, CommandLine)
{
    Sandbox box;
    write_file(box.path("-x"), "dash\n");

    Result help = box.run(BUNDLE_PATH, {.args = {"--help"}});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: bundle [--add-final-newline] [--preamble FILE] [--] FILE...\n", 0), 0u);
    EXPECT_EQ(help.err, "");

    Result version = box.run(BUNDLE_PATH, {.args = {"--version"}});
    Result unbundle_version = box.run(UNBUNDLE_PATH, {.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    // The version text after the program name must equal unbundle's.
    EXPECT_EQ(version.out, "bundle " + unbundle_version.out.substr(std::strlen("unbundle ")));

    // After "--", "-x" is a file name and not an option.
    Result dash = box.run(BUNDLE_PATH, {.args = {"--", "-x"}});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, "###-x\ndash\n###EOF\n");

    // Each of these must exit 2, write nothing to stdout, and print usage on stderr. The cases
    // are: no file; "-x" or "-" without "--"; an unknown option; --preamble with no file after it;
    // --preamble given twice; and --list, --help or --version combined with other arguments.
    const std::vector<std::string> usage_errors[] = {
        {},
        {"-x"},
        {"-"},
        {"--bogus", "-x"},
        {"--preamble"},
        {"--preamble", "-x"},
        {"--preamble", "-x", "--preamble", "-x", "-x"},
        {"--list", "-x"},
        {"--help", "-x"},
        {"--add-final-newline", "--version"},
    };
    for (const auto& args : usage_errors) {
        Result r = box.run(BUNDLE_PATH, {.args = args});
        std::string shown = testing::PrintToString(args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("\nusage: bundle "), std::string::npos) << shown << ": " << r.err;
    }
}

}  // namespace
