// The Windows programs, run under wine from the Linux side: what they write is looked at here,
// where a test can also interrupt them. The Makefile runs these inside one wine session
// (scripts/wine-run --session) and says where the Windows build is (UNBUNDLE_WINDOWS_BUILD);
// without it they are skipped.
//
// wine is not Windows: it has no symbolic links or junctions to offer, no alternate data
// streams, no 260-character limit and no FileRenameInfoEx. What rests on those is not tested
// here (README, "On Windows").
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

struct WindowsBuild {
    std::string unbundle, bundle, hold_file, prefix;
};

// Where the Windows programs are, or nothing when this run has none.
const WindowsBuild* windows_build()
{
    static const WindowsBuild* found = [] {
        const char* dir = std::getenv("UNBUNDLE_WINDOWS_BUILD");
        return dir ? new WindowsBuild{dir + "/unbundle.exe"s, dir + "/bundle.exe"s, dir + "/tests/hold_file.exe"s,
                                         dir + "/wine-prefix"s} : nullptr;
    }();
    return found;
}

#define NEED_WINDOWS_BUILD()                                                                      \
    if (!windows_build())                                                                         \
    GTEST_SKIP() << "UNBUNDLE_WINDOWS_BUILD is not set: run these with make test-windows"

// A program of the Windows build, with its arguments, as wine runs it.
Launch under_wine(const std::string& exe, std::vector<std::string> args, Launch launch = {})
{
    args.insert(args.begin(), {windows_build()->prefix, exe});
    launch.args = std::move(args);
    return launch;
}

Result unbundle(const Sandbox& box, const std::string& input, std::vector<std::string> args = {})
{
    return box.run_on(WINE_RUN, input, under_wine(windows_build()->unbundle, std::move(args)));
}

Result bundle(const Sandbox& box, std::vector<std::string> args)
{
    return box.run(WINE_RUN, under_wine(windows_build()->bundle, std::move(args)));
}

// The names in `dir` that a member's file in progress has.
std::vector<std::string> temporary_files(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::string(e->d_name).starts_with(".unbundle-"))
                found.push_back(e->d_name);
        }
        closedir(d);
    }
    return found;
}

std::size_t count_lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Windows, LinesEndInCrLfUnlessAskedForLf)
{
    NEED_WINDOWS_BUILD();
    const std::string input = "###a.txt\r\none\r\ntwo\nlast without an end\r\n###EOF\r\n";
    const struct {
        std::vector<std::string> args;
        std::string written;
    } cases[] = {
        {{}, "one\r\ntwo\r\nlast without an end\r\n"},
        {{"--eol=crlf"}, "one\r\ntwo\r\nlast without an end\r\n"},
        {{"--eol=lf"}, "one\ntwo\nlast without an end\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        Result r = unbundle(box, input, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.files(), (Files{{"a.txt", c.written}})) << c.args.size();
    }
    Sandbox box;
    Result r = unbundle(box, input, {"--eol=cr"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--eol takes lf or crlf"), std::string::npos) << r.err;
}

TEST(Windows, EachRefusedNameIsOneLineAndTheMembersAfterItAreWritten)
{
    NEED_WINDOWS_BUILD();
    const std::vector<std::string> refused = {
        "\\\\server\\share\\x", "//server/share/x", "C:\\x", "C:x", "\\x", "/x",  "a\\..\\..\\x", "con",
        "sub/Nul.txt",          "com1.tar.gz",      "a:b",   "a<b", "a>b", "a|b", "a\"b",         "a?b",
        "a*b",                  "a\x01z",           "a.",    "a ",  "dir./x", "bad\xff",          "dir/",
    };
    std::string input = "preamble\n";
    Files expected;
    for (std::size_t i = 0; i < refused.size(); ++i) {
        input += "###" + refused[i] + "\nrefused\n";
        std::string good = "good" + std::to_string(i) + ".txt";
        input += "###" + good + "\n" + std::to_string(i) + "\n";
        expected[good] = std::to_string(i) + "\r\n";
    }
    input += "###EOF\n";
    Sandbox box;
    Result r = unbundle(box, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.err), refused.size()) << r.err;
    EXPECT_EQ(box.files(), expected);
}

TEST(Windows, BothSeparatorsMakeFoldersAndUtf8NamesComeOutAsThemselves)
{
    NEED_WINDOWS_BUILD();
    const std::string deep(60, 'd');  // six of these: a path well past 260 characters
    const std::string long_name = deep + "/" + deep + "\\" + deep + "/" + deep + "/" + deep + "\\" + deep + "/f.txt";
    Sandbox box;
    Result r = unbundle(box, "###dir\\sub/a.txt\nA\n###x/y\\z.txt\nZ\n###été/naïve.txt\nN\n###日本語.txt\nJ\n###" +
                                 long_name + "\nL\n###EOF\n",
                        {"-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Names are shown as given, escaped as on every system: a backslash shows as two.
    std::string shown_long;
    for (char c : long_name)
        shown_long += c == '\\' ? "\\\\"s : std::string(1, c);
    EXPECT_EQ(r.out, "dir\\\\sub/a.txt\nx/y\\\\z.txt\nété/naïve.txt\n日本語.txt\n" + shown_long + "\n");
    const std::string d = deep + "/";
    EXPECT_EQ(box.files(), (Files{{"dir/sub/a.txt", "A\r\n"},
                                  {"x/y/z.txt", "Z\r\n"},
                                  {"été/naïve.txt", "N\r\n"},
                                  {"日本語.txt", "J\r\n"},
                                  {d + d + d + d + d + d + "f.txt", "L\r\n"}}));
}

// A -C folder and a FILE whose full paths pass 260 characters: the host turns what the user
// typed into the "\\?\" form. (wine has no such limit, so this shows the form is right, not
// that it is needed.)
TEST(Windows, LongPathsTypedByTheUserWork)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    std::string deep = ".";
    for (int i = 0; i < 5; ++i) {
        deep += "/" + std::string(60, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(box.path(deep).c_str(), 0755), 0);
    }
    write_file(box.path(deep + "/in.bundle"), "###x\\y.txt\nxy\n###EOF\n");
    Result r = box.run(WINE_RUN, under_wine(windows_build()->unbundle, {"-C", deep, deep + "/in.bundle"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.path(deep + "/x/y.txt")), "xy\r\n");
}

TEST(Windows, OldFilesAreKeptUnderKAndWhenTheBundleIsCutShort)
{
    NEED_WINDOWS_BUILD();
    const struct {
        std::vector<std::string> args;
        std::string input;
        int status;
        Files after;
        std::string err;
    } cases[] = {
        {{}, "###old.txt\nnew\n###EOF\n", 0, {{"old.txt", "new\r\n"}}, ""},
        {{"-k"},
         "###old.txt\nnew\n###fresh.txt\nf\n###EOF\n",
         1,
         {{"old.txt", "old\n"}, {"fresh.txt", "f\r\n"}},
         "unbundle: old.txt: kept the existing file (--keep-old-files)\n"},
        {{},
         "###old.txt\nnew, cut short",
         4,
         {{"old.txt", "old\n"}},
         "unbundle: old.txt: the bundle ended inside this member: kept the existing file, dropped the new contents\n"},
        {{},
         "###fresh.txt\ncut short",
         4,
         {{"old.txt", "old\n"}, {"fresh.txt", "cut short\r\n"}},
         "unbundle: fresh.txt: the bundle ended inside this member: written, but it may be incomplete\n"},
        {{"-t"}, "###old.txt\nnew\n###fresh.txt\nf\n###EOF\n", 0, {{"old.txt", "old\n"}}, ""},
        // Writer threads cannot be had here: the reading thread writes every member.
        {{"--jobs=4", "-k"},
         "###old.txt\nnew\n###fresh.txt\nf\n###EOF\n",
         1,
         {{"old.txt", "old\n"}, {"fresh.txt", "f\r\n"}},
         "unbundle: old.txt: kept the existing file (--keep-old-files)\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("old.txt"), "old\n");
        Result r = unbundle(box, c.input, c.args);
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(box.files(), c.after) << c.input;
    }
}

// Unpacking again over what it wrote leaves each equal file as it is: the same file (a hard link to
// it stays one), the same modification time, nothing made beside it. A file that differs, if only
// in its line ends, is written anew.
TEST(Windows, UnpackingAgainLeavesEqualFilesAsTheyAre)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    const std::string input = "###a.txt\none\ntwo\n###sub/b.txt\nx\n###c.txt\nc\n###EOF\n";
    Result first = unbundle(box, input);
    ASSERT_EQ(first.status, 0) << first.err;
    write_file(box.path("c.txt"), "c\n");  // LF, where unpacking writes CR LF
    ASSERT_EQ(link(box.path("a.txt").c_str(), (box.root() + "/a-link").c_str()), 0);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    struct stat before[2]{};
    const char* equal[2] = {"a.txt", "sub/b.txt"};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(utimensat(AT_FDCWD, box.path(equal[i]).c_str(), long_ago, 0), 0);
        ASSERT_EQ(stat(box.path(equal[i]).c_str(), &before[i]), 0);
    }
    Result again = unbundle(box, input, {"-v"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, "a.txt\tunchanged\nsub/b.txt\tunchanged\nc.txt\n");
    for (int i = 0; i < 2; ++i) {
        struct stat after{};
        ASSERT_EQ(stat(box.path(equal[i]).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before[i].st_ino) << equal[i];
        EXPECT_EQ(after.st_nlink, before[i].st_nlink) << equal[i];
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << equal[i];
    }
    EXPECT_EQ(before[0].st_nlink, 2u);
    EXPECT_EQ(box.files(), (Files{{"a.txt", "one\r\ntwo\r\n"}, {"sub/b.txt", "x\r\n"}, {"c.txt", "c\r\n"}}));
    EXPECT_TRUE(temporary_files(box.dir()).empty());
}

TEST(Windows, AFolderWhereTheFileShouldBeFailsThatMemberAlone)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("taken").c_str(), 0755), 0);
    Result r = unbundle(box, "###taken\nx\n###taken/inside\ny\n###after\nz\n###EOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count_lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("unbundle: taken: ", 0), 0u) << r.err;
    EXPECT_EQ(box.files(), (Files{{"taken/inside", "y\r\n"}, {"after", "z\r\n"}}));
}

// A review (-d) reads the folder through the same handles as extraction, writes nothing, and
// compares what extraction would write: CR LF line ends by default.
TEST(Windows, AReviewComparesWhatUnpackingWouldWrite)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("taken").c_str(), 0755), 0);
    write_file(box.path("a.txt"), "one\r\ntwo\r\n");
    write_file(box.path("sub/b.txt"), "x\n");
    const Files before = box.files();
    const std::string input = "###a.txt\none\ntwo\n###sub/b.txt\nx\n###taken\nz\n###new/n.txt\nn\n###EOF\n";
    Result brief = unbundle(box, input, {"-dt"});
    EXPECT_EQ(brief.status, 1);
    EXPECT_EQ(brief.out.substr(0, brief.out.find("taken")), "unchanged\t+0\t-0\ta.txt\nchanged\t+1\t-1\tsub/b.txt\n"
                                                            "failed\t-\t-\t") << brief.out;
    EXPECT_NE(brief.out.find("\nnew\t+1\t-0\tnew/n.txt\n"), std::string::npos) << brief.out;
    Result full = unbundle(box, input, {"-d"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.out.find("--- a/sub/b.txt\n+++ b/sub/b.txt\n@@ -1 +1 @@\n-x\n+x\r\n"), std::string::npos) << full.out;
    EXPECT_EQ(unbundle(box, "###a.txt\none\ntwo\n###EOF\n", {"-d"}).status, 0);
    EXPECT_EQ(box.files(), before);
}

// A file that another program holds open without sharing its deletion cannot be replaced: that
// member is reported, the file stays as it was, and the run goes on.
TEST(Windows, AFileHeldOpenElsewhereIsReportedAndKept)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    write_file(box.path("held.txt"), "old\n");
    Child holder = box.start(WINE_RUN, under_wine(windows_build()->hold_file, {"held.txt"},
                                                  {.pipe_input = true, .pipe_output = true}));
    std::string said;
    char c = 0;
    while (said != "held\n" && read(holder.output(), &c, 1) == 1)
        said += c;
    ASSERT_EQ(said, "held\n");
    Result r = unbundle(box, "###held.txt\nnew\n###after.txt\na\n###EOF\n");
    holder.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: held.txt: another program has the file open and does not let it be replaced: it "
                     "was kept as it was\n");
    EXPECT_EQ(box.files(), (Files{{"held.txt", "old\n"}, {"after.txt", "a\r\n"}}));
}

// Ctrl-C reaches a console program under wine as SIGINT, and ends it through its console control
// handler; a SIGKILL ends it as TerminateProcess would. Either way the member in progress goes,
// and the file it would have replaced stays.
TEST(Windows, AnEndedRunLeavesNoMemberFileBehind)
{
    NEED_WINDOWS_BUILD();
    for (int sig : {SIGINT, SIGKILL}) {
        Sandbox box;
        write_file(box.path("old.txt"), "old\n");
        Child run = box.start(WINE_RUN, under_wine(windows_build()->unbundle, {}, {.pipe_input = true}));
        ASSERT_TRUE(run.feed("###first.txt\n1\n###old.txt\n"));
        ASSERT_TRUE(wait_until([&] { return box.files().contains("first.txt"); }));
        // Long enough to reach a member file of its own: one that differs from the file at its name
        // gets one once the difference reaches it.
        ASSERT_TRUE(run.feed(std::string(200000, 'p') + "\n"));
        ASSERT_TRUE(wait_until([&] { return !temporary_files(box.dir()).empty(); })) << "no member file in progress";
        kill(run.pid(), sig);
        Result r = run.wait();
        EXPECT_NE(r.status, 0) << sig;
        // wine's server closes a killed program's handles once it sees it gone: soon, not at once.
        EXPECT_TRUE(wait_until([&] { return temporary_files(box.dir()).empty(); })) << sig;
        EXPECT_EQ(box.files(), (Files{{"first.txt", "1\r\n"}, {"old.txt", "old\n"}})) << sig;
    }
}

// --all-or-nothing: a failure anywhere leaves the files and folders as they were; a whole run
// applies every member; Ctrl-C while members wait removes them, and the folders made for them.
TEST(Windows, AllOrNothing)
{
    NEED_WINDOWS_BUILD();
    const std::string members = "###old.txt\nnew\n###made/deep/a.txt\na\n";
    const struct {
        std::string input;
        int status;
        std::string err_end;
    } failures[] = {
        {members + "###../out\nx\n###EOF\n", 1, "nothing was applied (--all-or-nothing): every file written for the run was removed\n"},
        {members + "###taken\nx\n###EOF\n", 1, "nothing was applied (--all-or-nothing): every file written for the run was removed\n"},
        {members + "###cut.txt\nhalf", 4, "nothing was applied (--all-or-nothing): every file written for the run was removed\n"},
    };
    auto exists = [](const std::string& path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0;
    };
    for (const auto& c : failures) {
        Sandbox box;
        write_file(box.path("old.txt"), "old\n");
        ASSERT_EQ(mkdir(box.path("taken").c_str(), 0755), 0);
        Result r = unbundle(box, c.input, {"--all-or-nothing"});
        EXPECT_EQ(r.status, c.status) << c.input;
        EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
        EXPECT_EQ(box.files(), (Files{{"old.txt", "old\n"}})) << c.input;
        EXPECT_FALSE(exists(box.path("made"))) << c.input;
        EXPECT_TRUE(temporary_files(box.dir()).empty()) << c.input;
    }
    Sandbox whole;
    write_file(whole.path("old.txt"), "old\n");
    Result r = unbundle(whole, members + "###EOF\n", {"--all-or-nothing", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "old.txt\nmade/deep/a.txt\n");
    EXPECT_EQ(whole.files(), (Files{{"old.txt", "new\r\n"}, {"made/deep/a.txt", "a\r\n"}}));
    EXPECT_TRUE(temporary_files(whole.dir()).empty());

    Sandbox ended;
    write_file(ended.path("old.txt"), "old\n");
    Child run = ended.start(WINE_RUN, under_wine(windows_build()->unbundle, {"--all-or-nothing"}, {.pipe_input = true}));
    ASSERT_TRUE(run.feed(members + "###later.txt\n"));
    // The journal, old.txt's staged file, and later.txt's file in progress.
    ASSERT_TRUE(wait_until([&] { return temporary_files(ended.dir()).size() >= 3; }));
    kill(run.pid(), SIGINT);
    Result killed = run.wait();
    EXPECT_NE(killed.status, 0);
    EXPECT_TRUE(killed.err.ends_with("nothing was applied (--all-or-nothing): the run was ended, and every file it wrote was removed\n")) << killed.err;
    EXPECT_TRUE(wait_until([&] { return temporary_files(ended.dir()).empty(); }));
    EXPECT_EQ(ended.files(), (Files{{"old.txt", "old\n"}}));
    EXPECT_FALSE(exists(ended.path("made")));
}

TEST(Windows, BundleTakesCrLfAndLfFilesAndUnbundleGivesCrLfBack)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("src/sub").c_str(), 0755), 0);
    write_file(box.path("src/dos.txt"), "one\r\ntwo\r\n");
    write_file(box.path("src/unix.txt"), "one\ntwo\n");
    write_file(box.path("src/sub/mixed.c"), "a\r\nb\n");
    Result made = bundle(box, {"src"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out.find("###src\\"), std::string::npos) << "names carry / only";
    write_file(box.path("src.bundle"), made.out);
    ASSERT_EQ(mkdir(box.path("copy").c_str(), 0755), 0);
    Result back = unbundle(box, made.out, {"-C", "copy"});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(files_under(box.path("copy")), (Files{{"src/dos.txt", "one\r\ntwo\r\n"},
                                                    {"src/unix.txt", "one\r\ntwo\r\n"},
                                                    {"src/sub/mixed.c", "a\r\nb\r\n"}}));

    // --no-crlf refuses CRs, as bundle does by default elsewhere; a lone CR is refused either way.
    Result exact = bundle(box, {"--no-crlf", "src/dos.txt"});
    EXPECT_EQ(exact.status, 1);
    EXPECT_EQ(exact.err.rfind("bundle: src/dos.txt:1: a carriage return would be dropped\n", 0), 0u)
        << exact.err;
    write_file(box.path("lone"), "a\rb\n");
    Result lone = bundle(box, {"lone"});
    EXPECT_EQ(lone.status, 1);
    EXPECT_EQ(lone.err.rfind("bundle: lone:1: a carriage return that no line feed follows would be dropped\n", 0), 0u)
        << lone.err;
}

// bundle -o FILE writes FILE's bundle as unbundle writes a member: beside FILE, where nobody can
// open it, not even the walk of the folder it stands in, which leaves it out all the same.
TEST(Windows, BundleOutputFileInTheFolderItBundles)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    write_file(box.path("a.txt"), "a\r\n");
    for (int run = 0; run < 2; ++run) {
        Result r = bundle(box, {"-o", "all.bundle", "."});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.files(), (Files{{"a.txt", "a\r\n"}, {"all.bundle", "###./a.txt\na\r\n###EOF\n"}})) << run;
    }
}

TEST(Windows, BundleExpandsUnquotedWildcardsItself)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("src").c_str(), 0755), 0);
    write_file(box.path("src/b.txt"), "b\n");
    write_file(box.path("src/a.TXT"), "a\n");
    write_file(box.path("src/c.md"), "c\n");
    write_file(box.path("src/.hidden.txt"), "h\n");
    Result r = bundle(box, {"src/*.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "###src/a.TXT\na\n###src/b.txt\nb\n###EOF\n");
    // Matching nothing, a pattern is reported as such, not as a name Windows refuses; and
    // --skip-refused does not make it a bundle without it.
    for (const char* skip : {"--add-final-newline", "--skip-refused"}) {
        Result none = bundle(box, {skip, "src\\nosuch*.txt", "src/b.txt"});
        EXPECT_EQ(none.status, 1) << skip;
        EXPECT_EQ(none.err, "bundle: src\\nosuch*.txt: no file matches this wildcard\n") << skip;
        EXPECT_EQ(none.out, "") << skip;
    }
}

// Backslash separates folders wherever a name is looked at: in patterns, --exclude and
// --strip-components as in the names, whichever separator each uses.
TEST(Windows, BackslashSeparatesInPatternsExcludesAndStripping)
{
    NEED_WINDOWS_BUILD();
    const std::string input = "###top\\sub\\f.txt\nA\n###top/sub/g.txt\nB\n###EOF\n";
    const struct {
        std::vector<std::string> args;
        std::string listed;
    } cases[] = {
        {{"--strip-components=1"}, "sub\\\\f.txt\nsub/g.txt\n"},
        {{"-f", "-", "top"}, "top\\\\sub\\\\f.txt\ntop/sub/g.txt\n"},
        {{"-f", "-", "top\\sub\\"}, "top\\\\sub\\\\f.txt\ntop/sub/g.txt\n"},
        {{"-f", "-", "top\\sub\\g.txt"}, "top/sub/g.txt\n"},
        {{"-f", "-", "top/sub/f.txt"}, "top\\\\sub\\\\f.txt\n"},
        {{"--exclude=sub"}, ""},
        {{"--exclude=top\\sub\\f*"}, "top/sub/g.txt\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        std::vector<std::string> args = c.args;
        args.push_back("-t");
        Result r = unbundle(box, input, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.listed) << testing::PrintToString(c.args);
    }
}

// A Windows user's round: a folder of CR LF files bundled with a tab-completed trailing
// backslash and a Notepad list, unpacked elsewhere, members picked by backslash paths.
TEST(Windows, AWindowsUsersRoundTrip)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    for (const char* dir : {"proj", "proj/docs", "proj/src", "copy"})
        ASSERT_EQ(mkdir(box.path(dir).c_str(), 0755), 0);
    write_file(box.path("proj/docs/README.md"), "read\r\nme\r\n");
    write_file(box.path("proj/src/main.c"), "int main;\r\n");
    write_file(box.path("list.txt"), "proj\\src\\main.c\r\nproj\\docs\\README.md\r\n");
    Result folder = bundle(box, {"-o", "p.bundle", "proj\\"});
    ASSERT_EQ(folder.status, 0) << folder.err;
    EXPECT_EQ(read_file(box.path("p.bundle")),
              "###proj/docs/README.md\nread\r\nme\r\n###proj/src/main.c\nint main;\r\n###EOF\n");
    Result listed = bundle(box, {"-T", "list.txt"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "###proj/src/main.c\nint main;\r\n###proj/docs/README.md\nread\r\nme\r\n###EOF\n");
    Result picked = box.run(WINE_RUN, under_wine(windows_build()->unbundle,
                                                 {"-C", "copy", "--strip-components=1", "-f", "p.bundle", "proj\\src\\"}));
    EXPECT_EQ(picked.status, 0) << picked.err;
    EXPECT_EQ(files_under(box.path("copy")), (Files{{"src/main.c", "int main;\r\n"}}));
    // A path the user typed is shown as typed.
    Result missing = box.run(WINE_RUN, under_wine(windows_build()->unbundle, {"-C", "no\\such", "p.bundle"}));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("'no\\such'"), std::string::npos) << missing.err;
    // NUL is the null device, not a file of that name.
    Result nul = bundle(box, {"-o", "NUL", "proj"});
    EXPECT_EQ(nul.status, 0) << nul.err;
    EXPECT_FALSE(files_under(box.dir()).contains("NUL"));
    EXPECT_FALSE(files_under(box.dir()).contains("nul"));
}

// Names Windows takes for another thing than a file of that name: COM0 and LPT0 are devices; a
// name past what Windows holds says so; the second of two names that differ only in case meets
// the first.
TEST(Windows, NamesThatWouldMeanAnotherThing)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    const std::string too_long(300, 'n');
    Result r = unbundle(box, "###COM0\nx\n###lpt0.txt\nx\n###" + too_long + "\nx\n###ok\nk\n###EOF\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: COM0: refused: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 name devices on "
                     "Windows, with any extension\n"
                     "unbundle: lpt0.txt: refused: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 name devices "
                     "on Windows, with any extension\n"
                     "unbundle: " + too_long + ": refused: a folder or file name of more than 255 characters (UTF-16 "
                     "units) is more than Windows allows\n");
    EXPECT_EQ(box.files(), (Files{{"ok", "k\r\n"}}));
}

// Two members whose names differ in case alone meet in a folder that does not tell them apart:
// the second is told of, replacing the first or, under -k, kept out.
TEST(Windows, NamesThatDifferOnlyInCaseMeetAndSaySo)
{
    NEED_WINDOWS_BUILD();
    const std::string input = "###Makefile\nfirst\n###makefile\nsecond\n###EOF\n";
    const struct {
        const char* option;
        int status;
        std::string err;
        std::string held;
    } cases[] = {
        {"--eol=crlf", 0,
         "unbundle: makefile: warning: a file whose name differs from this one only in case stood here, and this "
         "folder does not tell the two apart: that file now holds this member\n",
         "second\r\n"},
        {"-k", 1,
         "unbundle: makefile: kept the existing file, whose name differs from this one only in case (this folder "
         "does not tell the two apart)\n",
         "first\r\n"},
        {"--skip-old-files", 0,
         "unbundle: makefile: kept the existing file, whose name differs from this one only in case (this folder "
         "does not tell the two apart)\n",
         "first\r\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        Result r = unbundle(box, input, {c.option});
        EXPECT_EQ(r.status, c.status) << c.option;
        EXPECT_EQ(r.err, c.err) << c.option;
        Files files = box.files();
        ASSERT_EQ(files.size(), 1u) << c.option;
        EXPECT_EQ(files.begin()->second, c.held) << c.option;
    }
    // The same name twice is no meeting: the later member replaces the earlier without a word.
    Sandbox box;
    Result same = unbundle(box, "###Makefile\nfirst\n###Makefile\nsecond\n###EOF\n");
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.err, "");
}

// A short (8.3) name reaches the file or folder it was made for: a member under it would replace,
// or write into, what stands under the long name. (wine makes its short names from a hash of the
// long one: LONG~XFU.TXT is longfilename_abc.txt's, AVER~3LI averylongfoldername's.)
TEST(Windows, AShortNameOfAnotherFileOrFolderIsRefused)
{
    NEED_WINDOWS_BUILD();
    const std::string refusal = ": refused: Windows takes a component of the name for the short name of a file or "
                                "folder that stands under another name\n";
    for (const char* keep : {"", "-k"}) {
        Sandbox box;
        ASSERT_EQ(mkdir(box.path("averylongfoldername").c_str(), 0755), 0);
        write_file(box.path("longfilename_abc.txt"), "old\n");
        std::vector<std::string> args;
        if (*keep)
            args.push_back(keep);
        Result r = unbundle(box, "###LONG~XFU.TXT\nnew\n###AVER~3LI\\x.txt\nx\n###NOSUCH~1.TXT\nn\n###EOF\n", args);
        EXPECT_EQ(r.status, 1) << keep;
        EXPECT_EQ(r.err, "unbundle: LONG~XFU.TXT" + refusal + "unbundle: AVER~3LI\\\\x.txt" + refusal) << keep;
        EXPECT_EQ(box.files(), (Files{{"longfilename_abc.txt", "old\n"}, {"NOSUCH~1.TXT", "n\r\n"}})) << keep;
    }
}

// The same short names in the two commands that only read: -d does not compare the other file as
// if it stood at the member's name, and bundle does not store a file under a name that is not its
// own (as a FILE operand, a folder of one, or a line of a -T list).
TEST(Windows, AShortNameOfAnotherIsRefusedByDiffAndByBundle)
{
    NEED_WINDOWS_BUILD();
    const std::string refusal = ": refused: Windows takes a component of the name for the short name of a file or "
                                "folder that stands under another name\n";
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("averylongfoldername").c_str(), 0755), 0);
    write_file(box.path("averylongfoldername/x.txt"), "x\r\n");
    write_file(box.path("longfilename_abc.txt"), "old\r\n");
    const Files before = box.files();

    Result diff = unbundle(box, "###LONG~XFU.TXT\nold\n###AVER~3LI\\x.txt\nx\n###NOSUCH~1.TXT\nn\n###EOF\n",
                           {"-dt"});
    EXPECT_EQ(diff.status, 1);
    EXPECT_EQ(diff.err, "unbundle: LONG~XFU.TXT" + refusal + "unbundle: AVER~3LI\\\\x.txt" + refusal);
    EXPECT_NE(diff.out.find("new\t+1\t-0\tNOSUCH~1.TXT\n"), std::string::npos) << diff.out;
    EXPECT_EQ(box.files(), before);

    write_file(box.path("list.txt"), "AVER~3LI\\x.txt\r\n");
    for (const std::vector<std::string>& operands :
         {std::vector<std::string>{"LONG~XFU.TXT"}, {"AVER~3LI\\x.txt"}, {"AVER~3LI"}, {"-T", "list.txt"}}) {
        std::vector<std::string> args = {"-o", "out.bundle"};
        args.insert(args.end(), operands.begin(), operands.end());
        Result r = bundle(box, args);
        const std::string& named = operands.back() == "list.txt" ? "AVER~3LI\\x.txt" : operands.back();
        EXPECT_EQ(r.status, 1) << named;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "bundle: " + named + refusal) << r.err;
        EXPECT_FALSE(box.files().contains("out.bundle")) << named;
    }
    // The long names themselves are bundled as ever.
    Result whole = bundle(box, {"-o", "out.bundle", "longfilename_abc.txt", "averylongfoldername"});
    EXPECT_EQ(whole.status, 0) << whole.err;
}

TEST(Windows, ExitStatusesAndUsage)
{
    NEED_WINDOWS_BUILD();
    Sandbox box;
    EXPECT_EQ(unbundle(box, "", {"--bogus"}).status, 2);
    EXPECT_EQ(unbundle(box, "", {"-C", "nowhere"}).status, 2);
    EXPECT_EQ(unbundle(box, "not a bundle\n").status, 2);
    EXPECT_EQ(unbundle(box, "###a\nx\n").status, 4);
    EXPECT_EQ(unbundle(box, "###a\nx\n###EOF\n", {"-f", "-", "nothing"}).status, 3);
    // Every BUNDLE is opened before anything is written: one that cannot be stops the run.
    Result missing = unbundle(box, "", {"missing.bundle"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("unbundle: missing.bundle: ", 0), 0u) << missing.err;
    Result help = bundle(box, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--crlf"), std::string::npos);
}

}  // namespace
