// The built unbundle, run in a fresh directory on small bundles: the files it leaves, its exit
// status and both of its output streams.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using Files = std::map<std::string, std::string>;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// A fresh directory for one run, removed with everything in it afterwards.
class Sandbox {
public:
    Sandbox()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/unbundle-test.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = buf.data();
        dir_ = root_ + "/work";
        mkdir(dir_.c_str(), 0755);
    }
    ~Sandbox()
    {
        nftw(root_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // The directory unbundle runs in; beside it is room for files it must not reach.
    const std::string& dir() const { return dir_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Every regular file and symbolic link under dir(), with its contents (a link: "-> target").
    Files files() const
    {
        Files found;
        collect("", found);
        return found;
    }

    // Runs unbundle with `input` as standard input (a file holding it, unless `stdin_path` is
    // given); `in_child` runs in the child just before exec.
    Result run(const std::string& input, std::vector<std::string> args = {},
               const std::function<void()>& in_child = {}, const char* stdin_path = nullptr) const
    {
        std::string in_path = stdin_path ? stdin_path : root_ + "/stdin";
        if (!stdin_path)
            write_file(in_path, input);
        std::string out_path = root_ + "/stdout", err_path = root_ + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            int in = open(in_path.c_str(), O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(dir_.c_str()) != 0)
                _exit(127);
            close(in);
            close(out);
            close(err);
            if (in_child)
                in_child();
            std::vector<char*> argv{const_cast<char*>(UNBUNDLE_PATH)};
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(UNBUNDLE_PATH, argv.data());
            _exit(127);
        }
        return wait_for(pid, out_path, err_path);
    }

    static Result wait_for(pid_t pid, const std::string& out_path, const std::string& err_path)
    {
        Result r;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            r.status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            r.signal = WTERMSIG(status);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

private:
    void collect(const std::string& rel, Files& found) const
    {
        std::string here = rel.empty() ? dir_ : dir_ + "/" + rel;
        DIR* d = opendir(here.c_str());
        if (!d)
            return;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            std::string r = rel.empty() ? name : rel + "/" + name;
            std::string full = dir_ + "/" + r;
            struct stat st{};
            lstat(full.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                collect(r, found);
            } else if (S_ISLNK(st.st_mode)) {
                char target[4096];
                ssize_t n = readlink(full.c_str(), target, sizeof target);
                found[r] = "-> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            } else {
                found[r] = read_file(full);
            }
        }
        closedir(d);
    }

    std::string root_;
    std::string dir_;
};

// Names of temporary files that unbundle left in a directory.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (std::strncmp(e->d_name, ".unbundle-", 10) == 0)
                found.emplace_back(e->d_name);
        }
        closedir(d);
    }
    return found;
}

TEST(Unbundle, WritesEveryMemberSilently)
{
    Sandbox box;
    Result r = box.run(
        "This bundle holds two files.\n"
        "## not a header\n"
        "\n"
        "###README\n"
        "Hello.\n"
        "\n"
        "# a heading\n"
        "###src.c\n"
        "int main(void) { return 0; }\n"
        "###EOF\n"
        "###after-the-end\n"
        "never read\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"README", "Hello.\n\n# a heading\n"}, {"src.c", "int main(void) { return 0; }\n"}}));
}

TEST(Unbundle, BundleShapes)
{
    const char* const ended_early = "unbundle: the bundle ended before its \"###EOF\" end line\n";
    const struct {
        const char* what;
        Files before;
        std::string bundle;
        Files after;
        int status;
        std::string err;
    } cases[] = {
        {"an end line first creates nothing", {}, "###EOF\n###a\nx\n", {}, 0, ""},
        {"a preamble alone", {}, "\n#\n##\n## x\n", {}, 1, ended_early},
        {"empty input", {}, "", {}, 1, ended_early},
        {"the later of two same-named members wins", {}, "###a\n1\n2\n###a\n3\n###EOF\n", {{"a", "3\n"}}, 0, ""},
        {"an empty member empties an old file", {{"a", "old\n"}}, "###a\n###b\nx\n###EOF\n",
         {{"a", ""}, {"b", "x\n"}}, 0, ""},
        {"a ### line inside a body starts a member", {}, "###a\nx\n###b\ny\n###EOF\n",
         {{"a", "x\n"}, {"b", "y\n"}}, 0, ""},
        {"CR LF lines come out with LF only", {}, "pre\r\n###a\r\nx\r\n\r\ny\r\n###EOF\r\n", {{"a", "x\n\ny\n"}}, 0,
         ""},
        {"names keep blanks and case", {}, "### Mixed Case \nx\n###eof\ny\n###EOF\n",
         {{" Mixed Case ", "x\n"}, {"eof", "y\n"}}, 0, ""},
        {"the last member ends at the end of the input", {}, "###a\nx\n###b\ny\nno newline",
         {{"a", "x\n"}, {"b", "y\nno newline\n"}}, 1, ended_early},
        {"Ctrl-Z ends the bundle", {}, "###a\nx\x1a\n###EOF\n", {{"a", "x\n"}}, 1, ended_early},
        {"bytes pass unchanged", {}, "###bin\n\t\x1b[1m\xff\xfe\x7f\n###EOF\n", {{"bin", "\t\x1b[1m\xff\xfe\x7f\n"}}, 0,
         ""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        for (const auto& [name, data] : c.before)
            write_file(box.path(name), data);
        Result r = box.run(c.bundle);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(box.files(), c.after) << c.what;
    }
}

TEST(Unbundle, OneMebibyteLineComesOutWhole)
{
    std::string line;
    for (int i = 0; line.size() < (1 << 20); ++i)
        line += std::to_string(i) + ',';
    Sandbox box;
    Result r = box.run("###big\n" + line + "\n###small\nx\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    Files files = box.files();
    EXPECT_TRUE(files["big"] == line + "\n") << "big member differs, size " << files["big"].size();
    EXPECT_EQ(files["small"], "x\n");
}

TEST(Unbundle, RefusedNamesAreReportedSkippedAndTheRunGoesOn)
{
    const struct {
        const char* what;
        std::string name;
        std::string reason;
    } cases[] = {
        {"empty", "", "refused: the member name is empty"},
        {"absolute", "/tmp/unbundle-escape", "refused: an absolute name would be written outside"},
        {"parent", "../escape", "refused: a \"..\" component"},
        {"parent inside", "sub/../../escape", "refused: a \"..\" component"},
        {"missing directory", "nowhere/file", "No such file or directory"},
        {"directory part is a file", "plain/file", "Not a directory"},
        {"names a directory", "sub", "Is a directory"},
        {"trailing slash", "sub/", "Is a directory"},
        {"link out of the directory", "out/escape", "refused: a symbolic link stands in the member's directory path"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
        write_file(box.path("plain"), "p\n");
        ASSERT_EQ(symlink(box.root().c_str(), box.path("out").c_str()), 0);
        Result r = box.run("###" + c.name + "\nbody\n###ok\nfine\n###EOF\n");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err.rfind("unbundle: " + c.name + ": " + c.reason, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
        Files expected{{"ok", "fine\n"}, {"plain", "p\n"}, {"out", "-> " + box.root()}};
        EXPECT_EQ(box.files(), expected) << c.what;
        EXPECT_EQ(read_file(box.root() + "/escape"), "") << c.what << ": written outside";
        EXPECT_EQ(read_file("/tmp/unbundle-escape"), "") << c.what << ": written outside";
    }
}

TEST(Unbundle, SubdirectoriesThatExistAreUsed)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("other").c_str(), 0755), 0);
    Result r = box.run("###sub/a\n1\n###sub/b\n2\n###./sub//deeper/c\n3\n###top\n4\n###sub/d\n5\n"
                       "###other/e\n6\n###sub/deeper/f\n7\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.files(), (Files{{"sub/a", "1\n"}, {"sub/b", "2\n"}, {"sub/deeper/c", "3\n"}, {"top", "4\n"},
                                  {"sub/d", "5\n"}, {"other/e", "6\n"}, {"sub/deeper/f", "7\n"}}));
}

TEST(Unbundle, LinkAtTheMemberNameIsReplacedAndItsTargetUntouched)
{
    Sandbox box;
    std::string target = box.root() + "/target";
    write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), box.path("m").c_str()), 0);
    Result r = box.run("###m\nnew\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.files(), (Files{{"m", "new\n"}}));
    EXPECT_EQ(read_file(target), "precious\n");
}

TEST(Unbundle, PermissionBitsOfTheOldFileCarryOverWithoutSpecialBits)
{
    Sandbox box;
    write_file(box.path("script"), "old\n", 0750);
    write_file(box.path("setuid"), "old\n", 04755);
    write_file(box.path("readonly"), "old\n", 0444);
    Result r = box.run("###script\n1\n###setuid\n2\n###readonly\n3\n###new\n4\n###EOF\n", {}, [] { umask(027); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(box.path("script")), 0750u);
    EXPECT_EQ(mode_of(box.path("setuid")), 0755u);
    EXPECT_EQ(mode_of(box.path("readonly")), 0444u);
    EXPECT_EQ(mode_of(box.path("new")), 0640u) << "0666 less the umask";
    EXPECT_EQ(box.files()["readonly"], "3\n");
}

TEST(Unbundle, MemberPastTheFileSizeLimitLeavesTheOldFileIntact)
{
    Sandbox box;
    write_file(box.path("big"), "old contents\n", 0600);
    std::string line(1000, 'x');
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += line + "\n";
    Result r = box.run("###big\n" + body + "###after\nok\n###EOF\n", {}, [] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: big: "s + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(box.files(), (Files{{"big", "old contents\n"}, {"after", "ok\n"}}));
    EXPECT_EQ(mode_of(box.path("big")), 0600u);
}

TEST(Unbundle, ReportedNamesCannotReachTheTerminal)
{
    Sandbox box;
    Result r = box.run("###nowhere/\x1b]0;pwned\x07\xff\n###EOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: nowhere/\\x1b]0;pwned\\x07\\xff: No such file or directory\n");
}

TEST(Unbundle, StandardInputThatCannotBeRead)
{
    Sandbox box;
    const std::string ended = "the bundle ended before its \"###EOF\" end line\n";
    Result dir = box.run("", {}, {}, box.root().c_str());
    EXPECT_EQ(dir.status, 1);
    EXPECT_EQ(dir.err, "unbundle: error reading standard input: "s + std::strerror(EISDIR) + "; " + ended);

    Result closed = box.run("###a\nx\n###EOF\n", {}, [] { close(0); });
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "unbundle: error reading standard input: "s + std::strerror(EBADF) + "; " + ended);
    EXPECT_EQ(box.files(), Files{});
}

TEST(Unbundle, CommandLine)
{
    Sandbox box;
    const std::string bundle = "###a\nx\n###EOF\n";
    Result help = box.run(bundle, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: unbundle < BUNDLE\n", 0), 0u);
    EXPECT_EQ(help.err, "");

    Result version = box.run(bundle, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("unbundle ", 0), 0u);

    for (std::vector<std::string> args : {std::vector<std::string>{"a.bundle"}, {"-x"}, {"--help", "extra"}}) {
        Result bad = box.run(bundle, args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("usage: unbundle < BUNDLE"), std::string::npos);
    }
    EXPECT_EQ(box.files(), Files{}) << "neither help nor a usage error reads the bundle";
}

TEST(Unbundle, OutputDescriptorsClosedAtStartNeverBecomeMembers)
{
    Sandbox box;
    Result r = box.run("###a\nx\n###nowhere/b\ny\n###EOF\n", {}, [] {
        close(1);
        close(2);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.files(), (Files{{"a", "x\n"}}));
}

// A signal while a member is being written: its temporary file goes, the old file stays.
TEST(Unbundle, TerminatingSignalRemovesTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Sandbox box;
        write_file(box.path("m"), "old\n");
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        std::string out_path = box.root() + "/stdout", err_path = box.root() + "/stderr";
        pid_t pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[0], 0);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || out < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(box.dir().c_str()) != 0)
                _exit(127);
            execl(UNBUNDLE_PATH, UNBUNDLE_PATH, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipe_fds[0]);
        std::string start = "###m\npartial line\nand a half";
        ASSERT_EQ(write(pipe_fds[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
        // Wait (boundedly) for the temporary file to appear: the member is then in progress.
        for (int i = 0; i < 2000 && leftovers(box.dir()).empty(); ++i)
            poll(nullptr, 0, 5);
        ASSERT_EQ(leftovers(box.dir()).size(), 1u);
        kill(pid, sig);
        Result r = Sandbox::wait_for(pid, out_path, err_path);
        close(pipe_fds[1]);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(box.files(), (Files{{"m", "old\n"}}));
        EXPECT_TRUE(leftovers(box.dir()).empty());
    }
}

// unbundle reading a pipe that the test writes into, so that the test knows how far it can
// have got: every byte it has not been given yet is still ahead of it.
struct PipedRun {
    pid_t pid = -1;
    int input = -1;  // the pipe's write end
    std::string out_path;
    std::string err_path;

    // Writes all of `bytes`; false if unbundle stopped reading.
    bool feed(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            ssize_t n = write(input, bytes.data(), std::min<std::size_t>(bytes.size(), 64 * 1024));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    Result finish()
    {
        close(input);
        return Sandbox::wait_for(pid, out_path, err_path);
    }
};

PipedRun start_piped(const Sandbox& box)
{
    // A write to a pipe whose reader died must fail here, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    PipedRun run{-1, fds[1], box.root() + "/stdout", box.root() + "/stderr"};
    run.pid = fork();
    if (run.pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(fds[0], 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(box.dir().c_str()) != 0)
            _exit(127);
        close(fds[0]);
        close(fds[1]);
        execl(UNBUNDLE_PATH, UNBUNDLE_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    return run;
}

// README: a temporary file is ".unbundle-" and twelve letters and digits.
bool is_temporary_name(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    return name.size() == 22 && name.starts_with(".unbundle-") &&
           std::all_of(name.begin() + 10, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Contents of member `index`, old or new: every few members a large one, and new versions
// longer than old ones, so that a mix of the two or a cut shows in the bytes.
std::string member_version(std::size_t index, bool fresh)
{
    std::size_t size = index % 12 == 5 ? (5u << 20) + index * 1000 : 4096 + index * 1357 % 30000;
    if (fresh)
        size += size / 3;
    std::string line = "member " + std::to_string(index) + (fresh ? " new " : " old ") + std::string(40, '.') + "\n";
    std::string data;
    data.reserve(size + line.size());
    while (data.size() < size)
        data += line;
    return data;
}

// SIGKILL cannot be caught: what stands at a member's name must still be whole, its old version
// until the new one is complete. Moments are chosen by how much of the bundle unbundle has been
// given, so no timing is involved.
TEST(Unbundle, SigkillLeavesEachFileWholeOldOrWholeNew)
{
    struct Member {
        std::string name;
        std::string old_data;
        std::string new_data;
        std::size_t header_at;  // where its header line starts in the bundle
        std::size_t done_at;    // where the marker line after its body ends: then it is renamed
    };
    std::vector<Member> members;
    std::string bundle = "Forty-eight members over old versions of them.\n";
    for (std::size_t i = 0; i < 48; ++i) {
        std::string name = (i % 4 == 3 ? "sub/m" : "m") + std::to_string(i);
        members.push_back({name, member_version(i, false), member_version(i, true), bundle.size(), 0});
        bundle += "###" + name + "\n" + members.back().new_data;
    }
    bundle += "###EOF\n";
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i].done_at = i + 1 < members.size() ? members[i + 1].header_at + 4 + members[i + 1].name.size()
                                                     : bundle.size();

    // unbundle has read all that it was given except what the pipe holds (64 KiB unless raised),
    // and has finished with every input block (128 KiB) before the one it reads: past this
    // margin, a member's bytes are surely behind it.
    const std::size_t margin = 1280 * 1024;
    std::vector<std::size_t> moments{members[3].done_at + margin, members[20].header_at + 2, bundle.size()};
    for (const Member& m : members) {
        if (m.new_data.size() > (1u << 20))
            moments.push_back(m.header_at + margin + (1u << 20));  // inside a large member
    }

    for (std::size_t moment : moments) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
        for (const Member& m : members)
            write_file(box.path(m.name), m.old_data);
        PipedRun run = start_piped(box);
        EXPECT_TRUE(run.feed(std::string_view(bundle).substr(0, moment))) << "at " << moment;
        kill(run.pid, SIGKILL);
        Result r = run.finish();
        if (moment < bundle.size()) {
            EXPECT_EQ(r.signal, SIGKILL) << "at " << moment;
        } else {
            EXPECT_TRUE(r.signal == SIGKILL || r.status == 0) << r.status << " " << r.err;
        }

        Files files = box.files();
        const Member* in_progress = nullptr;
        for (const Member& m : members) {
            auto it = files.find(m.name);
            ASSERT_NE(it, files.end()) << m.name << " is gone, at " << moment;
            bool is_old = it->second == m.old_data, is_new = it->second == m.new_data;
            EXPECT_TRUE(is_old || is_new) << m.name << " is neither version (" << it->second.size() << " bytes), at "
                                          << moment;
            if (m.done_at + margin <= moment) {
                EXPECT_TRUE(is_new) << m.name << " should be done, at " << moment;
            }
            if (m.header_at >= moment) {
                EXPECT_TRUE(is_old) << m.name << " was never reached, at " << moment;
            }
            if (m.header_at + margin <= moment && moment < m.done_at)
                in_progress = &m;
            files.erase(it);
        }
        // All that may be left besides: the temporary file of the one member in progress.
        EXPECT_LE(files.size(), 1u) << "at " << moment;
        for (const auto& [path, data] : files) {
            EXPECT_TRUE(is_temporary_name(path)) << path << ", at " << moment;
            if (in_progress) {
                auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
                EXPECT_EQ(dir_of(path), dir_of(in_progress->name)) << "at " << moment;
            }
        }
        if (in_progress) {
            EXPECT_EQ(files.size(), 1u) << in_progress->name << " was being written, at " << moment;
        }
    }
}

// Input that is no bundle, or a bundle that pushes at the host's limits, or a disk that changes
// under a run: each answered by one clear line per problem, and every other member still written.
TEST(Unbundle, BadInputIsAnsweredClearlyAndNothingIsLost)
{
    const std::string ended_early = "unbundle: the bundle ended before its \"###EOF\" end line\n";
    const std::string too_long = std::strerror(ENAMETOOLONG);

    std::string random_bytes(256 * 1024, '\0');
    std::mt19937 generator(1);
    for (char& c : random_bytes) {
        c = static_cast<char>(generator() & 0xFF);
        if (c == '\x1a')  // Ctrl-Z would end it early; all of it should be read
            c = 'z';
    }

    // Each header opens the directory "d"; the failures after that must close it again, or the
    // low descriptor limit runs out long before the last of them.
    std::string many_headers, many_errors;
    Files many_files;
    for (int i = 0; i < 10000; ++i) {
        std::string name = "d/f" + std::to_string(i);
        if (i % 3 == 1)
            name = "d/";
        else if (i % 3 == 2)
            name += "/x";
        many_headers += "###" + name + "\n";
        if (i % 3 == 0)
            many_files[name] = "";
        else
            many_errors += "unbundle: " + name + ": " + std::strerror(i % 3 == 1 ? EISDIR : ENOENT) + "\n";
    }

    const std::string name255(255, 'n'), name256(256, 'n'), name4096(4096, 'n');
    const std::string odd_name = "\x01\x1b[1m\xff\xfe\xc0\xaf tab\there";

    const struct {
        const char* what;
        std::string bundle;
        std::function<void()> in_child;
        // When set: run on a pipe, and once member "d/a" is being written, call this and send `rest`.
        std::function<void(const Sandbox&)> midway;
        std::string rest;
        int status;
        std::string err;
        Files after;
    } cases[] = {
        {"random bytes are not a bundle", random_bytes, {}, {}, "", 1, ended_early, {}},
        {"10,000 header lines in a row, under a low descriptor limit", many_headers + "###EOF\n",
         [] {
             rlimit limit{32, 32};
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         {}, "", 1, many_errors, many_files},
        {"names of 255, 256 and 4096 bytes",
         "###" + name255 + "\na\n###" + name256 + "\nb\n###" + name4096 + "\nc\n###ok\nd\n###EOF\n", {}, {}, "", 1,
         "unbundle: " + name256 + ": " + too_long + "\nunbundle: " + name4096 + ": " + too_long + "\n",
         {{name255, "a\n"}, {"ok", "d\n"}}},
        {"control bytes and invalid UTF-8 stay in the name", "###" + odd_name + "\nx\n###EOF\n", {}, {}, "", 0, "",
         {{odd_name, "x\n"}}},
        {"the member's directory is removed while it is written", "###d/a\nfirst\n", {},
         [](const Sandbox& box) {
             for (const std::string& temp : leftovers(box.path("d")))
                 ASSERT_EQ(unlink(box.path("d/" + temp).c_str()), 0);
             ASSERT_EQ(rmdir(box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", 1, "unbundle: d/a: "s + std::strerror(ENOENT) + "\n", {{"b", "x\n"}}},
        {"the member's directory is swapped for a link while it is written: the member stays inside",
         "###d/a\nfirst\n", {},
         [](const Sandbox& box) {
             ASSERT_EQ(rename(box.path("d").c_str(), box.path("moved").c_str()), 0);
             ASSERT_EQ(mkdir((box.root() + "/outside").c_str(), 0755), 0);
             ASSERT_EQ(symlink("../outside", box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", 0, "",
         {{"moved/a", "first\nsecond\n"}, {"d", "-> ../outside"}, {"b", "x\n"}}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
        Result r;
        if (!c.midway) {
            r = box.run(c.bundle, {}, c.in_child);
        } else {
            PipedRun run = start_piped(box);
            ASSERT_TRUE(run.feed(c.bundle)) << c.what;
            for (int i = 0; i < 2000 && leftovers(box.path("d")).empty(); ++i)
                poll(nullptr, 0, 5);
            ASSERT_EQ(leftovers(box.path("d")).size(), 1u) << c.what;
            c.midway(box);
            EXPECT_TRUE(run.feed(c.rest)) << c.what;
            r = run.finish();
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(r.err == c.err) << c.what << ": " << r.err.substr(0, 2000);
        EXPECT_TRUE(box.files() == c.after) << c.what << ": " << box.files().size() << " files";
        EXPECT_EQ(read_file(box.root() + "/outside/a"), "") << c.what << ": written through the link";
    }
}

}  // namespace
