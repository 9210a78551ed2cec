// unbundle --all-or-nothing, run as built: every member takes its name, or the tree is left
// exactly as it was (files, their modes, folders), with no temporary file anywhere.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace test_support;

const std::string NOTHING_APPLIED =
    "unbundle: nothing was applied (--all-or-nothing): every file written for the run was removed\n";

// Every entry beneath `dir`, by its path: a folder as "dir", a file as its mode and contents, a
// temporary file of ours as "LEFT OVER", anything else by its kind.
std::map<std::string, std::string> tree(const std::string& dir, const std::string& rel = "")
{
    std::map<std::string, std::string> found;
    DIR* d = opendir((dir + rel).c_str());
    if (!d)
        return found;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = rel + "/" + name;
        struct stat st{};
        if (lstat((dir + path).c_str(), &st) != 0)
            continue;
        if (name.starts_with(".unbundle-")) {
            found[path] = "LEFT OVER";
        } else if (S_ISDIR(st.st_mode)) {
            found[path] = "dir";
            found.merge(tree(dir, path));
        } else if (S_ISREG(st.st_mode)) {
            found[path] = std::to_string(st.st_mode & 07777) + " " + read_file(dir + path);
        } else {
            found[path] = "other";
        }
    }
    closedir(d);
    return found;
}

// A tree with an old file (mode 0640), a folder with something in it, and an empty one.
void plant(const Sandbox& box)
{
    write_file(box.path("old"), "old\n", 0640);
    ASSERT_EQ(mkdir(box.path("full").c_str(), 0755), 0);
    write_file(box.path("full/kept"), "kept\n");
    ASSERT_EQ(mkdir(box.path("empty").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(box.path("taken").c_str(), 0755), 0);
}

// Members that go everywhere: over the old file, into new folders (deep, and beside a file that
// was there), into the empty folder.
const std::string MEMBERS = "###old\nnew\n###new/deep/one\n1\n###full/two\n2\n###empty/three\n3\n###top\nt\n";

TEST(AllOrNothing, EveryFailureLeavesTheTreeAsItWas)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
        int status;
        std::string err;  // what comes before NOTHING_APPLIED
    } cases[] = {
        {"a bundle cut short between members", {}, MEMBERS, 4,
         "unbundle: top: the bundle ended inside this member: not applied\n"
         "unbundle: standard input: the bundle ended before its \"###EOF\" end line: its last member took in all "
         "that followed (such as a chat reply's closing words); a line \"###EOF\" marks where a bundle ends\n"},
        {"a bundle cut short inside a line", {}, MEMBERS + "###late\nhalf a li", 4,
         "unbundle: late: the bundle ended inside this member: not applied\n"
         "unbundle: standard input: the bundle ended before its \"###EOF\" end line: its last member took in all "
         "that followed (such as a chat reply's closing words); a line \"###EOF\" marks where a bundle ends\n"},
        {"a refused member, last", {}, MEMBERS + "###../out\nx\n###EOF\n", 1,
         "unbundle: ../out: refused: a \"..\" component would lead outside the folder it is unpacked into\n"},
        {"a refused member, first", {}, "###/abs\nx\n" + MEMBERS + "###EOF\n", 1,
         "unbundle: /abs: refused: an absolute name would be written outside the folder it is unpacked into\n"},
        {"a folder standing at a member's name", {}, MEMBERS + "###taken\nx\n###EOF\n", 1,
         "unbundle: taken: " + std::string(std::strerror(EISDIR)) + "\n"},
        {"a file standing where a folder should be", {}, MEMBERS + "###old/x\nx\n###EOF\n", 1,
         "unbundle: old/x: " + std::string(std::strerror(ENOTDIR)) + "\n"},
        {"-k and a name taken", {"-k"}, MEMBERS + "###EOF\n", 1,
         "unbundle: old: kept the existing file (--keep-old-files)\n"},
        {"a pattern that selects nothing", {"-f", "-", "top", "nowhere"}, MEMBERS + "###EOF\n", 3,
         "unbundle: nowhere: selected no member\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        plant(box);
        const auto before = tree(box.dir());
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--all-or-nothing");
        const Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err + NOTHING_APPLIED) << c.what;
        EXPECT_EQ(tree(box.dir()), before) << c.what;
    }
}

TEST(AllOrNothing, AWholeRunAppliesEveryMemberInBundleOrder)
{
    Sandbox box;
    plant(box);
    write_file(box.root() + "/second.bundle", "###top\nsecond\n###new/four\n4\n###EOF\n");
    const Result r = box.run_on(UNBUNDLE_PATH, MEMBERS + "###EOF\n", {.args = {"--all-or-nothing", "-v", "-", "../second.bundle"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // -v names each member once it stands at its name: in bundle order, at the end.
    EXPECT_EQ(r.out, "old\nnew/deep/one\nfull/two\nempty/three\ntop\ntop\nnew/four\n");
    const mode_t mask = umask(022);
    umask(mask);
    const std::string fresh = std::to_string(0666 & ~mask) + " ";
    const std::map<std::string, std::string> expected{
        {"/empty", "dir"},
        {"/empty/three", fresh + "3\n"},
        {"/full", "dir"},
        {"/full/kept", "420 kept\n"},
        {"/full/two", fresh + "2\n"},
        {"/new", "dir"},
        {"/new/deep", "dir"},
        {"/new/deep/one", fresh + "1\n"},
        {"/new/four", fresh + "4\n"},
        {"/old", "416 new\n"},  // the old file's mode, 0640
        {"/taken", "dir"},
        {"/top", fresh + "second\n"},
    };
    EXPECT_EQ(tree(box.dir()), expected);
}

// A member equal to the file at its name is left as it is, not staged: the same inode and time.
// But one that an earlier member of the run will replace first is staged like the rest, so that
// the later member has the last word, as without the option.
TEST(AllOrNothing, AnUnchangedMemberIsLeftAsItIsUnlessAnEarlierOneTakesItsName)
{
    Sandbox box;
    write_file(box.path("same"), "same\n");
    write_file(box.path("twice"), "old\n");
    struct stat before{};
    ASSERT_EQ(stat(box.path("same").c_str(), &before), 0);
    const Result r = box.run_on(UNBUNDLE_PATH, "###same\nsame\n###twice\nnew\n###TWICE/../twice\nx\n###twice\nold\n###EOF\n",
                                {.args = {"--all-or-nothing", "-v"}});
    EXPECT_EQ(r.status, 1) << r.err;  // TWICE/.. is refused: nothing applied
    EXPECT_EQ(read_file(box.path("twice")), "old\n");

    const Result ok = box.run_on(UNBUNDLE_PATH, "###same\nsame\n###twice\nnew\n###twice\nold\n###EOF\n",
                                 {.args = {"--all-or-nothing", "-v"}});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "same\tunchanged\ntwice\ntwice\n");
    EXPECT_EQ(read_file(box.path("twice")), "old\n");
    struct stat after{};
    ASSERT_EQ(stat(box.path("same").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    for (const auto& [path, what] : tree(box.dir()))
        EXPECT_NE(what, "LEFT OVER") << path;
}

// A warning that nobody could read (standard error a pipe whose reader went away) fails the run,
// though the warning alone would not: the user was not told, so nothing is applied.
TEST(AllOrNothing, AMessageLostToAClosedPipeAppliesNothing)
{
    Sandbox box;
    plant(box);
    const auto before = tree(box.dir());
    const Result r = box.run_on(UNBUNDLE_PATH, "###old\nnew\n### spaced\nx\n###EOF\n",
                                {.args = {"--all-or-nothing"}, .in_child = [] {
                                     int ends[2];
                                     if (pipe(ends) == 0) {
                                         close(ends[0]);
                                         dup2(ends[1], STDERR_FILENO);
                                     }
                                 }});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(tree(box.dir()), before);
    // The same bundle with its warning read is applied.
    const Result read = box.run_on(UNBUNDLE_PATH, "###old\nnew\n### spaced\nx\n###EOF\n", {.args = {"--all-or-nothing"}});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.err.find("warning"), std::string::npos) << read.err;
    EXPECT_EQ(read_file(box.path(" spaced")), "x\n");
}

// Two members of one name under -k or --skip-old-files: the second finds the name taken only when
// the first has taken it, in the final renames. It is kept out, as without the option, and the
// renames go on.
TEST(AllOrNothing, ANameTakenByAnEarlierMemberIsKeptNotAFailure)
{
    const std::string bundle = "###twice\nfirst\n###twice\nsecond\n###after\na\n###EOF\n";
    for (const char* option : {"-k", "--skip-old-files"}) {
        Sandbox box;
        const Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"--all-or-nothing", option}});
        const bool reported = std::string(option) == "-k";
        EXPECT_EQ(r.status, reported ? 1 : 0) << option;
        EXPECT_EQ(r.err, reported ? "unbundle: twice: kept the existing file (--keep-old-files)\n" : "") << option;
        EXPECT_EQ(tree(box.dir()), (std::map<std::string, std::string>{{"/after", tree(box.dir()).at("/after")},
                                                                        {"/twice", tree(box.dir()).at("/twice")}}))
            << option;
        EXPECT_EQ(read_file(box.path("twice")), "first\n") << option;
        EXPECT_EQ(read_file(box.path("after")), "a\n") << option;
    }
}

// -d and -t write nothing, with or without it; -O cannot hold anything back.
TEST(AllOrNothing, WithOtherModes)
{
    Sandbox box;
    plant(box);
    const auto before = tree(box.dir());
    Result r = box.run_on(UNBUNDLE_PATH, "###old\nnew\n###EOF\n", {.args = {"--all-or-nothing", "-d", "--color=never"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "diff --git a/old b/old\n--- a/old\n+++ b/old\n@@ -1 +1 @@\n-old\n+new\n");
    r = box.run_on(UNBUNDLE_PATH, "###old\nnew\n###EOF\n", {.args = {"--all-or-nothing", "-t"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "old\n");
    r = box.run_on(UNBUNDLE_PATH, "###old\nnew\n###EOF\n", {.args = {"--all-or-nothing", "-O"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("unbundle: -O writes contents as they are read")) << r.err;
    EXPECT_EQ(tree(box.dir()), before);
}

// Count of our temporary files in `dir`.
std::size_t staged_in(const std::string& dir)
{
    std::size_t count = 0;
    for (const auto& [path, what] : tree(dir))
        count += what == "LEFT OVER" && path.find('/', 1) == std::string::npos;
    return count;
}

// A signal while the members wait for the rest of the bundle, read from a FIFO: every staged file
// and every folder made for them goes, and the run says that nothing was applied.
TEST(AllOrNothing, ASignalWhileReadingLeavesTheTreeAsItWas)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Sandbox box;
        plant(box);
        const auto before = tree(box.dir());
        const std::string fifo = box.root() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Child run = box.start(UNBUNDLE_PATH, {.args = {"--all-or-nothing", "../fifo"}});
        int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string part = "###old\nnew\n###new/deep/one\n1\n###top\nt\n###later\nhalf";
        ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        // "old" and "top" wait beside their names (or the second is being written); "later" is
        // being written, unnamed or under a temporary name of its own.
        ASSERT_TRUE(wait_until([&] { return staged_in(box.dir()) >= 2; })) << strsignal(sig);
        kill(run.pid(), sig);
        const Result r = run.wait();
        close(fd);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.err, "unbundle: nothing was applied (--all-or-nothing): the run was ended, and every file it "
                         "wrote was removed\n");
        EXPECT_EQ(tree(box.dir()), before) << strsignal(sig);
    }
}

// A name that changes between the staging and the renames (here a folder made at it while the run
// waits for the end line) stops the renames there: what came before stays applied and is said to,
// what came after is removed.
TEST(AllOrNothing, ARenameThatFailsIsReportedWithHowFarItGot)
{
    Sandbox box;
    Child run = box.start(UNBUNDLE_PATH, {.args = {"--all-or-nothing", "-v"}, .pipe_input = true});
    ASSERT_TRUE(run.feed("###a\n1\n###b\n2\n###new/c\n3\n###d\n4\n"));
    // Once new/c has a file, b has been staged: one thread stages the members in order.
    ASSERT_TRUE(wait_until([&] { return staged_in(box.path("new")) == 1; }));
    ASSERT_EQ(mkdir(box.path("b").c_str(), 0755), 0);
    ASSERT_TRUE(run.feed("###EOF\n"));
    const Result r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a\n");
    EXPECT_EQ(r.err, "unbundle: b: " + std::string(std::strerror(EISDIR)) +
                         "; applying stopped here (--all-or-nothing): 1 of 4 members took their names, this one and "
                         "the 2 after it were removed\n");
    EXPECT_EQ(tree(box.dir()), (std::map<std::string, std::string>{{"/a", tree(box.dir()).at("/a")}, {"/b", "dir"}}));
    EXPECT_TRUE(tree(box.dir()).at("/a").ends_with(" 1\n"));
}

// Many members wait at once under a low limit on open files, and memory does not grow with their
// number: their names are in the journal, their files closed.
TEST(AllOrNothing, ManyMembersNeedNoMoreDescriptorsNorMemory)
{
    constexpr int MEMBERS_SEEN_FIRST = 2000;
    constexpr int MEMBERS_IN_ALL = 20000;
    auto members = [](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i)
            text += "###f" + std::to_string(i % 10) + "/a-rather-long-name-for-a-member-" + std::to_string(i) + "\n" +
                    std::to_string(i) + "\n";
        return text;
    };
    auto staged = [](const Sandbox& box) {
        std::size_t count = 0;
        for (char f = '0'; f <= '9'; ++f)
            count += staged_in(box.path(std::string{'f', f}));
        return count;
    };
    Sandbox box;
    Child run = box.start(UNBUNDLE_PATH, {.args = {"--all-or-nothing"},
                                          .in_child =
                                              [] {
                                                  rlimit files{12, 12};
                                                  setrlimit(RLIMIT_NOFILE, &files);
                                              },
                                          .pipe_input = true});
    ASSERT_TRUE(run.feed(members(0, MEMBERS_SEEN_FIRST)));
    ASSERT_TRUE(wait_until([&] { return staged(box) >= MEMBERS_SEEN_FIRST - 1; }));
    const long first = peak_memory_kib(run.pid());
    ASSERT_TRUE(run.feed(members(MEMBERS_SEEN_FIRST, MEMBERS_IN_ALL)));
    ASSERT_TRUE(wait_until([&] { return staged(box) >= MEMBERS_IN_ALL - 1; }));
    const long last = peak_memory_kib(run.pid());
    // A loose bound: ten times as many members waiting, and not a mebibyte more.
    if (MEMORY_AS_BUILT) {
        EXPECT_LT(last - first, 1024) << first << " KiB, then " << last << " KiB";
    }
    ASSERT_TRUE(run.feed("###EOF\n"));
    const Result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto after = tree(box.dir());
    EXPECT_EQ(after.size(), static_cast<std::size_t>(MEMBERS_IN_ALL + 10));
    EXPECT_EQ(after.at("/f7/a-rather-long-name-for-a-member-19997"), "420 19997\n");
    EXPECT_EQ(staged(box), 0u);
}

}  // namespace
