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
        EXPECT_EQ(disk.write_member("real/after", "ok\n"), 0) << "after " << c.name;
        EXPECT_EQ(open_descriptors(), before) << c.name;
    }
    EXPECT_EQ(read_file(box.path("real/after")), "ok\n");
    EXPECT_EQ(read_file(box.path("file")), "x\n");
}

}  // namespace
