// Writer threads, run as built: whatever the bundle, the files, the messages and the exit status
// are those of one thread, however the members are spread over the writers; and every signal that
// ends the run removes every member in progress, on every writer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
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

// The C library keeps signals 32 and 33 for its own threads and lets no handler be set for them: held
// back on every thread at every moment, they end nothing. Sent before the writers start, while a
// writer starts, and while they write, in both cases the run ends as it would have without them.
TEST(Writers, TheCLibrarysOwnSignalsEndNothing)
{
    std::string first;  // enough for a writer to start on it before the next member comes
    while (first.size() < 512 * 1024)
        first += "the first member, written while a signal comes\n";
    // Without --jobs, writers start only once the run has shown some members: a signal sent before
    // then waits for them.
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{}, {"--jobs=2"}, {"--jobs=4"}}) {
        for (int sig = 32; sig < SIGRTMIN; ++sig) {
            const std::string what = std::to_string(sig) + (jobs.empty() ? "" : ", " + jobs[0]);
            Sandbox box;
            Child run = box.start(UNBUNDLE_PATH, {.args = jobs, .pipe_input = true});
            ASSERT_TRUE(run.feed("###first\n" + first));
            ASSERT_TRUE(wait_until([&] { return writing_member(run.pid()); })) << what;
            kill(run.pid(), sig);  // held on every thread: a writer born now must not take it
            for (int i = 0; i < 200; ++i) {
                if (i % 40 == 0)
                    kill(run.pid(), sig);
                ASSERT_TRUE(run.feed("###" + member_name(i) + "\n" + std::to_string(i) + "\n")) << what;
            }
            ASSERT_TRUE(run.feed("###EOF\n"));
            Result r = run.finish();
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.status, 0) << what << r.err;
            EXPECT_TRUE(leftovers_beneath(box.dir()).empty()) << what;
            EXPECT_EQ(read_file(box.path("first")), first) << what;
            for (int i = 0; i < 200; ++i)
                EXPECT_EQ(read_file(box.path(member_name(i))), std::to_string(i) + "\n") << what;
            if (HasFailure())
                return;
        }
    }
}

// Whether process `pid` runs unbundle by now (before, it is a copy of this test, memory and all).
bool runs_unbundle(pid_t pid)
{
    char target[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
    return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == UNBUNDLE_PATH;
}

// Memory stays bounded whatever comes behind members whose outcomes are not yet known: a flood of
// refused names, members of deep names, long names; and the run ends as one thread would end it. The
// bundle comes from a file, so that the reader never waits for input (and never stops to tell what
// waits), and ends with a large member, while which the peak is read again and again.
TEST(Writers, MemoryIsBoundedWhateverTheNames)
{
    // Under a sanitizer, whose memory hides ours, a tenth of each: the results are still compared.
    const int scale = MEMORY_AS_BUILT ? 10 : 1;
    std::string last = "###last\n";
    while (last.size() < static_cast<std::size_t>(scale) * 1600 * 1024)
        last += "a line of the last member, long enough to be written while the peak is read\n";
    std::string deep_folder;  // deep, but within what a path may hold, for the sandbox to be removed
    while (deep_folder.size() < 3800)
        deep_folder += "a/";
    auto deep_name = [&deep_folder](int i) {
        return std::string("x").append(std::to_string(i)).append("/").append(deep_folder).append("f");
    };
    const struct {
        const char* what;
        std::string bundle;
        bool compare_files = true;  // not for a tree too deep to walk here
    } cases[] = {
        {"refused names behind a member", [scale] {
             std::string b = "###m\n1\n";
             for (int i = 0; i < scale * 30000; ++i)
                 b.append("###../x").append(std::to_string(i % 10)).append("\n");
             return b;
         }()},
        {"deep names", [&] {
             std::string b;
             for (int i = 0; i < 12; ++i)
                 b.append("###").append(deep_name(i)).append("\n").append(std::to_string(i)).append("\n");
             return b;
         }(), false},
        {"long names in one folder", [scale] {
             std::string b;
             for (int i = 0; i < scale * 300; ++i)
                 b.append("###d/").append(std::to_string(i)).append(7100, 'n').append("\n1\n");
             return b;
         }()},
    };
    for (const auto& c : cases) {
        const std::string bundle = c.bundle + last + "###EOF\n";
        const Outcome expected = c.compare_files ? unbundle({"--jobs=1"}, bundle, {}) : Outcome{};
        for (const char* jobs : {"--jobs=2", "--jobs=4"}) {
            const std::string what = std::string(c.what) + ", " + jobs;
            Sandbox scratch;
            write_file(scratch.path("b.bundle"), bundle);
            Sandbox box;
            Child run = box.start(UNBUNDLE_PATH, {.args = {jobs}, .stdin_path = scratch.path("b.bundle")});
            ASSERT_TRUE(wait_until([&] { return runs_unbundle(run.pid()); })) << what;
            long peak = 0;
            for (long now = 0; now >= 0; now = peak_memory_kib(run.pid()))
                peak = std::max(peak, now);
            Result r = run.wait();
            EXPECT_EQ(r.status, expected.status) << what;
            EXPECT_EQ(r.err, expected.err) << what;
            if (c.compare_files) {
                EXPECT_TRUE(box.files() == expected.files) << what;
            } else {
                for (int i = 0; i < 12; ++i)
                    EXPECT_EQ(read_file(box.path(deep_name(i))), std::to_string(i) + "\n") << what;
            }
            if (MEMORY_AS_BUILT) {
                EXPECT_LT(peak, 16 * 1024) << what;
            }
        }
    }
}

// Under a limit on open files the writers that start fit it, or none do: the files, the messages
// and the status are those of one thread, which needs the fewest.
TEST(Writers, ALimitOnOpenFilesChangesNothing)
{
    std::string bundle;  // files in the top folder and in folders of their own
    for (int i = 0; i < 300; ++i) {
        bundle.append("###").append(i % 2 ? "m" : folder_of(i) + "/deeper/m").append(std::to_string(i)).append("\n");
        bundle.append(std::to_string(i)).append("\n");
    }
    bundle += "###EOF\n";
    for (rlim_t limit = 7; limit <= 14; ++limit) {
        auto limited = [limit] {
            rlimit files{limit, limit};
            setrlimit(RLIMIT_NOFILE, &files);
        };
        Sandbox one;
        const Result expected = one.run_on(UNBUNDLE_PATH, bundle, {.args = {"--jobs=1"}, .in_child = limited});
        EXPECT_EQ(expected.status, 0) << limit << expected.err;  // one thread needs no more than 7
        for (const char* jobs : {"--jobs=2", "--jobs=4"}) {
            const std::string what = "limit " + std::to_string(limit) + ", " + jobs;
            Sandbox box;
            const Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = {jobs}, .in_child = limited});
            EXPECT_EQ(r.status, expected.status) << what;
            EXPECT_EQ(r.err, expected.err) << what;
            EXPECT_TRUE(box.files() == one.files()) << what;
        }
    }
}

// A disk that fills up: a member larger than the whole disk fails, and while it fills the disk, the
// members that another writer writes beside it run short of room too. They wait for it to fail and
// try again, as one thread would have written them after it; then the run goes on with one thread.
// The same files, messages (here with -v) and status as --jobs=1, on a small file system of its own.
TEST(Writers, AFullDiskChangesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system takes root";
    auto small = [](int from, int count) {
        std::string members;
        for (int i = from; i < from + count; ++i)
            members.append("###").append(member_name(i)).append("\n").append(std::string(900, 'a' + i % 26)).append("\n");
        return members;
    };
    const std::string larger_than_the_disk = std::string(3 << 20, 'x') + "\n";
    const std::string half_the_disk = std::string(500 << 10, 'h') + "\n";
    const struct {
        const char* what;
        std::string bundle;
    } cases[] = {
        {"one member larger than the disk", small(0, 40) + "###big\n" + larger_than_the_disk + small(40, 60) + "###EOF\n"},
        {"two, the second met by one thread",
         small(0, 40) + "###big\n" + larger_than_the_disk + small(40, 30) + "###big2\n" + larger_than_the_disk +
             small(70, 30) + "###EOF\n"},
        // The second is begun beside the first, which must still find the room one thread left it.
        {"one that fits, then one that no longer does",
         small(0, 40) + "###half\n" + half_the_disk + "###half2\n" + half_the_disk + small(40, 60) + "###EOF\n"},
    };
    auto run = [](const std::string& bundle, const std::string& jobs, Result& r, Files& files) {
        Sandbox box;
        if (mount("unbundle-test", box.dir().c_str(), "tmpfs", 0, "size=1m") != 0)
            return false;
        r = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-v", jobs}});
        files = box.files();
        EXPECT_EQ(umount(box.dir().c_str()), 0) << strerror(errno);
        return true;
    };
    for (const auto& c : cases) {
        Result expected;
        Files expected_files;
        if (!run(c.bundle, "--jobs=1", expected, expected_files))
            GTEST_SKIP() << "no small file system to be had: " << strerror(errno);
        EXPECT_EQ(expected.status, 1) << c.what;
        EXPECT_NE(expected.err.find(": " + std::string(strerror(ENOSPC))), std::string::npos) << expected.err;
        for (const char* jobs : {"--jobs=2", "--jobs=4"}) {
            for (int attempt = 0; attempt < 4; ++attempt) {
                const std::string what = std::string(c.what) + ", " + jobs;
                Result r;
                Files files;
                ASSERT_TRUE(run(c.bundle, jobs, r, files)) << strerror(errno);
                EXPECT_EQ(r.signal, 0) << what;
                EXPECT_EQ(r.status, expected.status) << what;
                EXPECT_EQ(r.out, expected.out) << what;
                EXPECT_EQ(r.err, expected.err) << what;
                EXPECT_TRUE(files == expected_files) << what;
                if (HasFailure())
                    return;
            }
        }
    }
}

// Memory for the writers that cannot be had is reported, and the run goes on with one thread: the
// same files, the message, status 1. The limit is the least address space one thread runs in.
TEST(Writers, MemoryThatCannotBeHadIsReported)
{
    if (!MEMORY_AS_BUILT)
        GTEST_SKIP() << "a sanitizer reserves more address space than any limit here leaves";
    std::string bundle;
    for (int i = 0; i < 50; ++i)
        bundle.append("###").append(member_name(i)).append("\n").append(std::to_string(i)).append("\n");
    bundle += "###EOF\n";
    auto limited = [](rlim_t kib) {
        return [kib] {
            rlimit space{kib * 1024, kib * 1024};
            setrlimit(RLIMIT_AS, &space);
        };
    };
    rlim_t least = 2048;
    Sandbox one;
    for (; least < 64 * 1024; least += 512) {
        Sandbox attempt;
        if (attempt.run_on(UNBUNDLE_PATH, bundle, {.args = {"--jobs=1"}, .in_child = limited(least)}).status == 0)
            break;
    }
    ASSERT_EQ(one.run_on(UNBUNDLE_PATH, bundle, {.args = {"--jobs=1"}, .in_child = limited(least)}).status, 0);
    Sandbox box;
    const Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"--jobs=2"}, .in_child = limited(least)});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unbundle: writer threads: " + std::string(strerror(ENOMEM)) + ": going on with one thread\n");
    EXPECT_TRUE(box.files() == one.files());
}

}  // namespace
