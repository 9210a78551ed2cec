// Unpacking over files that already hold the members: what is equal is left exactly as it is
// (same file, same times, hard links intact, nothing made beside it), and only what differs is
// written, on one thread and with writer threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace test_support;

struct Identity {
    ino_t inode = 0;
    nlink_t links = 0;
    timespec mtime{};
    mode_t mode = 0;
};

Identity identity_of(const std::string& path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return Identity{st.st_ino, st.st_nlink, st.st_mtim, st.st_mode};
}

bool same_file_untouched(const Identity& a, const Identity& b)
{
    return a.inode == b.inode && a.links == b.links && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.mode == b.mode;
}

// Whatever begins with ".unbundle-" in `dir`: a temporary file left behind.
bool holds_leftovers(const std::string& dir)
{
    bool found = false;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            found = found || std::strncmp(e->d_name, ".unbundle-", 10) == 0;
        closedir(d);
    }
    return found;
}

// An mtime far in the past, so that a rewrite cannot land on the same one.
void age(const std::string& path)
{
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class UnbundleUnchanged : public ::testing::TestWithParam<const char*> {
protected:
    // The --jobs option of the run: one thread, or writer threads.
    std::vector<std::string> with_jobs(std::vector<std::string> args) const
    {
        args.insert(args.begin(), GetParam());
        return args;
    }
};

// The whole workflow: unpack, unpack again. Nothing that stands changes, a hard link to a member's
// file stays one, -v says which members were unchanged, and the run succeeds.
TEST_P(UnbundleUnchanged, UnpackingTwiceChangesNothing)
{
    Sandbox box;
    std::string bundle;
    for (int i = 0; i < 40; ++i)
        bundle += "###d" + std::to_string(i % 3) + "/f" + std::to_string(i) + "\nline " + std::to_string(i) + "\n";
    bundle += "###big\n" + std::string(300000, 'x') + "\n###EOF\n";
    Result first = box.run_on(UNBUNDLE_PATH, bundle, {.args = with_jobs({})});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(link(box.path("d0/f0").c_str(), (box.root() + "/outside-link").c_str()), 0);
    const Files before = box.files();
    std::vector<std::string> names;
    for (const auto& [name, contents] : before) {
        names.push_back(name);
        age(box.path(name));
    }
    std::vector<Identity> identities;
    for (const auto& name : names)
        identities.push_back(identity_of(box.path(name)));

    Result again = box.run_on(UNBUNDLE_PATH, bundle, {.args = with_jobs({"-v"})});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(box.files(), before);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_TRUE(same_file_untouched(identities[i], identity_of(box.path(names[i])))) << names[i];
        EXPECT_NE(again.out.find(names[i] + "\tunchanged\n"), std::string::npos) << names[i];
    }
    EXPECT_EQ(identity_of(box.path("d0/f0")).links, 2u);
    for (const char* dir : {"", "d0", "d1", "d2"})
        EXPECT_FALSE(holds_leftovers(box.path(dir))) << dir;
}

// Each file against a member: left as it is when equal with the line ends being written, else
// replaced by a new file that holds the member exactly.
TEST_P(UnbundleUnchanged, OnlyAnEqualFileIsLeftAsItIs)
{
    const std::string long_text = std::string(200000, 'a') + "\n" + std::string(100000, 'b') + "\n";
    std::string long_changed = long_text;
    long_changed[250000] = 'c';  // past the first block compared
    const struct {
        const char* what;
        std::string standing;
        std::string body;  // the member's lines in the bundle
        const char* eol;
        bool unchanged;
        std::string written;  // the member's file when not unchanged
    } cases[] = {
        {"equal", "one\ntwo\n", "one\ntwo\n", nullptr, true, ""},
        {"one byte changed", "one\ntwo\n", "one\ntwX\n", nullptr, false, "one\ntwX\n"},
        {"file longer", "one\ntwo\nthree\n", "one\ntwo\n", nullptr, false, "one\ntwo\n"},
        {"file shorter", "one\n", "one\ntwo\n", nullptr, false, "one\ntwo\n"},
        {"equal but for the last line end", "one\ntwo", "one\ntwo\n", nullptr, false, "one\ntwo\n"},
        {"CR LF with --eol=crlf", "one\r\ntwo\r\n", "one\ntwo\n", "--eol=crlf", true, ""},
        {"CR LF without --eol", "one\r\ntwo\r\n", "one\ntwo\n", nullptr, false, "one\ntwo\n"},
        {"LF with --eol=crlf", "one\ntwo\n", "one\ntwo\n", "--eol=crlf", false, "one\r\ntwo\r\n"},
        {"empty over empty", "", "", nullptr, true, ""},
        {"empty over a file", "x\n", "", nullptr, false, ""},
        {"long, equal", long_text, long_text, nullptr, true, ""},
        {"long, changed past the first block", long_text, long_changed, nullptr, false, long_changed},
        {"long, cut short", long_text, long_text.substr(0, 200001), nullptr, false, long_text.substr(0, 200001)},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("m"), c.standing, 0640);
        age(box.path("m"));
        const Identity before = identity_of(box.path("m"));
        std::vector<std::string> args = with_jobs({"-v"});
        if (c.eol)
            args.push_back(c.eol);
        Result r = box.run_on(UNBUNDLE_PATH, "###m\n" + c.body + "###EOF\n", {.args = args});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, c.unchanged ? "m\tunchanged\n" : "m\n") << c.what;
        const Identity after = identity_of(box.path("m"));
        EXPECT_EQ(same_file_untouched(before, after), c.unchanged) << c.what;
        EXPECT_EQ(read_file(box.path("m")), c.unchanged ? c.standing : c.written) << c.what;
        EXPECT_EQ(after.mode & 07777, 0640u) << c.what;
        EXPECT_FALSE(holds_leftovers(box.dir())) << c.what;
    }
}

// -k and --skip-old-files keep a file that differs; one that is equal is unchanged, which is
// neither kept nor a failure.
TEST_P(UnbundleUnchanged, KeepOldFilesKeepsOnlyWhatDiffers)
{
    Sandbox box;
    write_file(box.path("same"), "s\n");
    write_file(box.path("other"), "old\n");
    const std::string bundle = "###same\ns\n###other\nnew\n###EOF\n";

    Result k = box.run_on(UNBUNDLE_PATH, bundle, {.args = with_jobs({"-v", "-k"})});
    EXPECT_EQ(k.status, 1);
    EXPECT_EQ(k.out, "same\tunchanged\n");
    EXPECT_EQ(k.err, "unbundle: other: kept the existing file (--keep-old-files)\n");

    Result skip = box.run_on(UNBUNDLE_PATH, bundle, {.args = with_jobs({"-v", "--skip-old-files"})});
    EXPECT_EQ(skip.status, 0) << skip.err;
    EXPECT_EQ(skip.out, "same\tunchanged\n");
    EXPECT_EQ(skip.err, "");

    Result only_same = box.run_on(UNBUNDLE_PATH, "###same\ns\n###EOF\n", {.args = with_jobs({"-k"})});
    EXPECT_EQ(only_same.status, 0) << only_same.err;
    EXPECT_EQ(only_same.err, "");
    EXPECT_EQ(box.files(), (Files{{"same", "s\n"}, {"other", "old\n"}}));
}

// What is no regular file at the name is never read: a link is replaced and its target never
// compared (an equal target changes nothing about that), a FIFO is replaced without a wait.
TEST_P(UnbundleUnchanged, OnlyARegularFileIsComparedWith)
{
    Sandbox box;
    const std::string target = box.root() + "/target";
    write_file(target, "same\n");
    ASSERT_EQ(symlink(target.c_str(), box.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
    Result r = box.run_on(UNBUNDLE_PATH, "###link\nsame\n###fifo\nsame\n###EOF\n", {.args = with_jobs({"-v"})});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "link\nfifo\n");
    EXPECT_EQ(box.files(), (Files{{"link", "same\n"}, {"fifo", "same\n"}}));
    EXPECT_EQ(read_file(target), "same\n");
}

// A member that the end of the bundle cut short may be incomplete, so it never replaces anything;
// when the file at its name holds just what it carried, that file stays as it is, and the report
// says so.
TEST_P(UnbundleUnchanged, ACutShortMemberEqualToItsFileIsToldOf)
{
    Sandbox box;
    write_file(box.path("m"), "one\n");
    age(box.path("m"));
    const Identity before = identity_of(box.path("m"));
    Result r = box.run_on(UNBUNDLE_PATH, "###m\none\n", {.args = with_jobs({})});
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
              "unbundle: m: the bundle ended inside this member: the file at its name already held what it carried, "
              "and was left as it was\n");
    EXPECT_TRUE(same_file_untouched(before, identity_of(box.path("m"))));
}

INSTANTIATE_TEST_SUITE_P(Jobs, UnbundleUnchanged, ::testing::Values("--jobs=1", "--jobs=2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(7) == "1" ? "OneThread" : "TwoWriters";
                         });

}  // namespace
