// The built unbundle, run in a fresh directory on small bundles: the files it leaves, its exit
// status and both of its output streams; and the same run against a hostile neighbour, signals,
// a bundle cut short and streams that go away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

// The longest name a header line holds whole.
constexpr std::size_t LONGEST_NAME = 8188;

const std::string ENDED_EARLY = "unbundle: standard input: the bundle ended before its \"###EOF\" end line: its last "
                                "member took in all that followed (such as a chat reply's closing words); a line "
                                "\"###EOF\" marks where a bundle ends\n";
const std::string NO_HEADER = "unbundle: standard input: no header line (\"###NAME\"): not a bundle\n";

std::string cut_short(const std::string& name, bool written)
{
    return "unbundle: " + name + ": the bundle ended inside this member: " +
           (written ? "written, but it may be incomplete\n" : "kept the existing file, dropped the new contents\n");
}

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
    Result r = box.run_on(
        UNBUNDLE_PATH,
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
        "never read\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"README", "Hello.\n\n# a heading\n"}, {"src.c", "int main(void) { return 0; }\n"}}));
}

TEST(Unbundle, BundleShapes)
{
    const std::string& ended_early = ENDED_EARLY;
    const struct {
        const char* what;
        Files before;
        std::string bundle;
        Files after;
        int status;
        std::string err;
    } cases[] = {
        {"an end line first creates nothing", {}, "###EOF\n###a\nx\n", {}, 0,
         "unbundle: standard input: warning: 1 header line stands after the \"###EOF\" end line and was not read (a "
         "second bundle?)\n"},
        {"a preamble alone is not a bundle", {}, "\n#\n##\n## x\n", {}, 2, NO_HEADER},
        {"empty input is not a bundle", {}, "", {}, 2, NO_HEADER},
        {"the later of two same-named members wins", {}, "###a\n1\n2\n###a\n3\n###EOF\n", {{"a", "3\n"}}, 0, ""},
        {"an empty member empties an old file", {{"a", "old\n"}}, "###a\n###b\nx\n###EOF\n",
         {{"a", ""}, {"b", "x\n"}}, 0, ""},
        {"a ### line inside a body starts a member", {}, "###a\nx\n###b\ny\n###EOF\n",
         {{"a", "x\n"}, {"b", "y\n"}}, 0, ""},
        {"CR LF lines come out with LF only", {}, "pre\r\n###a\r\nx\r\n\r\ny\r\n###EOF\r\n", {{"a", "x\n\ny\n"}}, 0,
         ""},
        {"names keep blanks and case, a blank with a warning", {}, "### Mixed Case \nx\n###eof\ny\n###EOF\n",
         {{" Mixed Case ", "x\n"}, {"eof", "y\n"}}, 0,
         "unbundle:  Mixed Case : warning: the name begins with a blank, kept as it stands\n"},
        {"a UTF-8 byte order mark first is no part of the header line", {}, "\xEF\xBB\xBF###a\r\nx\r\n###EOF\r\n",
         {{"a", "x\n"}}, 0, ""},
        {"UTF-16 text says so", {}, "\xFF\xFE#\0#\0#\0a\0\n\0x\0\n\0"s, {}, 2,
         "unbundle: standard input: no header line (\"###NAME\"): not a bundle; it is UTF-16 text: save it as UTF-8 "
         "and try again\n"},
        {"a UTF-16 mark and then a bundle in UTF-8 is still UTF-16 text", {}, "\xFF\xFE\n###a\nx\n###EOF\n", {}, 2,
         "unbundle: standard input: no header line (\"###NAME\"): not a bundle; it is UTF-16 text: save it as UTF-8 "
         "and try again\n"},
        {"the last member ends at the end of the input", {}, "###a\nx\n###b\ny\nno newline",
         {{"a", "x\n"}, {"b", "y\nno newline\n"}}, 4, cut_short("b", true) + ended_early},
        {"Ctrl-Z ends the bundle", {}, "###a\nx\x1a\n###EOF\n", {{"a", "x\n"}}, 4, cut_short("a", true) + ended_early},
        {"bytes pass unchanged", {}, "###bin\n\t\x1b[1m\xff\xfe\x7f\n###EOF\n", {{"bin", "\t\x1b[1m\xff\xfe\x7f\n"}}, 0,
         ""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        for (const auto& [name, data] : c.before)
            write_file(box.path(name), data);
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle);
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
    Result r = box.run_on(UNBUNDLE_PATH, "###big\n" + line + "\n###small\nx\n###EOF\n");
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
        {"directory part is a file", "plain/file", "Not a directory"},
        {"a file in the path, deeper", "plain/a/b", "Not a directory"},
        {"names a directory", "sub", "Is a directory"},
        {"trailing slash", "sub/", "refused: the name ends in \"/\" or \"/.\", so it names a directory"},
        {"trailing dot", "new/.", "refused: the name ends in \"/\" or \"/.\", so it names a directory"},
        {"link out of the directory", "out/escape", "refused: a symbolic link stands in the member's directory path"},
        {"link deeper in the path", "out/x/escape", "refused: a symbolic link stands in the member's directory path"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
        write_file(box.path("plain"), "p\n");
        ASSERT_EQ(symlink(box.root().c_str(), box.path("out").c_str()), 0);
        Result r = box.run_on(UNBUNDLE_PATH, "###" + c.name + "\nbody\n###ok\nfine\n###EOF\n");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err.rfind("unbundle: " + c.name + ": " + c.reason, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
        Files expected{{"ok", "fine\n"}, {"plain", "p\n"}, {"out", "-> " + box.root()}};
        EXPECT_EQ(box.files(), expected) << c.what;
        EXPECT_EQ(read_file(box.root() + "/escape"), "") << c.what << ": written outside";
        EXPECT_EQ(read_file("/tmp/unbundle-escape"), "") << c.what << ": written outside";
        struct stat st{};
        EXPECT_NE(lstat(box.path("new").c_str(), &st), 0) << c.what << ": a directory made for a refused name";
        EXPECT_NE(lstat((box.root() + "/x").c_str(), &st), 0) << c.what << ": a directory made through a link";
    }
}

TEST(Unbundle, SubdirectoriesThatExistAreUsed)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("other").c_str(), 0755), 0);
    Result r = box.run_on(UNBUNDLE_PATH, "###sub/a\n1\n###sub/b\n2\n###./sub//deeper/c\n3\n###top\n4\n###sub/d\n5\n"
                       "###other/e\n6\n###sub/deeper/f\n7\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.files(), (Files{{"sub/a", "1\n"}, {"sub/b", "2\n"}, {"sub/deeper/c", "3\n"}, {"top", "4\n"},
                                  {"sub/d", "5\n"}, {"other/e", "6\n"}, {"sub/deeper/f", "7\n"}}));
}

TEST(Unbundle, MissingDirectoriesAreMadeBeneathTheFolder)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("old").c_str(), 0700), 0);
    // A last component longer than any directory entry can be: the member fails after its
    // directories were made, and they stay.
    const std::string failing = "made/for/" + std::string(300, 'n');
    Result r = box.run_on(UNBUNDLE_PATH,
                          "###a/b/c/deep\n1\n###a/b/side\n2\n###./x//y/z\n3\n###old/new/n\n4\n###" + failing +
                              "\n5\n###top\n6\n###EOF\n",
                          {.in_child = [] { umask(027); }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: " + failing + ": " + std::strerror(ENAMETOOLONG) + "\n");
    EXPECT_EQ(box.files(), (Files{{"a/b/c/deep", "1\n"}, {"a/b/side", "2\n"}, {"x/y/z", "3\n"}, {"old/new/n", "4\n"},
                                  {"top", "6\n"}}));
    for (const char* dir : {"a", "a/b", "a/b/c", "x", "x/y", "old/new", "made", "made/for"})
        EXPECT_EQ(mode_of(box.path(dir)), 0750u) << dir << ": 0777 less the umask";
    EXPECT_EQ(mode_of(box.path("old")), 0700u) << "a directory that was there is left as it was";
}

TEST(Unbundle, LinkAtTheMemberNameIsReplacedAndItsTargetUntouched)
{
    Sandbox box;
    std::string target = box.root() + "/target";
    write_file(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), box.path("m").c_str()), 0);
    Result r = box.run_on(UNBUNDLE_PATH, "###m\nnew\n###EOF\n");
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
    Result r = box.run_on(UNBUNDLE_PATH, "###script\n1\n###setuid\n2\n###readonly\n3\n###new\n4\n###EOF\n",
                       {.in_child = [] { umask(027); }});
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
    Result r = box.run_on(UNBUNDLE_PATH, "###big\n" + body + "###after\nok\n###EOF\n", {.in_child = [] {
                           signal(SIGXFSZ, SIG_IGN);
                           rlimit limit{64 * 1024, 64 * 1024};
                           setrlimit(RLIMIT_FSIZE, &limit);
                       }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: big: "s + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(box.files(), (Files{{"big", "old contents\n"}, {"after", "ok\n"}}));
    EXPECT_EQ(mode_of(box.path("big")), 0600u);
}

// Names are shown escaped: no control sequence, and nothing that would make one name pass for
// another (a right-to-left override, a zero-width space, a name cut short).
TEST(Unbundle, ReportedNamesCannotReachTheTerminalNorPassForOthers)
{
    Sandbox box;
    write_file(box.path("plain"), "p\n");
    const std::string longest(LONGEST_NAME, 'n');
    Result r = box.run_on(UNBUNDLE_PATH, "###plain/\x1b]0;pwned\x07\xff\n"
                                         "###plain/evil\xe2\x80\xaetxt.exe\n"
                                         "###plain/a\xe2\x80\x8b\xe2\x80\xa8\xef\xbb\xbf\xef\xbf\xbe\n"
                                         "###" + longest + "\nwhole\n###" + longest + "cut here\nlost\n###EOF\n");
    EXPECT_EQ(r.status, 1);
    const std::string not_dir = std::strerror(ENOTDIR), too_long = std::strerror(ENAMETOOLONG);
    EXPECT_EQ(r.err, "unbundle: plain/\\x1b]0;pwned\\x07\\xff: " + not_dir + "\n" +
                         "unbundle: plain/evil\\xe2\\x80\\xaetxt.exe: " + not_dir + "\n" +
                         "unbundle: plain/a\\xe2\\x80\\x8b\\xe2\\x80\\xa8\\xef\\xbb\\xbf\\xef\\xbf\\xbe: " + not_dir + "\n" +
                         "unbundle: " + longest + ": " + too_long + "\n" +
                         "unbundle: " + longest + "...: " + too_long + "\n");
}

TEST(Unbundle, StandardInputThatCannotBeRead)
{
    Sandbox box;
    const std::string no_header = "no header line (\"###NAME\"): not a bundle\n";
    Result dir = box.run(UNBUNDLE_PATH, {.stdin_path = box.root()});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.err, "unbundle: standard input: "s + std::strerror(EISDIR) + "; " + no_header);

    Result closed = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n", {.in_child = [] { close(0); }});
    EXPECT_EQ(closed.status, 2);
    EXPECT_EQ(closed.err, "unbundle: standard input: "s + std::strerror(EBADF) + "; " + no_header);
    EXPECT_EQ(box.files(), Files{});
}

// A standard stream closed when unbundle starts never receives a member file; what would have been
// read or written there fails as it would have, and says so where it can.
TEST(Unbundle, OutputDescriptorsClosedAtStartNeverBecomeMembers)
{
    const std::string bad_output = "unbundle: standard output: "s + std::strerror(EBADF) + "\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
        std::function<void()> in_child;
        int status;
        std::string err;
        Files after;
    } cases[] = {
        {"both closed, a member refused: its message is lost", {}, "###a\nx\n###../b\ny\n###EOF\n", [] {
             close(1);
             close(2);
         }, 1, "", {{"a", "x\n"}}},
        {"standard error closed, nothing to say", {}, "###a\nx\n###EOF\n", [] { close(2); }, 0, "", {{"a", "x\n"}}},
        {"standard output closed, listing", {"-t"}, "###a\nx\n###EOF\n", [] { close(1); }, 1, bad_output, {}},
        {"standard output closed, listing with counts", {"-tv"}, "###a\nx\n###EOF\n", [] { close(1); }, 1, bad_output,
         {}},
        {"standard output closed, names of files written", {"-v"}, "###a\nx\n###b\ny\n###EOF\n",
         [] { close(1); }, 1, bad_output, {{"a", "x\n"}, {"b", "y\n"}}},
        {"standard output closed, nothing to print", {}, "###a\nx\n###EOF\n", [] { close(1); }, 0, "",
         {{"a", "x\n"}}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args, .in_child = c.in_child});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(box.files(), c.after) << c.what;
    }
}

// A signal while a member is being written: whatever ends the run removes what the member left,
// and the old file stays. A signal that does not end the run (ignored by unbundle, or by whoever
// started it) changes nothing: the bundle is then cut short, and the old file stays too.
TEST(Unbundle, EverySignalThatEndsTheRunRemovesTheMemberInProgress)
{
    std::vector<int> fatal{SIGHUP,  SIGINT,    SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1,   SIGUSR2,  SIGALRM,
                           SIGTERM, SIGVTALRM, SIGPROF, SIGXCPU, SIGSYS,  SIGSTKFLT, SIGIO,    SIGPWR};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        fatal.push_back(sig);
    struct Case {
        int sig;
        bool ignored_at_start;
    };
    std::vector<Case> cases;
    for (int sig : fatal)
        cases.push_back({sig, false});
    cases.push_back({SIGPIPE, false});  // unbundle's own choice: a write error, never an end
    cases.push_back({SIGUSR1, true});
    // The C library keeps these for itself and refuses handlers for them: held back, they end
    // nothing.
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        cases.push_back({sig, false});

    for (const Case& c : cases) {
        const std::string what =
            std::to_string(c.sig) + " " + strsignal(c.sig) + (c.ignored_at_start ? ", ignored at start" : "");
        Sandbox box;
        write_file(box.path("m"), "old\n");
        Child run = box.start(UNBUNDLE_PATH, {.in_child = [&c] {
                                                  rlimit no_core{0, 0};
                                                  setrlimit(RLIMIT_CORE, &no_core);
                                                  if (c.ignored_at_start)
                                                      signal(c.sig, SIG_IGN);
                                              },
                                              .pipe_input = true});
        ASSERT_TRUE(run.feed("###m\npartial line\nand a half"));
        ASSERT_TRUE(wait_until([&] { return writing_member(run.pid()); })) << what;
        kill(run.pid(), c.sig);
        Result r;
        if (c.sig == SIGPIPE || c.ignored_at_start || (c.sig >= 32 && c.sig < SIGRTMIN)) {
            r = run.finish();
            EXPECT_EQ(r.status, 4) << what;
            EXPECT_EQ(r.err, cut_short("m", false) + ENDED_EARLY) << what;
        } else {
            r = run.wait();
            EXPECT_EQ(r.signal, c.sig) << what;
        }
        EXPECT_EQ(box.files(), (Files{{"m", "old\n"}})) << what;
        EXPECT_TRUE(leftovers(box.dir()).empty()) << what;
    }
}

// Whether unbundle makes its member files here without a name until they are whole.
bool unnamed_files(const std::string& dir)
{
#ifdef UNBUNDLE_POSIX_ONLY
    (void)dir;
    return false;
#else
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
#endif
}

// README: a temporary file is ".unbundle-" and twelve letters and digits.
bool is_temporary_name(const std::string& path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    return name.size() == 22 && name.starts_with(".unbundle-") &&
           std::all_of(name.begin() + 10, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The descriptor that process `pid` will be given by its second open from now on (each open takes
// the lowest number free), once it holds `path` open; -1 until then.
int second_free_descriptor(pid_t pid, const std::string& path)
{
    std::vector<bool> taken;
    bool holds_path = false;
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        char target[4096];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
        holds_path = holds_path || std::string_view(target, n > 0 ? static_cast<std::size_t>(n) : 0) == path;
        auto fd = static_cast<std::size_t>(std::atoi(e->d_name));
        taken.resize(std::max(taken.size(), fd + 1));
        taken[fd] = true;
    }
    closedir(d);
    if (!holds_path)
        return -1;
    int free_seen = 0;
    for (std::size_t fd = 0;; ++fd) {
        if ((fd >= taken.size() || !taken[fd]) && ++free_seen == 2)
            return static_cast<int>(fd);
    }
}

// Finding out how to link unnamed files can fail for a moment (here: no descriptor left for the
// probe). Then that member takes a temporary name, and the next one tries again: once it can, no
// later member is ever left under a name a SIGKILL would leave behind.
TEST(Unbundle, AMomentaryFailureToLinkUnnamedFilesIsTriedAgain)
{
    Sandbox box;
    if (!unnamed_files(box.dir()))
        GTEST_SKIP() << "no unnamed files here, nor in this build";
    Child run = box.start(UNBUNDLE_PATH, {.pipe_input = true});
    // Waiting for its first bundle, unbundle holds all it holds but the member's file and the
    // probe's: leave room for the member's alone. (Its folder is open once it waits.)
    ASSERT_TRUE(wait_until([&] { return second_free_descriptor(run.pid(), box.dir()) >= 0; }));
    const rlimit tight{static_cast<rlim_t>(second_free_descriptor(run.pid(), box.dir())), 1024};
    ASSERT_EQ(prlimit(run.pid(), RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(run.feed("###first\n1\n"));
    ASSERT_TRUE(wait_until([&] { return leftovers(box.dir()).size() == 1; }))
        << "the first member was to take a temporary name";

    const rlimit roomy{1024, 1024};
    ASSERT_EQ(prlimit(run.pid(), RLIMIT_NOFILE, &roomy, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(run.feed("###second\npart"));
    ASSERT_TRUE(wait_until([&] { return read_file(box.path("first")) == "1\n" && writing_member(run.pid()); }));
    EXPECT_TRUE(leftovers(box.dir()).empty()) << "the second member has a name before it is whole";
    ASSERT_TRUE(run.feed("ial\n###EOF\n"));
    Result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(box.files(), (Files{{"first", "1\n"}, {"second", "partial\n"}}));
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

    // With writer threads each writer may hold a member of its own, and the members handed over but
    // not yet written wait in the writers' rings (1 MiB each): what is surely done lies further back.
    for (int jobs : {1, 2}) {
        for (std::size_t moment : moments) {
            const std::size_t behind = jobs == 1 ? margin : margin + 2 * (1u << 20) + (12u << 20);
            Sandbox box;
            ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
            for (const Member& m : members)
                write_file(box.path(m.name), m.old_data);
            Child run = box.start(UNBUNDLE_PATH, {.args = {"--jobs=" + std::to_string(jobs)}, .pipe_input = true});
            EXPECT_TRUE(run.feed(std::string_view(bundle).substr(0, moment))) << "at " << moment;
            kill(run.pid(), SIGKILL);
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
                if (m.done_at + behind <= moment) {
                    EXPECT_TRUE(is_new) << m.name << " should be done, at " << moment << ", --jobs=" << jobs;
                }
                if (m.header_at >= moment) {
                    EXPECT_TRUE(is_old) << m.name << " was never reached, at " << moment;
                }
                if (m.header_at + margin <= moment && moment < m.done_at)
                    in_progress = &m;
                files.erase(it);
            }
            // All that may be left besides: the temporary file of the member in progress on each thread.
            EXPECT_LE(files.size(), static_cast<std::size_t>(jobs)) << "at " << moment;
            for (const auto& [path, data] : files) {
                EXPECT_TRUE(is_temporary_name(path)) << path << ", at " << moment;
                if (in_progress && jobs == 1) {
                    auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/') + 1); };
                    EXPECT_EQ(dir_of(path), dir_of(in_progress->name)) << "at " << moment;
                }
            }
            // An unnamed file leaves nothing; a temporary file stays behind, as SIGKILL allows.
            if (in_progress && jobs == 1 && !unnamed_files(box.dir())) {
                EXPECT_EQ(files.size(), 1u) << in_progress->name << " was being written, at " << moment;
            }
        }
    }
}

// The end of the bundle inside a member's body (end of input, Ctrl-Z) may have cut it short: it
// is written only where nothing stands at its name, and the report says which it was.
TEST(Unbundle, CutShortMemberNeverReplacesAnything)
{
    const struct {
        const char* what;
        std::string bundle;
        Files after;
        std::string err;
    } cases[] = {
        {"a body cut off over a file", "###cfg\nnew\npart", {{"cfg", "precious\n"}, {"link", "-> ../target"}},
         cut_short("cfg", false) + ENDED_EARLY},
        {"a header line alone over a file", "###cfg", {{"cfg", "precious\n"}, {"link", "-> ../target"}},
         cut_short("cfg", false) + ENDED_EARLY},
        {"Ctrl-Z inside the body", "###cfg\nnew\n\x1a###EOF\n", {{"cfg", "precious\n"}, {"link", "-> ../target"}},
         cut_short("cfg", false) + ENDED_EARLY},
        {"over a symbolic link", "###link\nx\n", {{"cfg", "precious\n"}, {"link", "-> ../target"}},
         cut_short("link", false) + ENDED_EARLY},
        {"over a member written earlier in the same run", "###a\n1\n###a\n2\n",
         {{"cfg", "precious\n"}, {"link", "-> ../target"}, {"a", "1\n"}}, cut_short("a", false) + ENDED_EARLY},
        {"a new name is written", "###new\nx\ny", {{"cfg", "precious\n"}, {"link", "-> ../target"}, {"new", "x\ny\n"}},
         cut_short("new", true) + ENDED_EARLY},
        {"a member ended by a marker line is whole and replaces", "###cfg\nnew\n###other\nx\n",
         {{"cfg", "new\n"}, {"link", "-> ../target"}, {"other", "x\n"}}, cut_short("other", true) + ENDED_EARLY},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("cfg"), "precious\n", 0600);
        write_file(box.root() + "/target", "target\n");
        ASSERT_EQ(symlink("../target", box.path("link").c_str()), 0);
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle);
        EXPECT_EQ(r.status, 4) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(box.files(), c.after) << c.what;
        EXPECT_EQ(read_file(box.root() + "/target"), "target\n") << c.what;
        EXPECT_EQ(mode_of(box.path("cfg")), 0600u) << c.what;
    }
}

// While a member is written, nobody the finished file would shut out can read it: nothing in the
// folder but owner-only entries, and the file's final bits in place before it takes its name.
TEST(Unbundle, NewContentsAreNeverReadableByOthersWhileWritten)
{
    for (mode_t old_mode : {0600u, 0u}) {
        Sandbox box;
        if (old_mode)
            write_file(box.path("secret"), "old\n", old_mode);
        Child run = box.start(UNBUNDLE_PATH, {.in_child = [] { umask(022); }, .pipe_input = true});
        ASSERT_TRUE(run.feed("###secret\nthe new secret\n"));
        ASSERT_TRUE(wait_until([&] { return writing_member(run.pid()); }));
        for (const std::string& temp : leftovers(box.dir()))
            EXPECT_EQ(mode_of(box.path(temp)) & 077, 0u) << temp << " can be opened by others";
        ASSERT_TRUE(run.feed("###EOF\n"));
        Result r = run.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(box.path("secret")), "the new secret\n");
        EXPECT_EQ(mode_of(box.path("secret")), old_mode ? old_mode : 0644u);
    }
}

// Messages and names are secondary to the members: a reader that went away never stops the run,
// nor the bundles named after the one it went away in.
TEST(Unbundle, LostMessagesNeverStopTheMembers)
{
    const auto into_closed_pipe = [](int fd) {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            dup2(p[1], fd);
            close(p[1]);
        }
    };
    // Enough names for -v to fill standard output's buffer while the first bundle is read.
    std::string bundle = "###../refused\nq\n###a\n1\n###b\n2\n";
    Files written{{"a", "1\n"}, {"b", "2\n"}};
    for (int i = 0; i < 2000; ++i) {
        std::string name = "many/member-" + std::to_string(i) + std::string(60, '.');
        bundle += "###" + name + "\n";
        written[name] = "";
    }
    bundle += "###EOF\n";
    const std::string refused =
        "unbundle: ../refused: refused: a \"..\" component would lead outside the folder it is unpacked into\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> in_child;
        std::string err;
    } cases[] = {
        {"standard error", {}, [&] { into_closed_pipe(2); }, ""},
        {"standard output, with -v", {"-v"}, [&] { into_closed_pipe(1); },
         refused + "unbundle: standard output: " + std::strerror(EPIPE) + "\n"},
        {"both, with -v", {"-v"}, [&] {
             into_closed_pipe(1);
             into_closed_pipe(2);
         }, ""},
        {"standard output full, with -v, two FILEs", {"-v", "-", "../second.bundle"},
         [] { dup2(open("/dev/full", O_WRONLY), 1); }, refused + "unbundle: standard output: " + std::strerror(ENOSPC) + "\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.root() + "/second.bundle", "###c\n3\n###EOF\n");
        Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = c.args, .in_child = c.in_child});
        EXPECT_EQ(r.signal, 0) << c.what;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        Files expected = written;
        if (c.args.size() > 2)
            expected["c"] = "3\n";
        EXPECT_EQ(box.files(), expected) << c.what;
    }
}

// Input that is no bundle, or a bundle that pushes at the host's limits, or a disk that changes
// under a run: each answered by one clear line per problem, and every other member still written.
// Every BUNDLE is opened before the run begins. A FIFO cannot be opened twice (its writer may be
// gone by the second time, its bytes with it): the one handle is held from the check to its turn.
TEST(Unbundle, AFifoAmongTheBundlesIsOpenedOnce)
{
    Sandbox box;
    write_file(box.root() + "/one.bundle", "###one\n1\n###EOF\n");
    const std::string fifo = box.root() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&fifo] {
        const std::string bundle = "###two\n2\n###EOF\n";
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, bundle.data(), bundle.size()), static_cast<ssize_t>(bundle.size()));
        close(fd);
    });
    Result r = box.run(UNBUNDLE_PATH, {.args = {"../fifo", "../one.bundle"}});
    writer.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.files(), (Files{{"one", "1\n"}, {"two", "2\n"}}));
}

TEST(Unbundle, BadInputIsAnsweredClearlyAndNothingIsLost)
{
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
            name = "d/sub";  // a directory: fails once the member is whole
        else if (i % 3 == 2)
            name = "d/f" + std::to_string(i - 2) + "/x";  // through the file two members back
        many_headers += "###" + name + "\n";
        if (i % 3 == 0)
            many_files[name] = "";
        else
            many_errors += "unbundle: " + name + ": " + std::strerror(i % 3 == 1 ? EISDIR : ENOTDIR) + "\n";
    }

    const std::string name255(255, 'n'), name256(256, 'n'), name4096(4096, 'n');
    const auto first_is_written = [](const Sandbox& box) { return read_file(box.path("d/first")) == "1\n"; };
    const std::string odd_name = "\x01\x1b[1m\xff\xfe\xc0\xaf tab\there";

    const struct {
        const char* what;
        std::string bundle;
        std::function<void()> in_child;
        // When set: run on a pipe, and once `ready` (by default: once a member is being written),
        // call this and send `rest`.
        std::function<void(const Sandbox&)> midway;
        std::string rest;
        std::function<bool(const Sandbox&)> ready;
        int status;
        std::string err;
        Files after;
    } cases[] = {
        {"random bytes are not a bundle", random_bytes, {}, {}, "", {}, 2, NO_HEADER, {}},
        {"10,000 header lines in a row, under a low descriptor limit", many_headers + "###EOF\n",
         [] {
             mkdir("d/sub", 0755);
             rlimit limit{32, 32};
             setrlimit(RLIMIT_NOFILE, &limit);
         },
         {}, "", {}, 1, many_errors, many_files},
        {"names of 255, 256 and 4096 bytes",
         "###" + name255 + "\na\n###" + name256 + "\nb\n###" + name4096 + "\nc\n###ok\nd\n###EOF\n", {}, {}, "", {}, 1,
         "unbundle: " + name256 + ": " + too_long + "\nunbundle: " + name4096 + ": " + too_long + "\n",
         {{name255, "a\n"}, {"ok", "d\n"}}},
        {"control bytes and invalid UTF-8 stay in the name", "###" + odd_name + "\nx\n###EOF\n", {}, {}, "", {}, 0, "",
         {{odd_name, "x\n"}}},
        {"the member's directory is removed while it is written", "###d/a\nfirst\n", {},
         [](const Sandbox& box) {
             for (const std::string& temp : leftovers(box.path("d")))
                 ASSERT_EQ(unlink(box.path("d/" + temp).c_str()), 0);
             ASSERT_EQ(rmdir(box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", {}, 1, "unbundle: d/a: "s + std::strerror(ENOENT) + "\n", {{"b", "x\n"}}},
        {"the member's directory is swapped for a link while it is written: the member stays inside",
         "###d/a\nfirst\n", {},
         [](const Sandbox& box) {
             ASSERT_EQ(rename(box.path("d").c_str(), box.path("moved").c_str()), 0);
             ASSERT_EQ(mkdir((box.root() + "/outside").c_str(), 0755), 0);
             ASSERT_EQ(symlink("../outside", box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", {}, 0, "",
         {{"moved/a", "first\nsecond\n"}, {"d", "-> ../outside"}, {"b", "x\n"}}},
        {"the directory is swapped for a link between members: the next member is refused",
         "###d/first\n1\n###top\n",
         {},
         [](const Sandbox& box) {
             ASSERT_EQ(mkdir((box.root() + "/outside").c_str(), 0755), 0);
             ASSERT_EQ(rename(box.path("d").c_str(), (box.root() + "/outside/moved_d").c_str()), 0);
             ASSERT_EQ(symlink("../outside", box.path("d").c_str()), 0);
         },
         "t\n###d/second\n2\n###EOF\n", first_is_written, 1,
         "unbundle: d/second: refused: a symbolic link stands in the member's directory path\n",
         {{"top", "t\n"}, {"d", "-> ../outside"}}},
        {"the directory is moved away and made anew between members: the next member goes to the new one",
         "###d/first\n1\n###top\n",
         {},
         [](const Sandbox& box) {
             ASSERT_EQ(rename(box.path("d").c_str(), box.path("d.old").c_str()), 0);
             ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
         },
         "t\n###d/second\n2\n###EOF\n", first_is_written, 0, "",
         {{"top", "t\n"}, {"d.old/first", "1\n"}, {"d/second", "2\n"}}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
        Result r;
        if (!c.midway) {
            r = box.run_on(UNBUNDLE_PATH, c.bundle, {.in_child = c.in_child});
        } else {
            Child run = box.start(UNBUNDLE_PATH, {.pipe_input = true});
            ASSERT_TRUE(run.feed(c.bundle)) << c.what;
            auto ready = c.ready ? std::function<bool()>([&] { return c.ready(box); })
                                 : std::function<bool()>([&] { return writing_member(run.pid()); });
            ASSERT_TRUE(wait_until(ready)) << c.what;
            c.midway(box);
            EXPECT_TRUE(run.feed(c.rest)) << c.what;
            r = run.finish();
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_TRUE(r.err == c.err) << c.what << ": " << r.err.substr(0, 2000);
        EXPECT_TRUE(box.files() == c.after) << c.what << ": " << box.files().size() << " files";
        for (const char* outside : {"/outside/a", "/outside/second", "/outside/moved_d/second"})
            EXPECT_EQ(read_file(box.root() + outside), "") << c.what << ": written outside, at " << outside;
    }
}

}  // namespace
