// The POSIX system's member files, driven through the disk host as the driver drives them, where an
// end-to-end run cannot reach: every temporary name taken, and a step that fails half-way.
#include "extract/disk_host.h"
#include "platform/member_files.h"
#include "platform/posix/member_files.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace test_support;

std::size_t open_descriptors()
{
    std::size_t count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++count;
        closedir(d);
    }
    return count;
}

struct OpenDisk {
    std::unique_ptr<DiskHost> files{new DiskHost};
    MemberHost host{};

    explicit OpenDisk(const std::string& dir)
    {
        EXPECT_EQ(open_disk_host(*files, dir.c_str(), nullptr, 1), 0);
        host = disk_member_host(*files);
    }
    ~OpenDisk() { close_disk_host(*files); }

    // Opens, writes and closes member `name`; the error of the first step that failed, or 0.
    int write_member(const std::string& name, const std::string& data, Placement placement = Placement::replace)
    {
        if (int error = host.open(host.context, name))
            return error;
        host.write(host.context, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return host.close(host.context, placement);
    }
};

// Sixty-four clashing temporary names mean a folder that answers "exists" for its own reasons:
// that is an error of its own, never taken for a name already taken, which -k reports as kept.
TEST(PosixMemberFiles, EveryTemporaryNameTakenIsAnErrorNotAKeptFile)
{
    Sandbox box;
    write_file(box.path("old"), "old\n");
    OpenDisk disk(box.dir());
    ASSERT_EQ(disk.write_member("first", "1\n"), 0);  // finds out, once, what the folder offers

    TempNames next = disk.files->target->temp_names;
    for (int i = 0; i < TEMP_NAME_ATTEMPTS; ++i) {
        char name[TEMP_NAME_SIZE];
        make_temp_name(next, name);
        write_file(box.path(name), "someone else's\n", 0600);
    }
    int error = disk.write_member("old", "new\n");
    EXPECT_EQ(error, EEXIST);
    EXPECT_NE(error, NAME_TAKEN);
    EXPECT_STREQ(disk.host.error_text(error), std::strerror(EEXIST));
    EXPECT_EQ(read_file(box.path("old")), "old\n");
}

// A member that fails at any step leaves no descriptor open and the next member written as usual.
TEST(PosixMemberFiles, AFailedStepLeavesNothingOpen)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("real").c_str(), 0755), 0);
    write_file(box.path("real/before"), "not empty\n");  // so that real/after is compared
    ASSERT_EQ(symlink("real", box.path("link").c_str()), 0);
    write_file(box.path("file"), "x\n");
    ASSERT_EQ(mkdir(box.path("folder").c_str(), 0755), 0);
    OpenDisk disk(box.dir());
    const std::size_t before = open_descriptors();
    const struct {
        const char* name;
        int error;
    } cases[] = {
        {"link/a", LINK_IN_PATH},
        {"real/sub/a", 0},  // a folder made on the way
        {"file/a", ENOTDIR},
        {"folder", EISDIR},
        {"real/deep/a", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(disk.write_member(c.name, "data\n"), c.error) << c.name;
        EXPECT_EQ(open_descriptors(), before) << c.name;
        EXPECT_EQ(disk.write_member("real/after", std::string("after ") + c.name + "\n"), 0) << "after " << c.name;
        EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    EXPECT_EQ(read_file(box.path("real/after")), "after real/deep/a\n");
    // A member left unchanged closes the file it was compared with, and its folder.
    EXPECT_EQ(disk.write_member("real/after", "after real/deep/a\n"), MEMBER_UNCHANGED);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(box.path("file")), "x\n");
}

// The owner of the file at a member's name may write into it while the member is compared with it.
// What was found equal is copied into the member's file from that file only if it still holds
// the member's bytes; otherwise the member fails, the file stays as its owner left it, and nothing
// of the member's is left behind.
TEST(PosixMemberFiles, AFileChangedWhileComparedIsNeitherTrustedNorTouched)
{
    const std::string old = std::string(200000, 'a') + "\n";
    const std::string member = std::string(150000, 'a') + "b\n";
    const struct {
        const char* what;
        std::function<void(int fd)> change;
        std::string left;  // what the file holds afterwards
    } cases[] = {
        {"written into", [](int fd) { ASSERT_EQ(pwrite(fd, "EVIL", 4, 70000), 4); },
         old.substr(0, 70000) + "EVIL" + old.substr(70004)},
        {"cut short", [](int fd) { ASSERT_EQ(ftruncate(fd, 1000), 0); }, old.substr(0, 1000)},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("m"), old);
        MemberRoot* root = nullptr;
        ASSERT_EQ(open_member_root(box.dir().c_str(), root), 0);
        MemberTarget* target = nullptr;
        ASSERT_EQ(new_member_target(*root, target), 0);
        const std::size_t before = open_descriptors();
        const auto* bytes = reinterpret_cast<const unsigned char*>(member.data());

        ASSERT_EQ(start_member(*root, *target, "m"), 0);
        EXPECT_EQ(write_member(*root, *target, bytes, 100000), 0) << c.what << ": equal so far";
        const int fd = open(box.path("m").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        c.change(fd);
        ASSERT_EQ(close(fd), 0);
        const int error = write_member(*root, *target, bytes + 100000, member.size() - 100000);
        EXPECT_EQ(error, STANDING_CHANGED) << c.what;
        EXPECT_EQ(end_member(*root, *target, error, Placement::replace), STANDING_CHANGED) << c.what;
        EXPECT_EQ(read_file(box.path("m")), c.left) << c.what;
        EXPECT_EQ(box.files().size(), 1u) << c.what << ": nothing left beside it";
        EXPECT_EQ(open_descriptors(), before) << c.what << ": the file compared with is closed";

        // The target goes on as usual: the same member, now compared with what stands there.
        ASSERT_EQ(start_member(*root, *target, "m"), 0);
        EXPECT_EQ(write_member(*root, *target, bytes, member.size()), 0);
        EXPECT_EQ(end_member(*root, *target, 0, Placement::replace), 0) << c.what;
        EXPECT_EQ(read_file(box.path("m")), member) << c.what;
        delete_member_target(target);
        close_member_root(root);
    }
}

}  // namespace

// A folder this run made, or found empty when a member first went into it, held nothing of the
// user's, so a member in it is never compared with what stands at its name: a name the bundle
// repeats there is written again, where in a folder that held a file (and in the root, which held
// one) an equal member leaves the file unchanged. A new run knows no folder as fresh.
TEST(PosixMemberFiles, AFolderTheRunMadeOrFoundEmptyIsNotLookedInto)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("old").c_str(), 0755), 0);
    write_file(box.path("old/x"), "x\n");
    ASSERT_EQ(mkdir(box.path("empty").c_str(), 0755), 0);
    const struct {
        const char* name;
        int again;  // writing the same member a second time in the same run
    } cases[] = {
        {"new/a", 0},
        {"new/b", 0},  // its folder made by the member before
        {"new/deep/er/a", 0},
        {"old/a", MEMBER_UNCHANGED},
        {"old/made/a", 0},
        {"empty/a", 0},
        {"a", MEMBER_UNCHANGED},
    };
    {
        OpenDisk disk(box.dir());
        for (const auto& c : cases) {
            ASSERT_EQ(disk.write_member(c.name, "same\n"), 0) << c.name;
            struct stat first{};
            ASSERT_EQ(stat(box.path(c.name).c_str(), &first), 0) << c.name;
            EXPECT_EQ(disk.write_member(c.name, "same\n"), c.again) << c.name;
            struct stat second{};
            ASSERT_EQ(stat(box.path(c.name).c_str(), &second), 0) << c.name;
            EXPECT_EQ(second.st_ino == first.st_ino, c.again == MEMBER_UNCHANGED) << c.name;
            EXPECT_EQ(read_file(box.path(c.name)), "same\n") << c.name;
        }
    }
    OpenDisk next_run(box.dir());
    for (const auto& c : cases)
        EXPECT_EQ(next_run.write_member(c.name, "same\n"), MEMBER_UNCHANGED) << c.name;
}

// The root found empty at its first member is as fresh as any folder.
TEST(PosixMemberFiles, AnEmptyRootIsNotLookedInto)
{
    Sandbox box;
    OpenDisk disk(box.dir());
    ASSERT_EQ(disk.write_member("a", "same\n"), 0);
    EXPECT_EQ(disk.write_member("a", "same\n"), 0);
    EXPECT_EQ(read_file(box.path("a")), "same\n");
}
