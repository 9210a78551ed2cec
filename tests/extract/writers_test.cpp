// Writer threads, run as built: whatever the bundle, the files, the messages and the exit status
// are those of one thread, however the members are spread over the writers; and every signal that
// ends the run removes every member in progress, on every writer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

struct Outcome {
    int status;
    std::string out;
    std::string err;
    Files files;
};

// Runs unbundle with `args` on `bundle` in a fresh folder holding `before`, and says what came of it.
// With `pieces`, the bundle comes through a pipe in pieces of sizes from that seed, so that unbundle
// now and then finds the pipe empty and waits for more with members in progress.
Outcome unbundle(const std::vector<std::string>& args, const std::string& bundle, const Files& before,
                 unsigned pieces = 0)
{
    Sandbox box;
    for (const auto& [name, data] : before) {
        if (name.ends_with("/"))
            EXPECT_EQ(mkdir(box.path(name).c_str(), 0755), 0) << name;
        else
            write_file(box.path(name), data);
    }
    Result r;
    if (pieces == 0) {
        r = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
    } else {
        Child run = box.start(UNBUNDLE_PATH, {.args = args, .pipe_input = true});
        std::mt19937 random(pieces);
        for (std::size_t at = 0; at < bundle.size();) {
            std::size_t n = std::min<std::size_t>(bundle.size() - at, 1 + random() % 700);
            EXPECT_TRUE(run.feed(std::string_view(bundle).substr(at, n)));
            at += n;
        }
        r = run.finish();
    }
    EXPECT_EQ(r.signal, 0);
    return Outcome{r.status, r.out, r.err, box.files()};
}

// A bundle of `count` members whose names clash every way they can: the same name again, a name
// and a folder of it either way round, case, "." and empty components, refusals among them. From
// `seed`, so that a failure can be run again.
std::string clashing_bundle(unsigned seed, int count, bool cut_short)
{
    const std::vector<std::string> names = {
        "a", "a/b", "a/b/c", "a/c", "b", "b/a", "B", "c/d/e", "c/d", "./a", "a//b", "d/./e",
        "e", "e/f", "f", "x/y", "x", "../up", "", "dir/", "g", "g/h", "h", "h/g",
    };
    std::mt19937 random(seed);
    std::string bundle = "clashing members\n";
    for (int i = 0; i < count; ++i) {
        const std::string& name = names[random() % names.size()];
        bundle += "###" + name + "\n";
        for (unsigned lines = random() % 3; lines > 0; --lines)
            bundle += name + " " + std::to_string(i) + "\n";
    }
    bundle += cut_short ? "###last\nno end" : "###EOF\n";
    return bundle;
}

// More members than may wait to be told at once (MAX_PENDING_MEMBERS), or names longer in all than
// may wait (MAX_PENDING_NAME_BYTES): the reader waits for the writers, and nothing else changes.
std::string crowded_bundle(bool long_names)
{
    std::string folder;
    for (int i = 0; long_names && i < 12; ++i)
        folder += std::string(250, static_cast<char>('a' + i)) + "/";
    std::string bundle;
    const int members = long_names ? 600 : 9000;
    for (int i = 0; i < members; ++i) {
        std::string name = folder;
        name.append("f").append(std::to_string(i % (members / 3)));  // each name three times
        bundle.append("###").append(name).append("\n").append(std::to_string(i)).append("\n");
    }
    return bundle + "###EOF\n";
}

TEST(Writers, TheSameFilesMessagesAndStatusAsOneThread)
{
    const Files before{{"e", "old e\n"}, {"x/", ""}, {"f/", ""}, {"kept", "kept\n"}};
    const struct {
        const char* what;
        std::string bundle;
        std::vector<std::string> args;
        int runs = 8;  // enough for the writers to meet a clash in different orders
    } cases[] = {
        {"one name many times", "###n\n1\n###m\n2\n###n\n3\n###n\n4\n###m\n5\n###n\n6\n###EOF\n", {}},
        {"a file, then a folder of its name", "###a\n1\n###a/b\n2\n###c\n3\n###EOF\n", {}},
        {"a folder, then a file of its name", "###a/b\n1\n###c\n2\n###a\n3\n###EOF\n", {}},
        {"replacing nothing, names again", "###kept\nnew\n###n\n1\n###n\n2\n###e\nnew\n###EOF\n", {"-k"}},
        {"cut short", "###a\n1\n###b\n2\n###a\npartial", {}},
        {"clashes everywhere", clashing_bundle(1, 400, false), {}},
        {"clashes everywhere, -k", clashing_bundle(2, 400, false), {"-k"}},
        {"clashes everywhere, cut short", clashing_bundle(3, 400, true), {}},
        {"clashes everywhere, -v", clashing_bundle(4, 300, false), {"-v"}},
        {"more members than may wait at once", crowded_bundle(false), {"-v"}, 2},
        {"more bytes of names than may wait at once", crowded_bundle(true), {"-v"}, 2},
    };
    for (const auto& c : cases) {
        std::vector<std::string> one = c.args;
        one.push_back("--jobs=1");
        const Outcome expected = unbundle(one, c.bundle, before);
        for (int jobs = 2; jobs <= 4; ++jobs) {
            for (int run = 0; run < c.runs; ++run) {
                std::vector<std::string> args = c.args;
                args.push_back("--jobs=" + std::to_string(jobs));
                // Every other run through a pipe, in pieces.
                const Outcome got = unbundle(args, c.bundle, before, run % 2 == 0 ? 0 : static_cast<unsigned>(run));
                const std::string what = std::string(c.what) + ", --jobs=" + std::to_string(jobs);
                EXPECT_EQ(got.status, expected.status) << what;
                EXPECT_EQ(got.out, expected.out) << what;
                EXPECT_EQ(got.err, expected.err) << what;
                EXPECT_TRUE(got.files == expected.files) << what;
                if (HasFailure())
                    return;
            }
        }
    }
}

// Names of temporary files left anywhere beneath `dir`.
std::vector<std::string> leftovers_beneath(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            if (name.starts_with(".unbundle-"))
                found.push_back(dir + "/" + name);
            else if (e->d_type == DT_DIR)
                for (std::string& deeper : leftovers_beneath(dir + "/" + name))
                    found.push_back(std::move(deeper));
        }
        closedir(d);
    }
    return found;
}

// How many member files process `pid` has open and not yet named.
int members_in_progress(pid_t pid)
{
    int count = 0;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fds.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[4096];
            ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
            std::string_view t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (t.find("/.unbundle-") != std::string_view::npos || t.ends_with(" (deleted)"))
                ++count;
        }
        closedir(d);
    }
    return count;
}

// Member i of the signal test, in one of four folders. (Built by appending: GCC 12 warns wrongly,
// -Wrestrict, of a literal added to a string made on the spot.)
std::string folder_of(int i)
{
    std::string folder = "d";
    return folder.append(std::to_string(i % 4));
}

std::string member_name(int i)
{
    return folder_of(i).append("/m").append(std::to_string(i));
}

// A signal that ends the run while several writers are each writing a member that replaces an old
// file (so under a temporary name): every one of those files goes, every old file stays whole.
TEST(Writers, ASignalRemovesEveryMemberInProgress)
{
    constexpr int MEMBERS = 64;
    const std::string old_data = "old\n";
    std::string new_data;
    while (new_data.size() < 256 * 1024)
        new_data += "a line of a member written while a signal comes\n";
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        for (int jobs : {2, 4}) {
            const std::string what = std::string(strsignal(sig)) + ", --jobs=" + std::to_string(jobs);
            Sandbox box;
            for (int i = 0; i < MEMBERS; ++i) {
                ASSERT_EQ(mkdir(box.path(folder_of(i)).c_str(), 0755) == 0 || errno == EEXIST, true);
                write_file(box.path(member_name(i)), old_data);
            }
            Child run = box.start(UNBUNDLE_PATH, {.args = {"--jobs=" + std::to_string(jobs)}, .pipe_input = true});
            int fed = 0;
            // Feed members until the writers are busy with more than one at once, then the signal.
            while (fed < MEMBERS && members_in_progress(run.pid()) < 2) {
                ASSERT_TRUE(run.feed("###" + member_name(fed) + "\n" + new_data))
                    << what;
                ++fed;
            }
            kill(run.pid(), sig);
            Result r = run.wait();
            EXPECT_EQ(r.signal, sig) << what;
            EXPECT_TRUE(leftovers_beneath(box.dir()).empty()) << what;
            for (int i = 0; i < MEMBERS; ++i) {
                std::string data = read_file(box.path(member_name(i)));
                EXPECT_TRUE(data == old_data || data == new_data) << what << ": member " << i << " is torn";
            }
        }
    }
}

}  // namespace
