// unbundle's command line, run as built: bundles named as operands, -C, -k, -t, -v, and the
// mistakes people make with them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/patterns.h"
#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

// Every option, in the usage lines --help begins with.
const std::string USAGE = "usage: unbundle [-0dkOtv] [-C DIR] [--all-or-nothing] [--color[=WHEN]]\n"
                          "                [--eol=lf|crlf] [--exclude=PATTERN]... [--jobs=N] [--markdown]\n"
                          "                [--skip-old-files] [--strip-components=N] [BUNDLE]...\n"
                          "       unbundle [OPTION]... -f BUNDLE... [PATTERN]...\n"
                          "       unbundle -h | --help | --version\n";
// What every usage error ends with: the hint, not the whole usage.
const std::string AFTER_MISTAKE = "Try 'unbundle --help'.\n";
// Suffix of the message for a bundle that lacks its "###EOF" line while a member was still open;
// it follows "unbundle: SOURCE: ". Where every member was closed, as in the last --markdown case,
// the expected message keeps only the first and last parts and drops the clause about the last
// member.
const std::string ENDED_EARLY = "the bundle ended before its \"###EOF\" end line: its last member took in all that "
                                "followed (such as a chat reply's closing words); a line \"###EOF\" marks where a "
                                "bundle ends\n";

// Table of cases, each run in a fresh Sandbox with the same fixtures and with the "three" bundle
// on standard input. The bundles written under box.root() are reached as ../NAME and never show in
// box.files(). here.bundle and -k, written with box.path, stand in the folder unbundle runs in, so
// the loop adds both to every expected listing. A case passes only if status, standard error and
// the resulting files all match and standard output stays empty.
TEST(UnbundleCommandLine, OperandsOptionsAndTheirMistakes)
{
    // Hint that follows each failing operand when several are given without -f, as the cases below
    // show. It is not added after a lone operand, nor after a bundle given with -f. It begins with
    // a space and brings its own newline.
    const std::string BY_NAME = " (to take members by name, give the bundle with -f: unbundle -f BUNDLE NAME...)\n";
    // Full message with its newline. The first case that uses it cuts that newline with substr(0,
    // size - 1), so that BY_NAME can follow on the same line; the -f case uses it whole.
    const std::string missing = "unbundle: ../missing.bundle: "s + std::strerror(ENOENT) + "\n";
    // One row per case. `after` lists only the files the case adds. `err_begins` defaults to
    // false, so a row that leaves it out is compared exactly.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string err;  // exactly, or with `err_begins` only its beginning
        Files after;
        bool err_begins = false;
    } cases[] = {
        {"a FILE", {"../one.bundle"}, 0, "", {{"one", "1\n"}}},
        {"no FILE reads standard input", {}, 0, "", {{"three", "3\n"}}},
        {"\"-\" is standard input", {"-"}, 0, "", {{"three", "3\n"}}},
        {"several bundles, each in turn", {"../one.bundle", "-", "../two.bundle"}, 0, "",
         {{"one", "1\n"}, {"three", "3\n"}, {"two", "2\n"}}},
        {"-C DIR", {"-C", "out", "../one.bundle"}, 0, "", {{"out/one", "1\n"}}},
        {"--directory=DIR", {"--directory=out", "../one.bundle"}, 0, "", {{"out/one", "1\n"}}},
        {"options after operands", {"../one.bundle", "-C", "out"}, 0, "", {{"out/one", "1\n"}}},
        {"FILE is found in the current folder, not in DIR", {"-C", "out", "here.bundle"}, 0, "",
         {{"out/here", "h\n"}}},
        {"\"--\" ends the options", {"--", "-k"}, 0, "", {{"dash", "d\n"}}},
        {"a BUNDLE that cannot be opened stops the run before anything is written",
         {"../two.bundle", "../missing.bundle"}, 2, missing.substr(0, missing.size() - 1) + BY_NAME, {}},
        {"so does one given with -f, which needs no word of names", {"-f", "../two.bundle", "-f../missing.bundle"}, 2,
         missing, {}},
        {"a bundle cut short does not stop the next", {"../cut.bundle", "../two.bundle"}, 4,
         "unbundle: cut: the bundle ended inside this member: written, but it may be incomplete\n"
         "unbundle: ../cut.bundle: " + ENDED_EARLY,
         {{"cut", "c\n"}, {"two", "2\n"}}},
        {"a folder is no bundle", {"../one.bundle", "../../"}, 2,
         "unbundle: ../../: "s + std::strerror(EISDIR) + "; no header line (\"###NAME\"): not a bundle" + BY_NAME, {}},
        {"tar's habit: members' names after the bundle, each reported", {"../one.bundle", "../hello.c", "one"}, 2,
         "unbundle: ../hello.c: no header line (\"###NAME\"): not a bundle" + BY_NAME + "unbundle: one: " +
             std::strerror(ENOENT) + BY_NAME,
         {}},
        {"one FILE alone that is no bundle: no word of names", {"../hello.c"}, 2,
         "unbundle: ../hello.c: no header line (\"###NAME\"): not a bundle\n", {}},
        {"a bundle of no members is a bundle", {"../empty.bundle", "../one.bundle"}, 0, "", {{"one", "1\n"}}},
        {"a missing DIR reads nothing", {"-C", "nowhere", "../one.bundle"}, 2,
         "unbundle: cannot unpack into 'nowhere': "s + std::strerror(ENOENT) + " (make it first)\n" + AFTER_MISTAKE, {}},
        {"a DIR that is a file reads nothing", {"-C", "here.bundle", "../one.bundle"}, 2,
         "unbundle: cannot unpack into 'here.bundle': "s + std::strerror(ENOTDIR) + "\n" + AFTER_MISTAKE, {}},
        {"an unknown short option", {"-x", "../one.bundle"}, 2, "unbundle: unknown option '-x'\n" + AFTER_MISTAKE, {}},
        {"an unknown long option", {"--bogus", "../one.bundle"}, 2, "unbundle: unknown option '--bogus'\n" + AFTER_MISTAKE, {}},
        {"-C without DIR", {"../one.bundle", "-C"}, 2, "unbundle: option '-C' needs an argument\n" + AFTER_MISTAKE, {}},
        {"--directory without DIR", {"--directory"}, 2,
         "unbundle: option '--directory' needs an argument\n" + AFTER_MISTAKE, {}},
        {"-C's folder joined to it", {"-Cout", "../one.bundle"}, 0, "", {{"out/one", "1\n"}}},
        {"a long option by a beginning of its name", {"--dir=out", "--keep", "../one.bundle"}, 0, "",
         {{"out/one", "1\n"}}},
        {"a beginning that fits two options", {"--ver", "../one.bundle"}, 2,
         "unbundle: option '--ver' is ambiguous (--verbose, --version)\n" + AFTER_MISTAKE, {}},
        {"an argument to an option that takes none, named as written", {"--list=x", "../one.bundle"}, 2,
         "unbundle: option '--list' takes no argument\n" + AFTER_MISTAKE, {}},
        {"a mistake inside a cluster", {"-kx", "../one.bundle"}, 2, "unbundle: unknown option '-x'\n" + AFTER_MISTAKE, {}},
        {"-f: the operands are patterns", {"-f", "../one.bundle", "--file=../two.bundle", "one", "t*"}, 0, "",
         {{"one", "1\n"}, {"two", "2\n"}}},
        {"-f -: standard input", {"-f-"}, 0, "", {{"three", "3\n"}}},
        {"-f without BUNDLE", {"-f"}, 2, "unbundle: option '-f' needs an argument\n" + AFTER_MISTAKE, {}},
        {"an empty pattern", {"-f", "../one.bundle", ""}, 2,
         "unbundle: pattern '': the pattern is empty\n" + AFTER_MISTAKE, {}},
        {"a pattern no name can match", {"-f", "../one.bundle", "a/../one"}, 2,
         "unbundle: pattern 'a/../one': a \"..\" component matches no member name\n" + AFTER_MISTAKE, {}},
        {"an empty --exclude", {"--exclude=", "../one.bundle"}, 2,
         "unbundle: --exclude pattern '': the pattern is empty\n" + AFTER_MISTAKE, {}},
        {"--strip-components needs a number", {"--strip-components=-1", "../one.bundle"}, 2,
         "unbundle: --strip-components takes a whole number of folders, not '-1'\n" + AFTER_MISTAKE, {}},
        {"--strip-components by a beginning of its name", {"--strip=1x", "../one.bundle"}, 2,
         "unbundle: --strip-components takes a whole number of folders, not '1x'\n" + AFTER_MISTAKE, {}},
        {"-t and -O", {"-tO", "../one.bundle"}, 2,
         "unbundle: -t writes nothing and -O writes contents: give one of them\n" + AFTER_MISTAKE, {}},
        {"writer threads", {"--jobs=3", "../one.bundle", "../two.bundle"}, 0, "", {{"one", "1\n"}, {"two", "2\n"}}},
        {"no threads at all", {"--jobs=0", "../one.bundle"}, 2,
         "unbundle: --jobs takes a number from 1 to 4, not '0'\n" + AFTER_MISTAKE, {}},
        {"more threads than help", {"--jobs", "5", "../one.bundle"}, 2,
         "unbundle: --jobs takes a number from 1 to 4, not '5'\n" + AFTER_MISTAKE, {}},
        {"threads by name", {"--jobs=two", "../one.bundle"}, 2,
         "unbundle: --jobs takes a number from 1 to 4, not 'two'\n" + AFTER_MISTAKE, {}},
    };
    // Everything below is rebuilt for each case, so no case sees what an earlier one wrote.
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.root() + "/one.bundle", "###one\n1\n###EOF\n");
        write_file(box.root() + "/two.bundle", "###two\n2\n###EOF\n");
        // No "###EOF" and no final newline: the member "cut" is still open when input ends. The
        // expected "c\n" on disk shows that the unterminated last line gains its line end.
        write_file(box.root() + "/cut.bundle", "###cut\nc");
        // Only the end line: a bundle of no members, which must not count as "not a bundle".
        write_file(box.root() + "/empty.bundle", "###EOF\n");
        // A file with no "###" header line, used where an operand is a file but not a bundle.
        write_file(box.root() + "/hello.c", "int main(void) { return 0; }\n");
        write_file(box.path("here.bundle"), "###here\nh\n###EOF\n");
        // A file literally named "-k". After "--" this word must be taken as a bundle operand, not
        // the keep option, which the "dash" member on disk proves.
        write_file(box.path("-k"), "###dash\nd\n###EOF\n");
        // Target of the -C cases. The empty folder never shows in an expected listing, so
        // box.files() reports files, not empty folders.
        ASSERT_EQ(mkdir(box.path("out").c_str(), 0755), 0);
        // Only runs with no operand, "-" or "-f-" read this input, and the "three" file appears in
        // exactly those expected listings.
        Result r = box.run_on(UNBUNDLE_PATH, "###three\n3\n###EOF\n", {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        // Plain extraction prints nothing on standard output; every message, mistakes included,
        // goes to standard error.
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A copy, because the row is const. here.bundle and -k must survive every case unchanged,
        // including the one that names here.bundle as the -C folder and the one that reads -k as a
        // bundle.
        Files after = c.after;
        after["here.bundle"] = "###here\nh\n###EOF\n";
        after["-k"] = "###dash\nd\n###EOF\n";
        // Compared as a whole, so a stray or partly written file fails the case. Such a file could
        // come from a bundle read before a later operand fails to open.
        EXPECT_EQ(box.files(), after) << c.what;
    }
}

// As root every folder can be written; run as an ordinary user for these (nobody, from root).
void as_ordinary_user()
{
    // Called in the child before unbundle starts. The group is dropped before the user because a
    // process that is no longer root would be refused setgid. If either call fails, _exit(126)
    // ends the child without running the parent's exit handlers, and the probe below turns that
    // status into a skip rather than a run that stays root.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
}

// -C names a folder that members could not be written in: the same usage error in every build,
// before anything is read, for extraction and listing alike.
TEST(UnbundleCommandLine, AFolderThatCannotTakeMembersIsAUsageError)
{
    // A probe that makes the same user switch with --version, which reads nothing. Any nonzero
    // status, including 126 from a failed switch, skips the whole test.
    Sandbox box;
    Result can_run = box.run(UNBUNDLE_PATH, {.args = {"--version"}, .in_child = as_ordinary_user});
    if (can_run.status != 0)
        GTEST_SKIP() << "cannot run unbundle as an ordinary user here";
    // Mode 0 allows nothing; 0333 allows writing and entering but not listing; 0555 allows listing
    // and entering but not writing; 0777 is the control. Each folder is made at 0700 and then
    // chmod-ed, because mkdir's mode is cut by the umask while chmod sets it exactly.
    for (const auto& [folder, mode] : {std::pair{"locked", 0}, {"unlistable", 0333}, {"unwritable", 0555}, {"open", 0777}}) {
        ASSERT_EQ(mkdir(box.path(folder).c_str(), 0700), 0);
        ASSERT_EQ(chmod(box.path(folder).c_str(), static_cast<mode_t>(mode)), 0);
    }
    // The same EACCES message is expected for all three folders. So the unlistable folder, where a
    // write could still succeed, is refused as well, and so is -t, which writes nothing.
    const std::string denied = std::strerror(EACCES);
    for (const char* folder : {"locked", "unlistable", "unwritable"}) {
        for (const auto& args : {std::vector<std::string>{"-C", folder}, {"-t", "-C", folder}}) {
            Result r = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n", {.args = args, .in_child = as_ordinary_user});
            EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
            EXPECT_EQ(r.err, "unbundle: cannot unpack into '"s + folder + "': " + denied + "\n" + AFTER_MISTAKE)
                << testing::PrintToString(args);
        }
    }
    // The open folder takes a member as the same user, so the refusals above come from the modes
    // and not from the user switch.
    Result r = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n", {.args = {"-C", "open"}, .in_child = as_ordinary_user});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(box.path("open/a")), "x\n");
    for (const char* folder : {"locked", "unlistable", "unwritable"})
        ASSERT_EQ(chmod(box.path(folder).c_str(), 0755), 0);  // so that the sandbox can go
}

// Help is asked for ahead of "-C nowhere", a folder that does not exist, with a bundle on standard
// input. Status 0, an empty error stream and no files show that help is answered before the folder
// is checked or any bundle is read.
TEST(UnbundleCommandLine, HelpAndVersion)
{
    Sandbox box;
    for (const char* help : {"-h", "--help"}) {
        Result r = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n", {.args = {help, "-C", "nowhere"}});
        EXPECT_EQ(r.status, 0) << help;
        // rfind from position 0 can only match at 0, so this asks that the output begin with
        // USAGE.
        EXPECT_EQ(r.out.rfind(USAGE, 0), 0u) << help;
        // Each of these must appear somewhere in the help text; only presence is checked, not
        // place or order.
        for (const char* option : {"--directory", "--keep-old-files", "--list", "--verbose", "--version", "bundle(1)",
                                   "--file", "--to-stdout", "--exclude", "--skip-old-files", "--strip-components",
                                   "--diff", "--compare", "--color[=WHEN]", "git apply", "--markdown", "--null",
                                   "--jobs", "--eol", "--all-or-nothing", "Permissions are not carried"})
            EXPECT_NE(r.out.find(option), std::string::npos) << help << " does not mention " << option;
        // The help must carry the PATTERN_RULES text whole, so the two cannot drift apart.
        EXPECT_NE(r.out.find(PATTERN_RULES), std::string::npos) << help << " does not say how patterns match";
        // Comparing with an empty vector, rather than a count, makes a failure print the option
        // names the helper returned.
        EXPECT_EQ(options_missing_from_usage(r.out), std::vector<std::string>{}) << help;
        EXPECT_EQ(r.err, "") << help;
    }
    Result version = box.run(UNBUNDLE_PATH, {.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    // The version output must start with the program name and a space; what follows is not
    // checked.
    EXPECT_EQ(version.out.rfind("unbundle ", 0), 0u);
    // Files{} after both runs: neither help nor --version created anything in the folder unbundle
    // ran in.
    EXPECT_EQ(box.files(), Files{}) << "neither help nor version reads a bundle";
}

// unbundle typed alone at a terminal would wait for a bundle nobody is going to type.
TEST(UnbundleCommandLine, NoBundleIsAwaitedFromATerminal)
{
    // A pseudo-terminal pair. O_NOCTTY keeps the test process from taking it as its controlling
    // terminal. grantpt and unlockpt must succeed before the other side can be opened under the
    // name ptsname returns. That name is copied into a string at once, because ptsname may return
    // a static buffer.
    int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const std::string terminal = ptsname(controller);

    Sandbox box;
    write_file(box.root() + "/one.bundle", "###one\n1\n###EOF\n");
    // With no operand, -v or -t, unbundle would read standard input. Each run must be refused at
    // once with status 2, since a run that waited on the terminal would never end.
    for (const auto& args : {std::vector<std::string>{}, {"-v"}, {"-t"}}) {
        Result r = box.run(UNBUNDLE_PATH, {.args = args, .stdin_path = terminal});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "unbundle: standard input is a terminal: name a BUNDLE, or give one with '<'\n" + AFTER_MISTAKE);
    }
    // Naming a bundle makes the terminal on standard input irrelevant: the check applies only when
    // standard input would be read.
    Result named = box.run(UNBUNDLE_PATH, {.args = {"../one.bundle"}, .stdin_path = terminal});
    EXPECT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(box.files(), (Files{{"one", "1\n"}}));
    close(controller);
}

// Four members each meet something already there: an edited file with its own mode, a symbolic
// link, a folder, and a name the bundle gives twice. Under -k every one is kept and reported once,
// and the run ends with status 1. Both spellings of the option run in the same sandbox.
TEST(UnbundleCommandLine, KeepOldFilesReplacesNothing)
{
    Sandbox box;
    write_file(box.path("edited"), "my edits\n", 0600);
    write_file(box.root() + "/target", "target\n");
    // The link points to ../target, outside the folder unpacked into. -k must not write through
    // it, as the unchanged target shows. box.files() shows a link as "-> " followed by its target.
    ASSERT_EQ(symlink("../target", box.path("link").c_str()), 0);
    ASSERT_EQ(mkdir(box.path("dir").c_str(), 0755), 0);
    for (const char* keep : {"-k", "--keep-old-files"}) {
        Result r = box.run_on(UNBUNDLE_PATH, "###edited\nnew\n###link\nnew\n###dir\nnew\n###twice\n1\n###twice\n2\n###EOF\n",
                              {.args = {keep}});
        EXPECT_EQ(r.status, 1) << keep;
        // The folder "dir" is absent because box.files() lists files. "twice" holds the first
        // member's contents, the second having been kept out.
        EXPECT_EQ(box.files(), (Files{{"edited", "my edits\n"}, {"link", "-> ../target"}, {"twice", "1\n"}})) << keep;
        EXPECT_EQ(read_file(box.root() + "/target"), "target\n");
        // Mode 0600 unchanged shows the file was not rewritten, not merely given back the same
        // bytes.
        EXPECT_EQ(mode_of(box.path("edited")), 0600u);
        const std::string kept = ": kept the existing file (--keep-old-files)\n";
        EXPECT_EQ(r.err, "unbundle: edited" + kept + "unbundle: link" + kept + "unbundle: dir" + kept +
                             "unbundle: twice" + kept)
            << keep;
        // "twice" was created by this run. It is removed so that the next spelling meets the same
        // start, where the first "twice" is written and only the second is kept. Left in place,
        // both members would be kept and reported.
        ASSERT_EQ(unlink(box.path("twice").c_str()), 0);
    }
}

// A folder that does not tell names apart by case, where this machine can make one: a tmpfs mounted
// with case folding (root, and a kernel built with it), whose folder "sub" is marked to fold case;
// else a FUSE file system that finds names in any case (support/case_folding_fs.py: python3's
// fusepy and /dev/fuse). Unmounted when done.
struct FoldingFolder {
    // The folder that is mounted on; the destructor unmounts it.
    std::string mount_point;
    // Set to mount_point/sub for tmpfs and to mount_point itself for FUSE.
    std::string path;     // the folding folder; empty where none could be made
    std::string why_not;  // then why
    // Process id of the python3 server, or -1 when none runs. The destructor kills and reaps it
    // when it is positive.
    pid_t fuse_server = -1;

    // The tmpfs attempt comes first, and FUSE is tried only when it left `path` empty. why_not is
    // set only when both fail, joining the tmpfs reason to what FUSE needs. If the mount point
    // cannot even be made, neither is tried.
    explicit FoldingFolder(const std::string& where) : mount_point(where)
    {
        if (mkdir(where.c_str(), 0755) != 0) {
            why_not = "mkdir: "s + std::strerror(errno);
            return;
        }
        // Called before the check below, so that its failure text is in hand if FUSE fails too; it
        // returns an empty string on success.
        const std::string tmpfs_failure = casefold_tmpfs();
        if (path.empty() && !fuse_folder()) {
            why_not = tmpfs_failure + "; and support/case_folding_fs.py mounted nothing (it needs /usr/bin/python3 "
                                      "with fusepy, and /dev/fuse)";
        }
    }
    // A detached unmount is tried first. Only when that fails and a FUSE server runs is
    // fusermount3 -u -z run in a child, the usual way to unmount FUSE without root; the child
    // exits 127 if fusermount3 cannot be started. With an empty `path` nothing is still mounted,
    // since casefold_tmpfs unmounts after its own failure. The server is reaped after the kill so
    // it does not linger as a zombie.
    ~FoldingFolder()
    {
        if (!path.empty() && umount2(mount_point.c_str(), MNT_DETACH) != 0 && fuse_server > 0) {
            pid_t unmounter = fork();
            if (unmounter == 0) {
                execlp("fusermount3", "fusermount3", "-u", "-z", mount_point.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            if (unmounter > 0)
                (void)waitpid(unmounter, nullptr, 0);
        }
        if (fuse_server > 0) {
            (void)kill(fuse_server, SIGKILL);  // unmounted already: it holds nothing
            (void)waitpid(fuse_server, nullptr, 0);
        }
    }
    // Copying is deleted because each copy's destructor would unmount the same folder and kill the
    // same server.
    FoldingFolder(const FoldingFolder&) = delete;
    FoldingFolder& operator=(const FoldingFolder&) = delete;

private:
    // Sets `path`, or says why not.
    std::string casefold_tmpfs()
    {
        // "casefold" asks tmpfs for case folding. The mount fails without privilege or kernel
        // support, and `path` then stays empty.
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "casefold") != 0)
            return "mount -t tmpfs -o casefold: "s + std::strerror(errno) +
                   " (it needs root and a kernel built with CONFIG_UNICODE)";
        const std::string sub = mount_point + "/sub";
        // The folder is opened only if mkdir succeeded. Otherwise fd is -1, which leads into the
        // failure branch with mkdir's errno.
        int fd = mkdir(sub.c_str(), 0755) == 0 ? open(sub.c_str(), O_RDONLY | O_DIRECTORY) : -1;
        int flags = 0;
        std::string failure;
        // chattr +F done by hand: the flags are read, and the case-folding bit is OR-ed in and
        // written back only if it is missing. The comma operator does both steps inside the
        // condition. errno in the message is that of whichever step failed: mkdir, open or either
        // ioctl.
        if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
            ((flags & FS_CASEFOLD_FL) == 0 && (flags |= FS_CASEFOLD_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)))
            failure = "chattr +F: "s + std::strerror(errno);
        else
            path = sub;
        if (fd >= 0)
            close(fd);
        // On failure the tmpfs is unmounted at once. The FUSE attempt can then mount on the same
        // folder, and the destructor, which sees an empty `path`, need not unmount it.
        if (path.empty())
            (void)umount2(mount_point.c_str(), MNT_DETACH);
        return failure;
    }

    // Mounts the FUSE file system over a backing folder beside the mount point; true once it stands.
    bool fuse_folder()
    {
        // The server keeps the files in the backing folder. The mount point's device is recorded
        // before mounting, since a change of device is the sign that the mount stands.
        const std::string backing = mount_point + "-backing";
        struct stat before{};
        if (mkdir(backing.c_str(), 0755) != 0 || stat(mount_point.c_str(), &before) != 0)
            return false;
        // The child silences the server's standard output and error so its messages do not mix
        // with the test's, then runs the script. It exits 127 if python3 cannot be started.
        fuse_server = fork();
        if (fuse_server == 0) {
            const int null = open("/dev/null", O_RDWR);
            (void)dup2(null, 1);
            (void)dup2(null, 2);
            execl("/usr/bin/python3", "python3", CASE_FOLDING_FS, backing.c_str(), mount_point.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (fuse_server < 0)
            return false;
        // Mounted once the mount point is on another device; the server ends at once where it cannot mount.
        for (int tries = 0; tries < 200; ++tries) {
            struct stat now{};
            if (stat(mount_point.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                path = mount_point;
                return true;
            }
            if (waitpid(fuse_server, nullptr, WNOHANG) == fuse_server) {
                fuse_server = -1;
                return false;
            }
            usleep(25 * 1000);
        }
        return false;
    }
};

// Two members whose names differ in case alone are two files where the folder tells them apart,
// even where both spellings are links of one file; where the folder folds case, the second is
// told of, replacing the first or, under -k and --skip-old-files, kept out.
TEST(UnbundleCommandLine, NamesThatDifferOnlyInCaseMeetOnlyWhereTheFolderFoldsCase)
{
    const std::string input = "###Makefile\nfirst\n###makefile\nsecond\n###EOF\n";
    {
        // An ordinary sandbox folder tells case apart: both files are written and nothing is
        // reported.
        Sandbox box;
        Result r = box.run_on(UNBUNDLE_PATH, input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(box.files(), (Files{{"Makefile", "first\n"}, {"makefile", "second\n"}}));
        // The other spelling reaches the same file here, yet the name stands spelt as the member's.
        ASSERT_EQ(link(box.path("makefile").c_str(), box.path("MAKEFILE").c_str()), 0);
        // The error stream stays empty: a file reached under another spelling only through a hard
        // link is not taken for a clash of case.
        r = box.run_on(UNBUNDLE_PATH, "###makefile\nthird\n###EOF\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(box.path("makefile")), "third\n");
    }
    // Each option meets the clash differently. -v replaces the first file with a warning and
    // status 0. -k keeps the first and ends with status 1. --skip-old-files keeps the first with
    // status 0, yet still reports it, unlike an ordinary existing file.
    const struct {
        const char* option;
        int status;
        std::string err;
        std::string held;
    } cases[] = {
        {"-v", 0,
         "unbundle: makefile: warning: a file whose name differs from this one only in case stood here, and this "
         "folder does not tell the two apart: that file now holds this member\n",
         "second\n"},
        {"-k", 1,
         "unbundle: makefile: kept the existing file, whose name differs from this one only in case (this folder "
         "does not tell the two apart)\n",
         "first\n"},
        {"--skip-old-files", 0,
         "unbundle: makefile: kept the existing file, whose name differs from this one only in case (this folder "
         "does not tell the two apart)\n",
         "first\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // Declared after the Sandbox, so it is destroyed first and unmounts before the sandbox is
        // removed.
        FoldingFolder folding(box.path("folding"));
        // GTEST_SKIP returns from the whole test, so the remaining cases are skipped too.
        if (folding.path.empty())
            GTEST_SKIP() << "no case-folding folder can be made here: " << folding.why_not;
        Result r = box.run_on(UNBUNDLE_PATH, input, {.args = {c.option, "-C", folding.path}});
        EXPECT_EQ(r.status, c.status) << c.option;
        EXPECT_EQ(r.err, c.err) << c.option;
        // Exactly one file, whichever spelling the folder kept; its contents, not its name, say
        // which member won.
        Files files = files_under(folding.path);
        ASSERT_EQ(files.size(), 1u) << c.option;
        EXPECT_EQ(files.begin()->second, c.held) << c.option;
    }
}

// A listing is what extraction would do with the bundle alone: the same members, the same
// refusals in the same words, the same exit status; and nothing written.
TEST(UnbundleCommandLine, ListingTellsWhatExtractionWouldDo)
{
    // EXAMPLES_DIR is joined to the literal by adjacent-literal concatenation.
    const std::string example = read_file(EXAMPLES_DIR "/project.bundle");
    // The bundle with a zero byte is built with the ""s suffix, since a plain literal would end
    // the std::string at the zero byte. In the last row the name has 8189 characters, and the
    // expected message shows its first 8188 followed by "...".
    const struct {
        const char* what;
        std::string bundle;
        std::string names;
        // One line per member, as the -tv runs give it: line count, byte count and name, separated
        // by tabs.
        std::string counts;  // -tv
        int status;
        std::string err;
    } cases[] = {
        {"the example", example, "README.txt\nhello.c\nMakefile\ndocs/notes.txt\n",
         "3\t72\tREADME.txt\n7\t87\thello.c\n2\t36\tMakefile\n3\t83\tdocs/notes.txt\n", 0, ""},
        {"CR LF, a zero byte, a last line without LF", "pre\r\n###a\r\nx\r\n\0dropped\ny\n###EOF\n"s, "a\n",
         "3\t5\ta\n", 0, ""},
        {"refused names are reported, not listed", "###../up\nq\n###\n###sub/\n###ok\nx\n###EOF\n", "ok\n", "1\t2\tok\n",
         1,
         "unbundle: ../up: refused: a \"..\" component would lead outside the folder it is unpacked into\n"
         "unbundle: : refused: the member name is empty\n"
         "unbundle: sub/: refused: the name ends in \"/\" or \"/.\", so it names a directory, not a file\n"},
        {"names escaped", "###a\tb\xe2\x80\xae\n###EOF\n", "a\\x09b\\xe2\\x80\\xae\n", "0\t0\ta\\x09b\\xe2\\x80\\xae\n", 0,
         ""},
        {"a bundle cut short", "###a\nx\n###b\ny", "a\nb\n", "1\t2\ta\n1\t2\tb\n", 4,
         "unbundle: b: the bundle ended inside this member: it may be incomplete\n"
         "unbundle: standard input: " + ENDED_EARLY},
        {"no bundle at all", "just text\n", "", "", 2,
         "unbundle: standard input: no header line (\"###NAME\"): not a bundle\n"},
        {"odd names are listed, with a warning that fails nothing", "### README.md\nx\n###src\\x.c\n###EOF\n",
         " README.md\nsrc\\\\x.c\n", "1\t2\t README.md\n0\t0\tsrc\\\\x.c\n", 0,
         "unbundle:  README.md: warning: the name begins with a blank, kept as it stands\n"
         "unbundle: src\\\\x.c: warning: the name holds a backslash (no folder separator here), kept as it stands\n"},
        {"nothing after the end line is read; a header line there is told of", "###a\n###EOF trailing\n###b\nz\n", "a\n",
         "0\t0\ta\n", 0,
         "unbundle: standard input: warning: 1 header line stands after the \"###EOF\" end line and was not read (a "
         "second bundle?)\n"},
        {"Ctrl-Z ends the bundle", "###a\nx\n\x1a###EOF\n", "a\n", "1\t2\ta\n", 4,
         "unbundle: a: the bundle ended inside this member: it may be incomplete\n"
         "unbundle: standard input: " + ENDED_EARLY},
        {"a name too long for a header line, shown cut", "###" + std::string(8189, 'n') + "\nx\n###ok\n###EOF\n", "ok\n",
         "0\t0\tok\n", 1, "unbundle: " + std::string(8188, 'n') + "...: " + std::strerror(ENAMETOOLONG) + "\n"},
    };
    // Every case is listed four ways: two give names, two give counts, and all four must end with
    // the same status and errors. args[0] labels a failure.
    for (const auto& c : cases) {
        Sandbox box;
        for (const auto& [args, out] : {std::pair{std::vector<std::string>{"-t"}, c.names},
                                        {{"--list"}, c.names},
                                        {{"-tv"}, c.counts},
                                        {{"--list", "--verbose"}, c.counts}}) {
            Result list = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = args});
            EXPECT_EQ(list.out, out) << c.what << ", " << args[0];
            EXPECT_EQ(list.status, c.status) << c.what << ", " << args[0];
            EXPECT_EQ(list.err, c.err) << c.what << ", " << args[0];
        }
        // After four listings the folder must still be empty.
        EXPECT_TRUE(box.files().empty()) << c.what << ": a listing created a file";

        // Extraction of the same bundle in the same sandbox must end with the same status and as
        // many error lines. Only the count is compared, because extraction may word a message
        // otherwise, as with "written, but it may be incomplete" for a member cut short.
        Result extracted = box.run_on(UNBUNDLE_PATH, c.bundle);
        EXPECT_EQ(extracted.status, c.status) << c.what << ": extraction disagrees";
        EXPECT_EQ(std::count(extracted.err.begin(), extracted.err.end(), '\n'),
                  std::count(c.err.begin(), c.err.end(), '\n'))
            << c.what << ": extraction reports otherwise: " << extracted.err;
        // What -tv counted is what extraction wrote.
        std::istringstream counted(c.counts);
        for (std::string lines, bytes, name; std::getline(counted, lines, '\t') && std::getline(counted, bytes, '\t') &&
                                             std::getline(counted, name);) {
            if (name.find('\\') != std::string::npos)
                continue;  // shown escaped: not the name on disk
            // Refused members never reach this loop, because counts holds only listed members.
            std::string data = read_file(box.path(name));
            EXPECT_EQ(lines, std::to_string(std::count(data.begin(), data.end(), '\n'))) << c.what << ": " << name;
            EXPECT_EQ(bytes, std::to_string(data.size())) << c.what << ": " << name;
        }
    }
}

// -t -0 gives each name as the bundle has it, so that a script can hand any of them back: names
// with tabs, backslashes, blanks, glob characters and bytes that -t alone shows escaped.
TEST(UnbundleCommandLine, NullListingGivesEachNameAsItIs)
{
    // Names that -t alone would escape or a shell would expand: a tab, a backslash, a leading
    // blank, glob characters, a lone "*", and a folder followed by non-ASCII bytes.
    const std::vector<std::string> names = {"a\tb", "src\\x.c", " lead", "x[1].txt", "*", "d/\xe2\x80\xaeq", "ok"};
    // A refused member comes first, so every listing ends with status 1.
    std::string bundle = "###../refused\nno\n";
    std::string plain;
    std::string counted;
    for (const std::string& name : names) {
        // Each member holds its own name and a newline, so -O output can be searched for it. Its
        // -tv line is 1 line and name.size() + 1 bytes, ending in a zero byte.
        bundle += "###" + name + "\n" + name + "\n";
        // Adding the char '\0' appends a zero byte; adding a "\0" literal would append nothing, as
        // it reads as an empty C string.
        plain += name + '\0';
        counted += "1\t" + std::to_string(name.size() + 1) + "\t" + name + '\0';
    }
    bundle += "###EOF\n";
    Sandbox box;
    write_file(box.path("b.bundle"), bundle);
    // Four spellings, among them -0 before -t, and -f with no patterns, which takes every member.
    for (const auto& [args, out] : {std::pair{std::vector<std::string>{"-t0", "b.bundle"}, plain},
                                    {{"--list", "--null", "b.bundle"}, plain},
                                    {{"-tv0", "b.bundle"}, counted},
                                    {{"-0", "-t", "-v", "-f", "b.bundle"}, counted}}) {
        Result r = box.run(UNBUNDLE_PATH, {.args = args});
        EXPECT_EQ(r.out, out) << args[0];
        EXPECT_EQ(r.status, 1) << args[0] << ": the refused name fails the listing as ever";
        EXPECT_TRUE(r.err.starts_with("unbundle: ../refused: refused")) << r.err;
    }
    // Each name handed back selects its own member (and "*" selects all).
    for (const std::string& name : names) {
        // Each name is given back as a PATTERN with -O, and its contents on standard output show
        // that its own member was taken. "*" also takes ../refused, which is refused again, hence
        // status 1 for it alone.
        Result r = box.run(UNBUNDLE_PATH, {.args = {"-O", "-f", "b.bundle", name}});
        EXPECT_NE(r.out.find(name + "\n"), std::string::npos) << name;
        EXPECT_EQ(r.status, name == "*" ? 1 : 0) << name << ": " << r.err;
    }
    // Only the bundle remains: the listings and -O wrote nothing.
    EXPECT_TRUE(box.files() == (Files{{"b.bundle", bundle}}));

    // -0 alone, with -O and with -dt is each a usage error; args[1] labels a failure.
    for (const auto& args : {std::vector<std::string>{"-0", "b.bundle"}, {"-0", "-O", "b.bundle"},
                             {"-0", "-dt", "b.bundle"}}) {
        Result r = box.run(UNBUNDLE_PATH, {.args = args});
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err,
                  "unbundle: -0 ends each name of -t's listing with a zero byte: give it with -t, without -d\n" +
                      AFTER_MISTAKE)
            << args[1];
    }
}

// Each exit status a script may tell apart, and which one a run that meets several ends with.
TEST(UnbundleCommandLine, ExitStatusesTellCasesApart)
{
    // Two members, one in a folder, ending properly: the baseline that writes everything.
    const std::string whole = "###a\n1\n###b/c\n2\n###EOF\n";
    // Each row pairs a situation with its status: 0 all written, 1 refused or kept, 2 usage, no
    // bundle or an operand that cannot be opened, 3 a pattern that selected nothing, 4 cut short.
    // Where several meet, the rows show 4 over 3 and over 1, 3 over 1, and 2 over 3. -d, -t and -O
    // use the same statuses, -d giving 1 for a change it would make.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;  // on standard input
        int status;
    } cases[] = {
        {"all written", {}, whole, 0},
        {"a member refused", {}, "###../x\n###a\n###EOF\n", 1},
        {"a member kept (-k)", {"-k"}, "###old\nnew\n###EOF\n", 1},
        {"kept without a word (--skip-old-files)", {"--skip-old-files"}, "###old\nnew\n###EOF\n", 0},
        {"a usage error", {"--bogus"}, whole, 2},
        {"standard input is no bundle", {}, "text\n", 2},
        {"a BUNDLE that cannot be opened", {"missing.bundle"}, whole, 2},
        {"a PATTERN that selected nothing", {"-f", "-", "a", "nothing"}, whole, 3},
        {"a bundle cut short", {}, "###a\n1\n", 4},
        {"a bundle cut short by Ctrl-Z", {}, "###a\n1\n\x1a###EOF\n", 4},
        {"cut short outweighs refused", {}, "###../x\n###a\n1\n", 4},
        {"cut short outweighs a PATTERN that selected nothing", {"-f", "-", "nothing"}, "###a\n1\n", 4},
        {"a PATTERN that selected nothing outweighs refused", {"-f", "-", "nothing", "."}, "###../x\n###a\n###EOF\n", 3},
        {"no bundle outweighs a PATTERN that selected nothing", {"-f", "-", "a"}, "text\n", 2},
        {"-d: nothing would change", {"-d"}, "###old\nmine\n###EOF\n", 0},
        {"-d: something would change", {"-d"}, whole, 1},
        {"-d: a member would be refused", {"-dt"}, "###../x\n###old\nmine\n###EOF\n", 1},
        {"-d: a BUNDLE that cannot be opened", {"-d", "missing.bundle"}, whole, 2},
        {"-d: a PATTERN that selected nothing", {"-d", "-f", "-", "old", "nothing"}, "###old\nmine\n###EOF\n", 3},
        {"-d: a bundle cut short", {"-d"}, "###old\nmine\n", 4},
        {"-t as extraction", {"-t"}, "###a\n1\n", 4},
        {"-O as extraction", {"-O", "-f", "-", "nothing"}, whole, 3},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // "old" stands in every sandbox, so -k, --skip-old-files and -d meet an existing file. Its
        // contents match the bundles' "mine", so -d sees no change there.
        write_file(box.path("old"), "mine\n");
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        // r.err is printed beside a wrong status to show which situation the run met.
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    }
}

// What a listing cannot judge: the bundle's own members clashing in the folder. The help says so,
// and the listing keeps to what it says.
TEST(UnbundleCommandLine, ListingJudgesEachNameAlone)
{
    // A listing reports no clash between members, with status 0 and nothing on standard error,
    // while extracting the same bundle ends with status 1.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
    } cases[] = {
        {"a file, then a folder of the same name", {}, "###a\nx\n###a/b\ny\n###EOF\n"},
        {"a folder, then a file of the same name", {}, "###a/b\ny\n###a\nx\n###EOF\n"},
        {"one name twice, under -k", {"-k"}, "###a\n1\n###a\n2\n###EOF\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // The case's options are kept and -t appended, so -k applies to the listing too.
        std::vector<std::string> list_args = c.args;
        list_args.push_back("-t");
        Result listed = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = list_args});
        EXPECT_EQ(listed.status, 0) << c.what;
        EXPECT_EQ(listed.err, "") << c.what;
        Result extracted = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        EXPECT_EQ(extracted.status, 1) << c.what;
    }
    // A temporary Sandbox is enough. The phrase is matched with its line break, as the help prints
    // it.
    Result help = Sandbox().run(UNBUNDLE_PATH, {.args = {"--help"}});
    EXPECT_NE(help.out.find("judged alone, as in an empty folder (a and a/b list fine,\n"), std::string::npos);
}

// /dev/full accepts the open but fails every write with ENOSPC. The listing must report the failed
// standard output and end with status 1.
TEST(UnbundleCommandLine, ListingWithoutItsStreams)
{
    Sandbox box;
    Result full = box.run_on(UNBUNDLE_PATH, "###a\n###EOF\n",
                             {.args = {"-t"}, .in_child = [] { dup2(open("/dev/full", O_WRONLY), 1); }});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "unbundle: standard output: "s + std::strerror(ENOSPC) + "\n");

    // Standard input opened on a folder: reading fails with EISDIR, and the message joins that to
    // "not a bundle". The run ends with status 2 and lists nothing.
    Result unreadable = box.run(UNBUNDLE_PATH, {.args = {"-t"}, .stdin_path = box.root()});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err,
              "unbundle: standard input: "s + std::strerror(EISDIR) + "; no header line (\"###NAME\"): not a bundle\n");
}

// With -v and -k, written members are named on standard output, while the refused ../no and the
// kept file are not; status 1 comes from those two. The name with non-ASCII bytes is shown
// escaped, while the file on disk keeps the raw bytes.
TEST(UnbundleCommandLine, VerboseNamesEachFileAsItIsWritten)
{
    Sandbox box;
    write_file(box.path("kept"), "mine\n");
    Result r = box.run_on(UNBUNDLE_PATH, "###a\n1\n###../no\n###sub/b\xe2\x80\x8b\n2\n###kept\nnew\n###EOF\n",
                          {.args = {"-vk"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a\nsub/b\\xe2\\x80\\x8b\n") << "refused and kept members are not named";
    EXPECT_EQ(box.files(), (Files{{"a", "1\n"}, {"sub/b\xe2\x80\x8b", "2\n"}, {"kept", "mine\n"}}));
}

// Windows-bound files can be made here: --eol=crlf ends every line in CR LF, whatever the
// bundle's own line ends; --eol=lf is the default here.
TEST(UnbundleCommandLine, EolChoosesTheLineEnds)
{
    // The header line and the first line end in CR LF, the second line in LF, and the last line
    // has no line end.
    const std::string input = "###a\r\none\r\ntwo\nno end";
    const struct {
        std::vector<std::string> args;
        std::string written;
    } cases[] = {
        {{}, "one\ntwo\nno end\n"},
        {{"--eol=lf"}, "one\ntwo\nno end\n"},
        {{"--eol=crlf"}, "one\r\ntwo\r\nno end\r\n"},
        {{"--eol", "crlf"}, "one\r\ntwo\r\nno end\r\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // The appended "\n###EOF\n" ends the last line and closes the bundle. Every expectation
        // gives each line one line end of the chosen kind.
        Result r = box.run_on(UNBUNDLE_PATH, input + "\n###EOF\n", {.args = c.args});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(box.files(), (Files{{"a", c.written}}));
    }
    Sandbox box;
    // "CRLF" in capitals is refused with status 2 and no file is written. Only the beginning of
    // the error is checked.
    Result wrong = box.run_on(UNBUNDLE_PATH, input, {.args = {"--eol=CRLF"}});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind("unbundle: --eol takes lf or crlf, not 'CRLF'\n", 0), 0u) << wrong.err;
    EXPECT_EQ(box.files(), Files{});
}

// Which members are taken, and under what names, is decided once for extraction, listing and -O:
// each case is run all three ways on the same bundle, read with -f -.
TEST(UnbundleCommandLine, PatternsExcludesAndStrippingChooseTheSameMembersEveryWay)
{
    // "docsx" shares a beginning with "docs" but is not in that folder, which tells folder
    // matching from prefix matching.
    const std::string bundle = "###docs/a.txt\nA\n###docs/sub/b.md\nB\n###docsx\nX\n###src/main.c\nM\n"
                               "###src/lib/util.c\nU\n###top.c\nT\n###EOF\n";
    const Files every{{"docs/a.txt", "A\n"}, {"docs/sub/b.md", "B\n"}, {"docsx", "X\n"},
                      {"src/main.c", "M\n"}, {"src/lib/util.c", "U\n"}, {"top.c", "T\n"}};
    // Take the "--exclude before the patterns look" row: "--exclude=sub/" and "--exclude=lib"
    // remove docs/sub/b.md and src/lib/util.c before the patterns look. So "docs/sub" selects
    // nothing, giving status 3, and "src" takes only src/main.c. In the stripping rows,
    // --strip-components=1 leaves out docsx and top.c, which have no folder to strip.
    const struct {
        const char* what;
        std::vector<std::string> args;  // after -f -
        // Names after stripping: what extraction writes, what -t lists, and whose contents -O
        // shows.
        std::vector<std::string> taken;  // names as written, in bundle order
        int status = 0;
        std::string err = "";
    } cases[] = {
        {"no pattern: every member", {}, {"docs/a.txt", "docs/sub/b.md", "docsx", "src/main.c", "src/lib/util.c", "top.c"}},
        {"a folder, not a name it begins", {"docs"}, {"docs/a.txt", "docs/sub/b.md"}},
        {"a folder only, by its slash", {"docs/", "top.c/"}, {"docs/a.txt", "docs/sub/b.md"}, 3,
         "unbundle: top.c/: selected no member\n"},
        {"without a slash, at any depth", {"*.c", "sub"}, {"docs/sub/b.md", "src/main.c", "src/lib/util.c", "top.c"}},
        {"a leading slash: from the start", {"/*.c", "/sub"}, {"top.c"}, 3, "unbundle: /sub: selected no member\n"},
        {"* does not cross a slash", {"src/*.c"}, {"src/main.c"}},
        {"** does", {"src/**/*.c", "**/b.md"}, {"docs/sub/b.md", "src/main.c", "src/lib/util.c"}},
        {"a glob that matches a folder selects beneath it", {"src/*"}, {"src/main.c", "src/lib/util.c"}},
        {"? and sets", {"d?cs/[a-c].txt", "/[!a-s]*"}, {"docs/a.txt", "top.c"}},
        {"bundle order, not pattern order; each pattern used", {"top.c", "docs/a.txt", "docs"},
         {"docs/a.txt", "docs/sub/b.md", "top.c"}},
        {"a pattern that selected nothing", {"nothing", "top.c", "src/lib/*.h"}, {"top.c"}, 3,
         "unbundle: nothing: selected no member\nunbundle: src/lib/*.h: selected no member\n"},
        {"--exclude without a slash: any component", {"--exclude=*.c", "--exclude=sub"}, {"docs/a.txt", "docsx"}},
        {"--exclude with a slash: from the start", {"--exclude=src/lib", "--exclude=/docs"},
         {"docsx", "src/main.c", "top.c"}},
        {"--exclude before the patterns look", {"docs/sub", "src", "--exclude=sub/", "--exclude=lib"}, {"src/main.c"}, 3,
         "unbundle: docs/sub: selected no member\n"},
        {"--strip-components: fewer folders than that and the member is left out", {"--strip-components=1"},
         {"a.txt", "sub/b.md", "main.c", "lib/util.c"}},
        {"--strip-components=0 strips nothing", {"--strip-components=0", "top.c"}, {"top.c"}},
        {"patterns match before stripping", {"--strip-components=1", "docs", "src/lib"},
         {"a.txt", "sub/b.md", "lib/util.c"}},
        {"--exclude matches before stripping", {"--strip-components=1", "--exclude=docs/*"}, {"main.c", "lib/util.c"}},
        {"stripping more than any name has", {"--strip-components=9"}, {}},
    };
    for (const auto& c : cases) {
        // "-f -" reads the bundle from standard input and turns the case's words into patterns.
        std::vector<std::string> args = {"-f", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string names;
        std::string contents;
        Files files;
        for (const std::string& name : c.taken) {
            names += name + "\n";
            // The contents are the one letter each member holds, found by its name in the bundle.
            const std::string& data = std::find_if(every.begin(), every.end(), [&](const auto& member) {
                                          return member.first.ends_with(name);
                                      })->second;
            contents += data;
            files[name] = data;
        }
        Sandbox box;
        Result extracted = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(extracted.status, c.status) << c.what;
        EXPECT_EQ(extracted.err, c.err) << c.what;
        EXPECT_EQ(box.files(), files) << c.what;

        // -t is appended after the patterns, since options may follow operands.
        args.push_back("-t");
        Result listed = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(listed.out, names) << c.what << ", -t";
        EXPECT_EQ(listed.status, c.status) << c.what << ", -t";
        EXPECT_EQ(listed.err, c.err) << c.what << ", -t";

        // -O replaces -t and runs in a new, empty sandbox, so any file it created would show.
        args.back() = "-O";
        Sandbox empty;
        Result written = empty.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(written.out, contents) << c.what << ", -O";
        EXPECT_EQ(written.status, c.status) << c.what << ", -O";
        EXPECT_EQ(written.err, c.err) << c.what << ", -O";
        EXPECT_EQ(empty.files(), Files{}) << c.what << ": -O created a file";
    }
}

// The name rules judge the name that stripping leaves, and messages use it: it is the name the
// member would have.
TEST(UnbundleCommandLine, StrippedNamesAreJudgedAsNamesAre)
{
    // With one component stripped, "/abs/f" becomes "f". "x/../up" becomes "../up" and is refused;
    // "a/ b" becomes " b" with a warning; "a/b/" becomes "b/" and is refused. The messages name
    // these stripped forms. The first pass extracts, the second lists.
    const std::string bundle = "###/abs/f\n1\n###x/../up\n2\n###a/ b\n3\n###a/b/\n4\n###EOF\n";
    for (const char* list : {"", "-t"}) {
        Sandbox box;
        std::vector<std::string> args = {"--strip-components=1"};
        if (*list)
            args.push_back(list);
        Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(r.status, 1) << list;
        EXPECT_EQ(r.err, "unbundle: ../up: refused: a \"..\" component would lead outside the folder it is unpacked "
                         "into\nunbundle:  b: warning: the name begins with a blank, kept as it stands\n"
                         "unbundle: b/: refused: the name ends in \"/\" or \"/.\", so it names a directory, not a "
                         "file\n")
            << list;
        // Only f and " b" are taken, so the listing names those two and the extraction writes
        // them.
        EXPECT_EQ(r.out, *list ? "f\n b\n" : "") << list;
        EXPECT_EQ(box.files(), (*list ? Files{} : Files{{"f", "1\n"}, {" b", "3\n"}})) << list;
    }
}

// A name too long for its header line is known by its start: the folders there decide whether the
// options may take it, and it is refused only then; what they cannot decide is refused, never
// dropped without a word.
TEST(UnbundleCommandLine, ANameTooLongIsRefusedOnlyWhenItMayBeTaken)
{
    // 5 + 8183 = 8188 characters, the same count the listing test shows of its cut name. The
    // member's full name is longer by "nnn", so unbundle does not know how it ends.
    const std::string start = "long/" + std::string(8183, 'n');  // what a header line holds of it
    const std::string bundle = "###" + start + "nnn\nx\n###ok\nk\n###EOF\n";
    // The refusal names the known start followed by "...".
    const std::string refused = "unbundle: " + start + "...: " + std::strerror(ENAMETOOLONG) + "\n";
    const struct {
        std::vector<std::string> args;  // after -f -
        int status;
        std::string err;
    } cases[] = {
        {{}, 1, refused},
        {{"/ok"}, 0, ""},
        {{"ok"}, 1, refused},                 // at any depth: the part not known may end in ok
        {{"--exclude=long"}, 0, ""},
        {{"--exclude=/long/"}, 0, ""},
        {{"long"}, 1, refused},               // selected, and no name it could be written under
        {{"long/n*"}, 1, refused},            // its own name is not known: it may match
        {{"/ok", "other/*"}, 3, "unbundle: other/*: selected no member\n"},
        {{"long", "--exclude=long/x"}, 1, refused},  // the excluded file may be another
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-f", "-"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // -O, so nothing is written; cases differ only in status and messages.
        args.push_back("-O");
        Sandbox box;
        Result r = box.run_on(UNBUNDLE_PATH, bundle, {.args = args});
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
}

// --skip-old-files keeps an existing file, and the first member of a repeated name, without a word
// and with status 0. With -v only what was written is named, and beside -k it stays silent too. A
// member cut short over an existing file is still reported, with status 4.
TEST(UnbundleCommandLine, SkipOldFilesKeepsWhatIsThereWithoutAWord)
{
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
        int status;
        std::string out;
        std::string err;
        Files after;
    } cases[] = {
        {"a name that is taken, and one that is not", {"--skip-old-files", "-v"}, "###old\nnew\n###new\nn\n###EOF\n", 0,
         "new\n", "", {{"old", "mine\n"}, {"new", "n\n"}}},
        {"with -k too it stays silent", {"-k", "--skip-old-files"}, "###old\nnew\n###EOF\n", 0, "", "",
         {{"old", "mine\n"}}},
        {"a name given twice keeps the first", {"--skip-old-files"}, "###twice\n1\n###twice\n2\n###EOF\n", 0, "", "",
         {{"old", "mine\n"}, {"twice", "1\n"}}},
        {"a member cut short is still reported", {"--skip-old-files"}, "###old\nnew", 4, "",
         "unbundle: old: the bundle ended inside this member: kept the existing file, dropped the new contents\n"
         "unbundle: standard input: " + ENDED_EARLY,
         {{"old", "mine\n"}}},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // "old" holds "mine" in every case; it is the file each "###old" member meets.
        write_file(box.path("old"), "mine\n");
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(box.files(), c.after) << c.what;
    }
}

TEST(UnbundleCommandLine, ToStandardOutputCreatesNothing)
{
    const std::string refused = "unbundle: ../up: refused: a \"..\" component would lead outside the folder it is "
                                "unpacked into\n";
    // Text before the first header ("pre") is skipped, CR LF contents come out with LF, and the
    // refused member adds nothing to standard output. With -v each name goes to standard error in
    // bundle order, between the refusal messages, because standard output carries the contents.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"contents in bundle order, CR LF as extraction writes them", {"-O"},
         "pre\n###b\r\nline\r\nlast\n###../up\nno\n###a\nx\n###EOF\n", 1, "line\nlast\nx\n", refused},
        {"-v names each member on standard error once it is out", {"--to-stdout", "-v"},
         "###b\n1\n###../up\n###a\n2\n###EOF\n", 1, "1\n2\n", "b\n" + refused + "a\n"},
        {"a member cut short", {"-O"}, "###a\nx\n###b\ny", 4, "x\ny\n",
         "unbundle: b: the bundle ended inside this member: it may be incomplete\nunbundle: standard input: " +
             ENDED_EARLY},
        {"-k and --skip-old-files change nothing: no file is there", {"-Ok", "--skip-old-files"},
         "###old\nnew\n###EOF\n", 0, "new\n", ""},
    };
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("old"), "mine\n");
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // "old" stays "mine" in every case: -O never touches the folder, so -k and
        // --skip-old-files have nothing to keep.
        EXPECT_EQ(box.files(), (Files{{"old", "mine\n"}})) << c.what;
    }

    Sandbox box;
    // As with the listing, a full standard output is reported as ENOSPC with status 1.
    Result full = box.run_on(UNBUNDLE_PATH, "###a\nx\n###EOF\n",
                             {.args = {"-O"}, .in_child = [] { dup2(open("/dev/full", O_WRONLY), 1); }});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "unbundle: standard output: "s + std::strerror(ENOSPC) + "\n");
}

// A chat reply pasted into a file: --markdown takes each member from the fenced block that follows
// its header line, whatever prose stands around; a bundle wrapped whole in one block reads the same
// with it as without.
TEST(UnbundleCommandLine, MarkdownTakesEachMemberFromItsBlock)
{
    // Suffix of the refusal for a header line that no fenced block follows under --markdown.
    const std::string NO_BLOCK = ": no fenced block (``` or ~~~) follows its header line, and --markdown takes a "
                                 "member's contents from one\n";
    // Prose stands before, between and after the members. The second member's block uses a
    // four-backtick fence, so the three-backtick block inside it is contents. Its "### Building"
    // line, with a blank after ###, stays contents as well. Lines after "###EOF" are not read.
    const std::string reply = "Here are the two files.\n"
                              "\n"
                              "###src/hello.c\n"
                              "```c\n"
                              "#include <stdio.h>\n"
                              "int main(void) { return puts(\"hi\") < 0; }\n"
                              "```\n"
                              "\n"
                              "And the notes, Markdown themselves, so in a longer fence:\n"
                              "###NOTES.md\n"
                              "````markdown\n"
                              "### Building\n"
                              "```sh\n"
                              "make\n"
                              "```\n"
                              "````\n"
                              "###EOF\n"
                              "Let me know if you need anything else.\n";
    // The same reply with every LF turned into CR LF; the files written are still expected with
    // LF.
    std::string crlf_reply;
    for (char c : reply)
        crlf_reply += c == '\n' ? "\r\n" : std::string(1, c);
    const Files written{{"src/hello.c", "#include <stdio.h>\nint main(void) { return puts(\"hi\") < 0; }\n"},
                        {"NOTES.md", "### Building\n```sh\nmake\n```\n"}};
    // A whole bundle inside one unnamed fence, read alike with and without --markdown.
    const std::string wrapped = "Here it is:\n```\n###a.txt\nA\n###b.txt\nB\n###EOF\n```\n";
    const Files a_and_b{{"a.txt", "A\n"}, {"b.txt", "B\n"}};
    // In the indented ~~~ block, the two blanks of the fence's indent are taken from each line, so
    // "    indented" is written as "  indented". With -f- b, member a is read past whole, block
    // included, so the "###b" inside it is no header. When every block closed but no end line
    // came, the message lacks ENDED_EARLY's clause about the last member.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string bundle;
        Files before;
        Files after;
        int status;
        std::string err;
    } cases[] = {
        {"a block after each header line, prose around", {"--markdown"}, reply, {}, written, 0, ""},
        {"a paste with CR LF line ends", {"--markdown"}, crlf_reply, {}, written, 0, ""},
        {"a bundle wrapped whole in one block, with --markdown", {"--markdown"}, wrapped, {}, a_and_b, 0, ""},
        {"a bundle wrapped whole in one block, without", {}, wrapped, {}, a_and_b, 0, ""},
        {"each file in a block of its own, its header line inside", {"--markdown"},
         "```python\n###a.py\nprint(1)\n```\nThen:\n  ~~~\n  ###b.py\n    indented\n  ~~~\n###EOF\n", {},
         {{"a.py", "print(1)\n"}, {"b.py", "  indented\n"}}, 0, ""},
        {"a header line without a block is refused, the others written", {"--markdown"},
         "###a\nonly prose\n###b\n~~~\nB\n~~~\n###c\n###EOF\n", {}, {{"b", "B\n"}}, 1,
         "unbundle: a" + NO_BLOCK + "unbundle: c" + NO_BLOCK},
        {"members left out are read past, blocks and all", {"--markdown", "-f-", "b"},
         "###a\n```\n###b\n```\n###b\n```\nB\n```\n###EOF\n", {}, {{"b", "B\n"}}, 0, ""},
        {"a block the paste cuts short replaces nothing", {"--markdown"}, "###a\n```\nnew\n", {{"a", "old\n"}},
         {{"a", "old\n"}}, 4,
         "unbundle: a: the bundle ended inside this member: kept the existing file, dropped the new contents\n"
         "unbundle: standard input: " + ENDED_EARLY},
        {"every block closed, but no end line", {"--markdown"}, "###a\n```\nA\n```\nBye.\n", {{"a", "old\n"}},
         {{"a", "A\n"}}, 4,
         "unbundle: standard input: the bundle ended before its \"###EOF\" end line: a line \"###EOF\" marks where a "
         "bundle ends\n"},
    };
    for (const auto& c : cases) {
        Sandbox box;
        // Files that stand before the run; a member cut short must leave them as they were.
        for (const auto& [name, data] : c.before)
            write_file(box.path(name), data);
        Result r = box.run_on(UNBUNDLE_PATH, c.bundle, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(box.files(), c.after) << c.what;
    }

    // A listing and -O take the same members from the same blocks.
    Sandbox box;
    Result listed = box.run_on(UNBUNDLE_PATH, reply, {.args = {"--markdown", "-t"}});
    EXPECT_EQ(listed.out, "src/hello.c\nNOTES.md\n");
    Result shown = box.run_on(UNBUNDLE_PATH, reply, {.args = {"--markdown", "-O"}});
    EXPECT_EQ(shown.out, written.at("src/hello.c") + written.at("NOTES.md"));
    // Statuses are never negative, so a sum of 0 means both runs succeeded.
    EXPECT_EQ(listed.status + shown.status, 0);
}

// A second bundle pasted after the first is told of where the input is a file. A pipe is never
// read past the end line: what follows is another reader's, or not written yet.
TEST(UnbundleCommandLine, HeaderLinesAfterTheEndLineAreToldOfInAFile)
{
    // Three header lines follow the first end line: ###b, ###c and ###d. The second "###EOF" is
    // not counted among them.
    const std::string two = "###a\nA\n###EOF\nAnd the second part:\n###b\nB\n###c\n###EOF\n###d\n";
    Sandbox box;
    write_file(box.root() + "/two.bundle", two);
    // A refused member, then one header line after the end line.
    write_file(box.root() + "/refused.bundle", "###../a\n###EOF\n###b\n");
    // Both operands are files, so each bundle's stray header lines are counted and reported, each
    // warning after that bundle's own messages.
    Result r = box.run(UNBUNDLE_PATH, {.args = {"../two.bundle", "../refused.bundle"}});
    EXPECT_EQ(r.status, 1) << "the warning changes no exit status";
    EXPECT_EQ(r.err, "unbundle: ../two.bundle: warning: 3 header lines stand after the \"###EOF\" end line and were "
                     "not read (a second bundle?)\n"
                     "unbundle: ../a: refused: a \"..\" component would lead outside the folder it is unpacked into\n"
                     "unbundle: ../refused.bundle: warning: 1 header line stands after the \"###EOF\" end line and was "
                     "not read (a second bundle?)\n");
    EXPECT_EQ(box.files(), (Files{{"a", "A\n"}}));

    // The pipe stays open: a reader that went on past the end line would wait here for ever.
    Sandbox piped;
    // The test keeps the pipe's writing end open after feeding. wait() can return only if unbundle
    // stops at the end line instead of reading on.
    Child run = piped.start(UNBUNDLE_PATH, {.pipe_input = true});
    ASSERT_TRUE(run.feed(two));
    Result p = run.wait();
    // Status 0 and no warning: nothing after the end line was read, so nothing is told of.
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(piped.files(), (Files{{"a", "A\n"}}));
}

// Into a pipe, as into a terminal, each name shows as soon as its member stands in place, long
// before the run ends.
TEST(UnbundleCommandLine, VerboseIntoAPipeShowsEachNameAtOnce)
{
    // With writer threads too: a member written on another thread is shown once it stands in
    // place, before unbundle waits for more of the bundle.
    for (const char* jobs : {"--jobs=1", "--jobs=2"}) {
        // -v with both standard streams on pipes, once with one writer thread and once with two.
        Sandbox box;
        Child run = box.start(UNBUNDLE_PATH, {.args = {"-v", jobs}, .pipe_input = true, .pipe_output = true});
        // Non-blocking, so a read with nothing ready returns at once and wait_until can keep
        // polling.
        ASSERT_EQ(fcntl(run.output(), F_SETFL, O_NONBLOCK), 0);
        std::string shown;
        // Gathers what has arrived and asks for an exact match, so a name shown early or twice
        // fails as surely as one shown late.
        auto shown_is = [&](const std::string& want) {
            return wait_until([&] {
                char buf[64];
                ssize_t n = read(run.output(), buf, sizeof buf);
                if (n > 0)
                    shown.append(buf, static_cast<std::size_t>(n));
                return shown == want;
            });
        };
        // The next header line ends member a; b stays open until more is fed.
        ASSERT_TRUE(run.feed("###a\n1\n###b\n2\n"));
        EXPECT_TRUE(shown_is("a\n")) << jobs << ", shown so far: " << shown;
        ASSERT_TRUE(run.feed("###EOF\n"));
        // The end line closes b, so b's name must follow.
        EXPECT_TRUE(shown_is("a\nb\n")) << jobs << ", shown so far: " << shown;
        Result r = run.finish();
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Words are separated by blanks and counted from 0 at the command. "=" stands as a word of its
// own, as bash's completion splits at it. The folder bdir and the file b.bundle tell folder
// completion from file completion.
TEST(UnbundleCommandLine, BashCompletesOptionsAndNames)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("bdir").c_str(), 0755), 0);
    write_file(box.path("b.bundle"), "###a\n###EOF\n");
    // --color's value is optional, so after "--color " the next word is an operand and completes
    // as a file. --jobs offers 1 to 4, the range its usage error states. -C offers only folders,
    // -f files and folders, and --strip-components nothing.
    const struct {
        std::string words;
        int word;
        std::vector<std::string> candidates;  // sorted
    } cases[] = {
        {"unbundle --str", 1, {"--strip-components="}},
        {"unbundle --s", 1, {"--skip-old-files", "--strip-components="}},
        {"unbundle --m", 1, {"--markdown"}},
        {"unbundle --a", 1, {"--all-or-nothing"}},
        {"unbundle -", 1, {"--all-or-nothing", "--color", "--color=", "--compare", "--diff", "--directory=", "--eol=",
                           "--exclude=", "--file=", "--help", "--jobs=", "--keep-old-files", "--list", "--markdown",
                           "--null", "--skip-old-files", "--strip-components=", "--to-stdout", "--verbose",
                           "--version", "-0", "-C", "-O", "-d", "-f", "-h", "-k", "-t", "-v"}},
        {"unbundle --color = a", 3, {"always", "auto"}},
        {"unbundle --color ", 2, {"b.bundle", "bdir"}},
        {"unbundle --jobs ", 2, {"1", "2", "3", "4"}},
        {"unbundle --eol = ", 3, {"crlf", "lf"}},
        {"unbundle --eol c", 2, {"crlf"}},
        {"unbundle -C b", 2, {"bdir"}},
        {"unbundle --directory = b", 3, {"bdir"}},
        {"unbundle -f b", 2, {"b.bundle", "bdir"}},
        {"unbundle --file = b", 3, {"b.bundle", "bdir"}},
        {"unbundle --strip-components = ", 2, {}},
        {"unbundle -v b", 2, {"b.bundle", "bdir"}},
    };
    // Each call names the completion script and its function, the words, and the index of the word
    // being completed; the candidates are compared sorted.
    for (const auto& c : cases)
        EXPECT_EQ(bash_completes(box, COMPLETIONS_DIR "/unbundle.bash", "_unbundle", c.words, c.word), c.candidates)
            << c.words;
}

// After -f BUNDLE the operands are PATTERNs: the completion offers the bundle's members, as
// unbundle -t -0 gives them (so names with blanks, tabs and backslashes come whole), a folder at a
// time. It runs the unbundle the line names.
TEST(UnbundleCommandLine, BashCompletesMemberNamesAfterF)
{
    Sandbox box;
    // Members with a blank, a tab and a backslash. docs.txt is a file, not a member, so it shows
    // wherever file names are completed instead of members.
    write_file(box.path("m.bundle"), "###docs/a.txt\nA\n###docs/sub/b.md\nB\n###src/main.c\nM\n###a b.txt\n"
                                     "###tab\there\n###back\\slash\n###EOF\n");
    write_file(box.path("docs.txt"), "not a member\n");
    // The command word is UNBUNDLE_PATH rather than "unbundle", since the completion runs the
    // unbundle the line names.
    const std::string u = UNBUNDLE_PATH;
    const struct {
        std::string words;
        int word;
        std::vector<std::string> candidates;  // sorted
    } cases[] = {
        {u + " -f m.bundle ''", 3, {"a b.txt", "back\\slash", "docs/", "src/", "tab\there"}},
        {u + " -f m.bundle d", 3, {"docs/"}},
        {u + " -f m.bundle docs/", 3, {"docs/a.txt", "docs/sub/"}},
        {u + " -f m.bundle docs/sub/", 3, {"docs/sub/b.md"}},
        {u + " -tvf m.bundle 'a\\ '", 3, {"a b.txt"}},
        {u + " --file = m.bundle -t s", 5, {"src/"}},
        {u + " -C . -fm.bundle --file=- b", 5, {"back\\slash"}},
        {u + " -f - d", 3, {"docs.txt"}},                // standard input is not read: file names
        {u + " m.bundle d", 2, {"docs.txt"}},            // no -f: operands are bundles
        {u + " -f missing.bundle d", 3, {}},             // -f, but nothing to list
        {u + " -f m.bundle -- d", 4, {"docs/"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bash_completes(box, COMPLETIONS_DIR "/unbundle.bash", "_unbundle", c.words, c.word), c.candidates)
            << c.words;
}

}  // namespace
