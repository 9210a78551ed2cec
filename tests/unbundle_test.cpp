// The built unbundle, run in a fresh directory on small bundles: the files it leaves, its exit
// status and both of its output streams.
#include <gtest/gtest.h>

#include <dirent.h>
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
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

mode_t mode_of(const std::string& path)
{
    struct stat st{};
    // Masks off the file type, keeping the bits in 07777.
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Names of temporary files that unbundle left in a directory.
std::vector<std::string> leftovers(const std::string& dir)
{
    std::vector<std::string> found;
    // A directory that cannot be opened gives no names, and subdirectories are not searched.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // A name counts when its first ten bytes are ".unbundle-".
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
    // Lines before the first "###" header are a preamble: "## not a header" shows two hashes are
    // not enough, "# a heading" stays in README's body, and nothing after "###EOF" is written.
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
    // One row per bundle shape: files present before, the bundle, the files expected after, the
    // exit status and the exact standard error; a bundle without its end line still writes its
    // members but exits 1, and "y\nno newline" comes out as "y\nno newline\n".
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
        // Each case gets its own Sandbox, so files from one never show in another's check.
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
    // Appends "0,1,2,..." until the line holds at least 1 << 20 = 1048576 bytes, with no line feed
    // inside it.
    for (int i = 0; line.size() < (1 << 20); ++i)
        line += std::to_string(i) + ',';
    Sandbox box;
    Result r = box.run_on(UNBUNDLE_PATH, "###big\n" + line + "\n###small\nx\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    Files files = box.files();
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints the size instead of two strings of a
    // mebibyte.
    EXPECT_TRUE(files["big"] == line + "\n") << "big member differs, size " << files["big"].size();
    EXPECT_EQ(files["small"], "x\n");
}

TEST(Unbundle, RefusedNamesAreReportedSkippedAndTheRunGoesOn)
{
    // Every refused name is followed by a good member "ok": the run must exit 1, print exactly one
    // line that starts with the name and its reason, and still write "ok".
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
        // Each case starts with a directory sub, a file plain, and a link out pointing at the
        // sandbox root, outside work/.
        ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
        write_file(box.path("plain"), "p\n");
        ASSERT_EQ(symlink(box.root().c_str(), box.path("out").c_str()), 0);
        Result r = box.run_on(UNBUNDLE_PATH, "###" + c.name + "\nbody\n###ok\nfine\n###EOF\n");
        EXPECT_EQ(r.status, 1) << c.what;
        // rfind at position 0 tests only that standard error starts with this text.
        EXPECT_EQ(r.err.rfind("unbundle: " + c.name + ": " + c.reason, 0), 0u) << c.what << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what;
        Files expected{{"ok", "fine\n"}, {"plain", "p\n"}, {"out", "-> " + box.root()}};
        EXPECT_EQ(box.files(), expected) << c.what;
        // Where an escaping name would have landed: the sandbox root and /tmp.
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
    // "./sub//deeper/c" shows that a leading "./" and a doubled slash still land in sub/deeper/c;
    // the members go back and forth between directories.
    Result r = box.run_on(UNBUNDLE_PATH, "###sub/a\n1\n###sub/b\n2\n###./sub//deeper/c\n3\n###top\n4\n###sub/d\n5\n"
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
    Result r = box.run_on(UNBUNDLE_PATH, "###m\nnew\n###EOF\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // files() shows m as a regular file, not as "-> target", so the link itself was replaced while
    // the target outside work/ keeps its contents.
    EXPECT_EQ(box.files(), (Files{{"m", "new\n"}}));
    EXPECT_EQ(read_file(target), "precious\n");
}

TEST(Unbundle, PermissionBitsOfTheOldFileCarryOverWithoutSpecialBits)
{
    Sandbox box;
    write_file(box.path("script"), "old\n", 0750);
    write_file(box.path("setuid"), "old\n", 04755);
    write_file(box.path("readonly"), "old\n", 0444);
    // Old modes 0750, 04755 and 0444 are given before the run; the umask 027 set in the child
    // applies to the program only.
    Result r = box.run_on(UNBUNDLE_PATH, "###script\n1\n###setuid\n2\n###readonly\n3\n###new\n4\n###EOF\n",
                       {.in_child = [] { umask(027); }});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of(box.path("script")), 0750u);
    // The old 04755 comes back as 0755: the setuid bit does not carry over.
    EXPECT_EQ(mode_of(box.path("setuid")), 0755u);
    // A read-only old file is still replaced, and keeps 0444.
    EXPECT_EQ(mode_of(box.path("readonly")), 0444u);
    EXPECT_EQ(mode_of(box.path("new")), 0640u) << "0666 less the umask";
    EXPECT_EQ(box.files()["readonly"], "3\n");
}

TEST(Unbundle, MemberPastTheFileSizeLimitLeavesTheOldFileIntact)
{
    Sandbox box;
    write_file(box.path("big"), "old contents\n", 0600);
    // 300 lines of 1001 bytes make 300300 bytes, well past the 65536-byte limit set in the child.
    std::string line(1000, 'x');
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += line + "\n";
    Result r = box.run_on(UNBUNDLE_PATH, "###big\n" + body + "###after\nok\n###EOF\n", {.in_child = [] {
                           // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG
                           // instead of killing the process, which the expected message relies on.
                           signal(SIGXFSZ, SIG_IGN);
                           rlimit limit{64 * 1024, 64 * 1024};
                           setrlimit(RLIMIT_FSIZE, &limit);
                       }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: big: "s + std::strerror(EFBIG) + "\n");
    // The old file keeps its contents and mode, and the member after it is still written.
    EXPECT_EQ(box.files(), (Files{{"big", "old contents\n"}, {"after", "ok\n"}}));
    EXPECT_EQ(mode_of(box.path("big")), 0600u);
}

TEST(Unbundle, ReportedNamesCannotReachTheTerminal)
{
    Sandbox box;
    // The name sits in a missing directory so it must be reported; the expected message shows each
    // control byte and the byte above 0x7f as "\x" and two hex digits.
    Result r = box.run_on(UNBUNDLE_PATH, "###nowhere/\x1b]0;pwned\x07\xff\n###EOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: nowhere/\\x1b]0;pwned\\x07\\xff: No such file or directory\n");
}

TEST(Unbundle, StandardInputThatCannotBeRead)
{
    Sandbox box;
    const std::string ended = "the bundle ended before its \"###EOF\" end line\n";
    // Standard input opened on a directory: the open succeeds but each read fails with EISDIR.
    Result dir = box.run(UNBUNDLE_PATH, {.stdin_path = box.root()});
    EXPECT_EQ(dir.status, 1);
    // The read error and the ended-early reason share one line, joined by "; ".
    EXPECT_EQ(dir.err, "unbundle: error reading standard input: "s + std::strerror(EISDIR) + "; " + ended);

    // close(0) in the child leaves no standard input at all, so reading fails with EBADF.
    Result closed = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n", {.in_child = [] { close(0); }});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "unbundle: error reading standard input: "s + std::strerror(EBADF) + "; " + ended);
    EXPECT_EQ(box.files(), Files{});
}

TEST(Unbundle, CommandLine)
{
    Sandbox box;
    const std::string bundle = "###a\nx\n###EOF\n";
    Result help = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"--help"}});
    EXPECT_EQ(help.status, 0);
    // Help goes to standard output and exits 0.
    EXPECT_EQ(help.out.rfind("usage: unbundle < BUNDLE\n", 0), 0u);
    EXPECT_EQ(help.err, "");

    Result version = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("unbundle ", 0), 0u);

    // A file argument, an unknown option and an argument after --help each give exit 2 and the
    // usage on standard error.
    for (std::vector<std::string> args : {std::vector<std::string>{"a.bundle"}, {"-x"}, {"--help", "extra"}}) {
        Result bad = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("usage: unbundle < BUNDLE"), std::string::npos);
    }
    EXPECT_EQ(box.files(), Files{}) << "neither help nor a usage error reads the bundle";
}

TEST(Unbundle, OutputDescriptorsClosedAtStartNeverBecomeMembers)
{
    Sandbox box;
    // With 1 and 2 closed, the first files the program opens would take those lowest free numbers;
    // expecting only "a" with its own contents shows the report on nowhere/b went into no member.
    Result r = box.run_on(UNBUNDLE_PATH, "###a\nx\n###nowhere/b\ny\n###EOF\n", {.in_child = [] {
                           close(1);
                           close(2);
                       }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(box.files(), (Files{{"a", "x\n"}}));
}

// A signal while a member is being written: its temporary file goes, the old file stays.
TEST(Unbundle, TerminatingSignalRemovesTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Sandbox box;
        write_file(box.path("m"), "old\n");
        Child run = box.start(UNBUNDLE_PATH, {.pipe_input = true});
        // The input ends in half a line, so the program waits for more while the member is open.
        std::string start = "###m\npartial line\nand a half";
        ASSERT_TRUE(run.feed(start));
        // Wait (boundedly) for the temporary file to appear: the member is then in progress.
        for (int i = 0; i < 2000 && leftovers(box.dir()).empty(); ++i)
            poll(nullptr, 0, 5);
        // Exactly one temporary file: the member is being written.
        ASSERT_EQ(leftovers(box.dir()).size(), 1u);
        kill(run.pid(), sig);
        // wait, not finish: input stays open, so the end comes from the signal and not from end of
        // input.
        Result r = run.wait();
        // The run must end by the same signal, not with an exit status.
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(box.files(), (Files{{"m", "old\n"}}));
        EXPECT_TRUE(leftovers(box.dir()).empty());
    }
}

// README: a temporary file is ".unbundle-" and twelve letters and digits.
bool is_temporary_name(const std::string& path)
{
    // For a bare name rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken.
    std::string name = path.substr(path.rfind('/') + 1);
    // 22 bytes: 10 for ".unbundle-" and 12 letters and digits.
    return name.size() == 22 && name.starts_with(".unbundle-") &&
           std::all_of(name.begin() + 10, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Contents of member `index`, old or new: every few members a large one, and new versions
// longer than old ones, so that a mix of the two or a cut shows in the bytes.
std::string member_version(std::size_t index, bool fresh)
{
    // Members 5, 17, 29 and 41 are over 5 MiB: 5 << 20 = 5242880 plus index * 1000; the others are
    // 4096 plus index * 1357 % 30000, so index 3 gives 4096 + 4071 = 8167.
    std::size_t size = index % 12 == 5 ? (5u << 20) + index * 1000 : 4096 + index * 1357 % 30000;
    if (fresh)
        size += size / 3;
    // Each line names the index and version, so a line from the wrong member or version shows in
    // the bytes.
    std::string line = "member " + std::to_string(index) + (fresh ? " new " : " old ") + std::string(40, '.') + "\n";
    std::string data;
    data.reserve(size + line.size());
    // Whole lines are added until the size is reached, so the data ends in a line feed and may
    // pass the size by part of a line.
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
        // Every fourth member (i % 4 == 3) is in sub/, the rest at the top.
        std::string name = (i % 4 == 3 ? "sub/m" : "m") + std::to_string(i);
        members.push_back({name, member_version(i, false), member_version(i, true), bundle.size(), 0});
        bundle += "###" + name + "\n" + members.back().new_data;
    }
    bundle += "###EOF\n";
    // A member is done once the next header line is read through its line feed: header_at, 3 for
    // "###", the name, 1 for the line feed; the last member is done at the end of the bundle.
    for (std::size_t i = 0; i < members.size(); ++i)
        members[i].done_at = i + 1 < members.size() ? members[i + 1].header_at + 4 + members[i + 1].name.size()
                                                     : bundle.size();

    // unbundle has read all that it was given except what the pipe holds (64 KiB unless raised),
    // and has finished with every input block (128 KiB) before the one it reads: past this
    // margin, a member's bytes are surely behind it.
    const std::size_t margin = 1280 * 1024;
    // Well after member 3 is done, two bytes into member 20's header, and the whole bundle; large
    // members add one moment each.
    std::vector<std::size_t> moments{members[3].done_at + margin, members[20].header_at + 2, bundle.size()};
    for (const Member& m : members) {
        // Only the fresh versions of members 5, 17, 29 and 41 pass a mebibyte.
        if (m.new_data.size() > (1u << 20))
            moments.push_back(m.header_at + margin + (1u << 20));  // inside a large member
    }

    for (std::size_t moment : moments) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
        for (const Member& m : members)
            write_file(box.path(m.name), m.old_data);
        Child run = box.start(UNBUNDLE_PATH, {.pipe_input = true});
        // feed returns only once the pipe has taken the last byte, so unbundle has read all but
        // what the pipe holds.
        EXPECT_TRUE(run.feed(std::string_view(bundle).substr(0, moment))) << "at " << moment;
        kill(run.pid(), SIGKILL);
        Result r = run.finish();
        // Short of the whole bundle, SIGKILL must be what ended the run; with all of it given, the
        // program may have finished first with status 0.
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
            // Each member must equal one version exactly, never a mixture or a cut.
            bool is_old = it->second == m.old_data, is_new = it->second == m.new_data;
            EXPECT_TRUE(is_old || is_new) << m.name << " is neither version (" << it->second.size() << " bytes), at "
                                          << moment;
            // A member done more than a margin before the moment must be new.
            if (m.done_at + margin <= moment) {
                EXPECT_TRUE(is_new) << m.name << " should be done, at " << moment;
            }
            // A member whose header starts at or after the moment was never given to the program
            // and must be old.
            if (m.header_at >= moment) {
                EXPECT_TRUE(is_old) << m.name << " was never reached, at " << moment;
            }
            // In progress: its header surely read, its body not yet complete.
            if (m.header_at + margin <= moment && moment < m.done_at)
                in_progress = &m;
            // Erasing each member leaves only files that belong to no member.
            files.erase(it);
        }
        // All that may be left besides: the temporary file of the one member in progress.
        EXPECT_LE(files.size(), 1u) << "at " << moment;
        for (const auto& [path, data] : files) {
            EXPECT_TRUE(is_temporary_name(path)) << path << ", at " << moment;
            if (in_progress) {
                // The path up to its last slash: "" at the top, "sub/" below.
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
    // The system's message for ENAMETOOLONG, expected for names of 256 and 4096 bytes.
    const std::string too_long = std::strerror(ENAMETOOLONG);

    std::string random_bytes(256 * 1024, '\0');
    // A fixed seed gives the same bytes on every run.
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
        // Every third header is a good member d/fN, written empty since another header follows at
        // once; "d/" names a directory (EISDIR), and d/fN/x has a missing directory (ENOENT).
        if (i % 3 == 1)
            name = "d/";
        else if (i % 3 == 2)
            name += "/x";
        many_headers += "###" + name + "\n";
        // Expected files and messages are built in the same order as the headers.
        if (i % 3 == 0)
            many_files[name] = "";
        else
            many_errors += "unbundle: " + name + ": " + std::strerror(i % 3 == 1 ? EISDIR : ENOENT) + "\n";
    }

    // 255 bytes is the usual longest name on Linux file systems; 256 and 4096 bytes go past it.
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
             // 32 descriptors in all, numbers 0 to 31.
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
             // The temporary file is removed first, so rmdir finds d empty; the member then fails
             // with ENOENT, while b is still written.
             for (const std::string& temp : leftovers(box.path("d")))
                 ASSERT_EQ(unlink(box.path("d/" + temp).c_str()), 0);
             ASSERT_EQ(rmdir(box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", 1, "unbundle: d/a: "s + std::strerror(ENOENT) + "\n", {{"b", "x\n"}}},
        {"the member's directory is swapped for a link while it is written: the member stays inside",
         "###d/a\nfirst\n", {},
         [](const Sandbox& box) {
             // d is moved to moved and a link to ../outside takes its name; the expected files
             // show the member completed in moved/a.
             ASSERT_EQ(rename(box.path("d").c_str(), box.path("moved").c_str()), 0);
             ASSERT_EQ(mkdir((box.root() + "/outside").c_str(), 0755), 0);
             ASSERT_EQ(symlink("../outside", box.path("d").c_str()), 0);
         },
         "second\n###b\nx\n###EOF\n", 0, "",
         {{"moved/a", "first\nsecond\n"}, {"d", "-> ../outside"}, {"b", "x\n"}}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // Every case gets a directory d: the many headers and both midway cases use it.
        ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
        Result r;
        // Without a midway step the bundle comes from a file; with one it is fed through a pipe in
        // two parts.
        if (!c.midway) {
            r = box.run_on(UNBUNDLE_PATH, c.bundle, {.in_child = c.in_child});
        } else {
            Child run = box.start(UNBUNDLE_PATH, {.pipe_input = true});
            ASSERT_TRUE(run.feed(c.bundle)) << c.what;
            // Waits, for about ten seconds at most, until member d/a has its temporary file.
            for (int i = 0; i < 2000 && leftovers(box.path("d")).empty(); ++i)
                poll(nullptr, 0, 5);
            ASSERT_EQ(leftovers(box.path("d")).size(), 1u) << c.what;
            c.midway(box);
            EXPECT_TRUE(run.feed(c.rest)) << c.what;
            r = run.finish();
        }
        EXPECT_EQ(r.status, c.status) << c.what;
        // EXPECT_TRUE, and the error shown only up to 2000 bytes, since the expected text for
        // 10,000 headers is long.
        EXPECT_TRUE(r.err == c.err) << c.what << ": " << r.err.substr(0, 2000);
        EXPECT_TRUE(box.files() == c.after) << c.what << ": " << box.files().size() << " files";
        // Nothing may reach the outside directory through the swapped-in link.
        EXPECT_EQ(read_file(box.root() + "/outside/a"), "") << c.what << ": written through the link";
    }
}

}  // namespace
