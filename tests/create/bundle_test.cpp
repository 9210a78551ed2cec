// The built bundle, run in a fresh directory: what it writes, what it refuses, and what unbundle
// makes of its output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bundle/patterns.h"
#include "support/sandbox.h"

namespace {

using namespace std::string_literals;
using namespace test_support;

// The format's limits, stated plainly: what unbundle would give back unchanged.
bool carryable(const std::string& data)
{
    // An empty file counts as carryable; any other must end in a line feed, so "a" fails here
    // while "a\n" goes on. This check must come first, because the line loop below relies on a
    // final line feed to stop.
    if (!data.empty() && data.back() != '\n')
        return false;
    // A carriage return, a Ctrl-Z byte or a zero byte anywhere rules the file out. The zero byte
    // is appended as a char, so the set searched holds all three bytes.
    if (data.find_first_of("\r\x1a"s + '\0') != std::string::npos)
        return false;
    // Visits the start of each line. Since the data ends in a line feed, find never returns npos
    // here; the last step lands on size() and the loop ends.
    for (std::size_t start = 0; start < data.size(); start = data.find('\n', start) + 1) {
        // compare takes at most three bytes from start, so a shorter line such as "##" never
        // matches. A line that starts with "###" keeps the file out of this test's set.
        if (data.compare(start, 3, "###") == 0)
            return false;
    }
    // Only files that pass all three checks reach here.
    return true;
}

// The line that closes a run with refusals, however many lines came before; after a CR that
// --crlf would take, it points there too.
std::string refused_summary(int count, bool carriage_return = false)
{
    // Picks the number word by count: 1 gives "1 file was refused", 3 gives "3 files were
    // refused". The --crlf hint goes in only when asked for.
    return "bundle: " + std::to_string(count) + (count == 1 ? " file was" : " files were") +
           " refused, so nothing was written; " + (carriage_return ? "--crlf takes CR LF line ends as line ends, " : "") +
           "--skip-refused leaves out what is refused and bundles the rest\n";
}

// Several tests expect this line in bundle's output before the first member whenever a line had to
// be quoted. In the preamble tests it follows the preamble.
const std::string DECLARATION =
    "In the files below, each line that begins with one or more \">\" and then \"###\" carries one \">\" more "
    "than the file holds: take that one \">\" off to get the file's line.\n";

// Bundles the system's Linux headers, unpacks them with unbundle in a fresh sandbox, and expects
// each file back byte for byte. The test is skipped where those headers are absent.
TEST(Bundle, RoundTripOfSystemHeaders)
{
    const std::string top = "/usr/include";
    // The names are relative to top: they are passed as operands with top as the working
    // directory.
    Files originals = files_under(top, "linux");
    if (originals.empty())
        GTEST_SKIP() << top << "/linux holds no files here";
    // Only carryable files are named to bundle, since the others would be refused and fail the
    // run.
    std::vector<std::string> names;
    std::vector<std::string> dirs;
    // Every file's folders are gathered, carryable or not. Duplicates are kept: "linux/a/b.h" adds
    // "linux" and "linux/a".
    for (const auto& [name, data] : originals) {
        if (carryable(data))
            names.push_back(name);
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            dirs.push_back(name.substr(0, slash));
    }
    // originals is cut down to what was bundled, so that it can be compared with what unbundle
    // writes.
    std::erase_if(originals, [](const auto& entry) { return !carryable(entry.second); });
    // With too few carryable files left, the round trip would prove little.
    ASSERT_GT(names.size(), 10u);

    Sandbox box;
    // Running in top keeps the member names relative, the same as the names passed in.
    Result made = box.run(BUNDLE_PATH, {.args = names, .cwd = top});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");

    // Sorting puts each folder before the folders beneath it, since a prefix sorts first. mkdir's
    // result is ignored because duplicates fail with EEXIST.
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& dir : dirs)
        mkdir(box.path(dir).c_str(), 0755);
    // The bundle is fed to unbundle on standard input, in the sandbox's directory.
    Result back = box.run_on(UNBUNDLE_PATH, made.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");

    // copies[name] inserts an empty entry for a missing file, so a file that did not come back
    // shows as differing. At most five such failures are reported.
    Files copies = box.files();
    EXPECT_EQ(copies.size(), originals.size());
    int shown = 0;
    for (const auto& [name, data] : originals) {
        if (copies[name] != data && shown++ < 5)
            ADD_FAILURE() << name << " differs after the round trip";
    }
}

// Each kind of refusal is tried alone between two good files, then all together in one run. Every
// run must write nothing and exit 1.
TEST(Bundle, EachRefusedFileIsReportedAndNothingIsWritten)
{
    Sandbox box;
    write_file(box.path("good1"), "one\n");
    write_file(box.path("good2"), "two\n");
    write_file(box.path("crlf"), "a\r\n");
    // The s suffix keeps the zero byte that would otherwise end the literal.
    write_file(box.path("zero"), "a\n\0\n"s);
    write_file(box.path("ctrlz"), "a\x1a\n");
    write_file(box.path("unended"), "a\nb");
    write_file(box.path("EOF"), "x\n");
    // A file whose name holds a line feed. The message shows it escaped as \x0a.
    write_file(box.path("a\nb"), "x\n");
    // The name carries terminal control bytes, which the message shows escaped. The content is
    // only "\r\n", so the refusal is a carriage-return one.
    write_file(box.path("bad\x1b]0;t\x07"), "\r\n");
    ASSERT_EQ(mkdir(box.path("dir").c_str(), 0755), 0);
    // A link met in a walk beneath "dir" is refused, unlike a link given as an operand.
    ASSERT_EQ(symlink("../good1", box.path("dir/link").c_str()), 0);
    ASSERT_EQ(mkfifo(box.path("fifo").c_str(), 0644), 0);
    const struct {
        std::string name;
        std::string message;
    } cases[] = {
        {"crlf", "crlf:1: a carriage return would be dropped"},
        {"zero", "zero:2: a binary file: a zero byte would cut this line short"},
        {"ctrlz", "ctrlz:1: a Ctrl-Z byte would end the bundle"},
        {"unended", "unended:2: the last line has no line feed and would gain one (--add-final-newline accepts this)"},
        {"dir", "dir/link: a symbolic link: links beneath a directory are not followed"},
        {"fifo", "fifo: not a regular file"},
        {"missing", "missing: "s + std::strerror(ENOENT)},
        {"", ": refused: the member name is empty"},
        {"a/../good1", "a/../good1: refused: a \"..\" component would lead outside the folder it is unpacked into"},
        {"EOF", "EOF: refused: a header line for a name that begins with \"EOF\" would be read as the end line"},
        {"a\nb", "a\\x0ab: refused: a line feed in the name would end the header line"},
        {"bad\x1b]0;t\x07", "bad\\x1b]0;t\\x07:1: a carriage return would be dropped"},
    };
    // The combined run names good1, then every case's name in order, then good2.
    std::vector<std::string> all{"good1"};
    std::string all_messages;
    int refused = 0;
    for (const auto& c : cases) {
        // A file that cannot be read is no refusal: --skip-refused would not help.
        const bool is_refusal = c.name != "missing";
        // Only carriage-return refusals add the --crlf hint to the summary.
        const bool carriage_return = c.message.ends_with("a carriage return would be dropped");
        // Good files on both sides show that one bad operand anywhere stops all output.
        Result r = box.run(BUNDLE_PATH, {.args = {"good1", c.name, "good2"}});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // A lone refusal gets a summary line with count 1. A file that cannot be read gets only
        // its own message.
        EXPECT_EQ(r.err, "bundle: " + c.message + "\n" + (is_refusal ? refused_summary(1, carriage_return) : ""));
        all.push_back(c.name);
        all_messages += "bundle: " + c.message + "\n";
        refused += is_refusal ? 1 : 0;
    }
    all.push_back("good2");
    Result r = box.run(BUNDLE_PATH, {.args = all});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // All twelve messages come in operand order, then one summary for the eleven refusals. It
    // carries the --crlf hint because at least one refusal was a carriage return.
    EXPECT_EQ(r.err, all_messages + refused_summary(refused, true));
}

// Members are written in the order named, not sorted. An empty file gets a header and no lines.
// Spaces, a colon and a backslash in a name pass unchanged.
TEST(Bundle, MembersInOrderAndBackThroughUnbundle)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("sub dir").c_str(), 0755), 0);
    Files files{{"b", "second\n\n"}, {"a", "#include <x>\n## two\n#\n"}, {"empty", ""}, {"sub dir/C:\\x", "x\n"}};
    for (const auto& [name, data] : files)
        write_file(box.path(name), data);
    Result made = box.run(BUNDLE_PATH, {.args = {"b", "a", "empty", "sub dir/C:\\x"}});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // Each member is a "###" header, then its bytes unchanged, and the run ends with "###EOF". The
    // lines "## two" and "#" need no quoting, since neither begins with "###".
    EXPECT_EQ(made.out, "###b\nsecond\n\n###a\n#include <x>\n## two\n#\n###empty\n###sub dir/C:\\x\nx\n###EOF\n");

    // Each file is overwritten first, so that unbundle must rewrite every one of them for the
    // comparison to pass.
    for (const auto& [name, data] : files)
        write_file(box.path(name), "overwritten\n");
    Result back = box.run_on(UNBUNDLE_PATH, made.out);
    EXPECT_EQ(back.status, 0) << back.err;
    // The whole sandbox is compared, so unbundle must leave nothing beyond the four files.
    EXPECT_EQ(box.files(), files);
}

// With --add-final-newline, a missing final line feed is added and reported per file. Without
// quoting, "--no-quote" still refuses a marker line.
TEST(Bundle, AddFinalNewlineCarriesAnUnendedLastLineAndSaysSo)
{
    Sandbox box;
    write_file(box.path("unended"), "a\nb");
    write_file(box.path("hashes"), "##");
    write_file(box.path("good"), "g\n");
    write_file(box.path("marker"), "###\n");
    write_file(box.path("quoted"), "x\n>###");
    Result r = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "unended", "hashes", "good"}});
    EXPECT_EQ(r.status, 0);
    // "##" is two bytes with no line feed. It gains one and, starting with only two hashes, is not
    // quoted.
    EXPECT_EQ(r.out, "###unended\na\nb\n###hashes\n##\n###good\ng\n###EOF\n");
    EXPECT_EQ(r.err,
              "bundle: unended:2: the last line had no line feed; one was added\n"
              "bundle: hashes:1: the last line had no line feed; one was added\n");

    // The last line ">###" is both unended and quoted. It gains a line feed and one more ">", and
    // the declaration comes before the first member.
    Result quoted = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "quoted"}});
    EXPECT_EQ(quoted.status, 0);
    EXPECT_EQ(quoted.out, DECLARATION + "###quoted\nx\n>>###\n###EOF\n");

    // The unended file comes first but is accepted. The marker file is refused, so the summary
    // counts only one, and no line-feed warning is printed because nothing was written.
    Result refused = box.run(BUNDLE_PATH, {.args = {"--no-quote", "--add-final-newline", "unended", "marker"}});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "bundle: marker:1: a line that begins with \"###\" would start a new member (bundle quotes it without "
              "--no-quote)\n" + refused_summary(1))
        << "nothing is said about a line feed that was never written";
}

// The preamble is copied ahead of the first member as it stands. Its "## not a header" line needs
// no quoting.
TEST(Bundle, Preamble)
{
    Sandbox box;
    const std::string preamble = "Notes for the reader.\n## not a header\n\n";
    write_file(box.path("pre"), preamble);
    write_file(box.path("a"), "x\n");
    write_file(box.path("marked"), "ok\n###x\n");
    write_file(box.path("unended"), "notes");

    // The separate and the "=" spelling of the option give the same output.
    for (auto args : {std::vector<std::string>{"--preamble", "pre", "a"}, {"--preamble=pre", "a"}}) {
        Result r = box.run(BUNDLE_PATH, {.args = args});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, preamble + "###a\nx\n###EOF\n");
    }

    // In these cases, a preamble holding a "###" line is quoted and followed by the declaration. A
    // refused or unreadable preamble gives its message with no refusal summary after it.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"--preamble", "marked", "a"}, 0, "ok\n>###x\n" + DECLARATION + "###a\nx\n###EOF\n", ""},
        {{"--no-quote", "--preamble", "marked", "a"}, 1, "",
         "bundle: marked:2: a line that begins with \"###\" would start a new member (bundle quotes it without --no-quote)\n"},
        {{"--preamble", "unended", "a"},
         1,
         "",
         "bundle: unended:1: the last line has no line feed and would gain one (--add-final-newline accepts this)\n"},
        {{"--add-final-newline", "--preamble", "unended", "a"},
         0,
         "notes\n###a\nx\n###EOF\n",
         "bundle: unended:1: the last line had no line feed; one was added\n"},
        {{"--preamble", "nowhere", "a"}, 1, "", "bundle: nowhere: "s + std::strerror(ENOENT) + "\n"},
    };
    for (const auto& c : cases) {
        Result r = box.run(BUNDLE_PATH, {.args = c.args});
        // c.args[1] is either the preamble's file name or "--preamble", which is enough to tell
        // the cases apart.
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}

// A file that changes after the check pass. bundle writes nothing before its check pass is over,
// so the first byte on the pipe says the write pass has begun; and with its output stuck in a
// pipe nobody reads, it cannot get far into an 8 MiB first file. So each change below lands
// while the write pass is in the first file, before it reaches the others.
//
// A link to the very file or directory that was checked leaves every stamp as it was: only
// opening without following links beneath a walked directory tells that one was put in place.
TEST(Bundle, ChangeAfterTheCheckStopsTheRunWithoutTheEndLine)
{
    // Every case expects its message followed by this notice, and the bundle left without its end
    // line.
    const std::string incomplete = "; the bundle on standard output is incomplete\n";
    const struct {
        const char* what;
        std::function<void(const Sandbox&)> change;
        std::string err;
    } cases[] = {
        {"the next file grew",
         [](const Sandbox& box) {
             // Appending makes "second" grow beyond the size it had at the check.
             std::ofstream(box.path("second"), std::ios::app) << "more\n";
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the next file was replaced by an equal one",
         [](const Sandbox& box) {
             // The new copy gets the same content and the same access and change times, and is
             // renamed over the old one. Only the file's identity differs from what was checked.
             struct stat st{};
             ASSERT_EQ(stat(box.path("second").c_str(), &st), 0);
             write_file(box.path("new"), read_file(box.path("second")));
             // utimensat takes the access time and then the modification time, in that order.
             timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, box.path("new").c_str(), times, 0), 0);
             ASSERT_EQ(rename(box.path("new").c_str(), box.path("second").c_str()), 0);
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the next file gained a marker line, keeping its size and time",
         [](const Sandbox& box) {
             // "one\n###\n" is 8 bytes, as "one\ntwo\n" was, and the modification time is put
             // back. Neither size nor mtime tells of the change, yet the new line would start a
             // member.
             struct stat st{};
             ASSERT_EQ(stat(box.path("second").c_str(), &st), 0);
             write_file(box.path("second"), "one\n###\n");
             timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, box.path("second").c_str(), times, 0), 0);
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the next file was rewritten in place, keeping its size and time",
         [](const Sandbox& box) {
             struct stat before{};
             ASSERT_EQ(stat(box.path("second").c_str(), &before), 0);
             // in|out opens without truncating, so the same 8 bytes are overwritten in place.
             std::ofstream(box.path("second"), std::ios::in | std::ios::out) << "ONE\nTWO\n";
             timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, box.path("second").c_str(), times, 0), 0);
             struct stat after{};
             ASSERT_EQ(stat(box.path("second").c_str(), &after), 0);
             // This assertion shows the rewrite kept the size, so the test depends on the change
             // time alone.
             ASSERT_EQ(after.st_size, before.st_size);
             // Only the change time tells: it moved on with the rewrite.
             ASSERT_NE(after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1000000000LL,
                       before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1000000000LL);
         },
         "bundle: second: changed after it was checked" + incomplete},
        {"the file being written grew",
         [](const Sandbox& box) {
             // The file being streamed grows while bundle reads it, so the change comes to light
             // at the end of the first member.
             std::ofstream(box.path("big"), std::ios::app) << "more\n";
         },
         "bundle: big: changed after it was checked" + incomplete},
        {"a link to the same file took the place of a file met in the walk",
         [](const Sandbox& box) {
             // The file moves aside and a link to it takes its place. Its content and times are
             // the same through the link.
             ASSERT_EQ(rename(box.path("d/sub/third").c_str(), box.path("moved").c_str()), 0);
             ASSERT_EQ(symlink("../../moved", box.path("d/sub/third").c_str()), 0);
         },
         "bundle: d/sub/third: changed after it was checked" + incomplete},
        {"a link to the same directory took the place of a directory met in the walk",
         [](const Sandbox& box) {
             // The directory is renamed and replaced by a link to it. The message names the file
             // reached through that directory.
             ASSERT_EQ(rename(box.path("d/sub").c_str(), box.path("d/real").c_str()), 0);
             ASSERT_EQ(symlink("real", box.path("d/sub").c_str()), 0);
         },
         "bundle: d/sub/third: changed after it was checked" + incomplete},
    };
    // Fills the first file to at least 8 MiB (8 << 20 bytes) of numbered lines, far more than the
    // pipe holds.
    std::string big;
    for (int i = 0; big.size() < (8 << 20); ++i)
        big += "line " + std::to_string(i) + "\n";

    // Each case gets a fresh sandbox with the same three operands: a big file, a small file and a
    // directory.
    for (const auto& c : cases) {
        Sandbox box;
        write_file(box.path("big"), big);
        write_file(box.path("second"), "one\ntwo\n");
        ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(box.path("d/sub").c_str(), 0755), 0);
        write_file(box.path("d/sub/third"), "three\n");
        // start does not wait. With pipe_output, the test holds the read end and bundle blocks
        // once the pipe is full.
        Child run = box.start(BUNDLE_PATH, {.args = {"big", "second", "d"}, .pipe_output = true});
        // A larger pipe could take the whole first file and let bundle reach "second" before the
        // change.
        ASSERT_LE(fcntl(run.output(), F_GETPIPE_SZ), 1 << 20) << "the first file must outlast the pipe";
        char first = 0;
        // The read returns only once bundle has begun its write pass, since nothing is written
        // before the check pass ends.
        ASSERT_EQ(read(run.output(), &first, 1), 1) << c.what;
        c.change(box);
        Result r = run.wait();
        // The first byte was read apart, so it goes back in front of the rest.
        std::string out = first + r.out;
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // rfind with position 0 is a prefix test: the output begins with the first member's header
        // and first line.
        EXPECT_EQ(out.rfind("###big\nline 0\n", 0), 0u) << c.what;
        // No end line means unbundle will not take the output as a whole bundle.
        EXPECT_EQ(out.find("###EOF"), std::string::npos) << c.what;
    }
}

// A write to /dev/full fails with ENOSPC, and a write to a closed descriptor fails with EBADF.
// Both must be reported with exit status 1.
TEST(Bundle, StandardOutputThatFails)
{
    Sandbox box;
    write_file(box.path("a"), "x\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> in_child;
        int error;
    } cases[] = {
        {"full", {"a"}, [] { dup2(open("/dev/full", O_WRONLY), 1); }, ENOSPC},
        {"closed", {"a"}, [] { close(1); }, EBADF},
    };
    for (const auto& c : cases) {
        Result r = box.run(BUNDLE_PATH, {.args = c.args, .in_child = c.in_child});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, "bundle: standard output: "s + std::strerror(c.error) + "\n") << c.what;
    }
}

// The bundle is whole, but what bundle had to say about it (a line feed added) was lost.
TEST(Bundle, LostMessageFailsTheRun)
{
    // Standard error goes to /dev/full, so the warning about the added line feed cannot be
    // written.
    Sandbox box;
    write_file(box.path("unended"), "a");
    Result r = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "unended"},
                                     .in_child = [] { dup2(open("/dev/full", O_WRONLY), 2); }});
    EXPECT_EQ(r.status, 1);
    // Standard output still holds the whole bundle: the lost message fails the run without cutting
    // the output short.
    EXPECT_EQ(r.out, "###unended\na\n###EOF\n");
}

TEST(Bundle, CommandLine)
{
    Sandbox box;
    // A file named like an option, reachable only after "--".
    write_file(box.path("-x"), "dash\n");

    Result help = box.run(BUNDLE_PATH, {.args = {"--help"}});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--output", "--exclude", "--exclude-vcs", "permissions are not carried"})
        EXPECT_NE(help.out.find(option), std::string::npos) << "--help does not mention " << option;
    // PATTERN_RULES comes from bundle/patterns.h, so the help text and the matcher's description
    // share one source.
    EXPECT_NE(help.out.find(PATTERN_RULES), std::string::npos) << "--help does not say how patterns match";
    EXPECT_EQ(options_missing_from_usage(help.out), std::vector<std::string>{});
    // rfind with position 0 checks that the help begins with the usage line.
    EXPECT_EQ(help.out.rfind("usage: bundle [-0] [-C DIR] [-o FILE] [-T LIST] [--add-final-newline] [--chat]\n", 0), 0u);
    // The example and the words after it are checked together as one piece of text.
    EXPECT_NE(help.out.find("find src -type f -print0 | bundle --null -T - > src.bundle\nnot through xargs"),
              std::string::npos);
    EXPECT_EQ(help.err, "");
    Result h = box.run(BUNDLE_PATH, {.args = {"-h"}});
    EXPECT_EQ(h.status, 0);
    // -h gives exactly the same text as --help.
    EXPECT_EQ(h.out, help.out);

    Result version = box.run(BUNDLE_PATH, {.args = {"--version"}});
    Result unbundle_version = box.run(UNBUNDLE_PATH, {.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    // Everything after the program name must agree. If unbundle prints "unbundle X\n", bundle must
    // print "bundle X\n".
    EXPECT_EQ(version.out, "bundle " + unbundle_version.out.substr(std::strlen("unbundle ")));

    // --help and --version answer at once wherever they stand, as for unbundle; nothing after them
    // is looked at.
    for (const auto& args : {std::vector<std::string>{"--help", "--", "-x"}, {"-h", "-"}, {"-C", "nowhere", "-h"}}) {
        // In each case --help or -h comes before anything it could fail on: an operand after "--",
        // a lone "-", or a -C folder that does not exist.
        Result r = box.run(BUNDLE_PATH, {.args = args});
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        EXPECT_EQ(r.out, help.out) << testing::PrintToString(args);
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
    }
    // --version after another option still answers, and the option before it changes nothing.
    Result late_version = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "--version"}});
    EXPECT_EQ(late_version.status, 0);
    EXPECT_EQ(late_version.out, version.out);

    // After "--", "-x" is a file name, not an option.
    Result dash = box.run(BUNDLE_PATH, {.args = {"--", "-x"}});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, "###-x\ndash\n###EOF\n");

    // The three cases that name no file include one where "-x" is taken as the argument of
    // --preamble, leaving no operand.
    const std::string no_file = "no FILE to bundle (for a list of FILEs on standard input, use -T -)";
    // A lone "-" is refused even after "--"; the hint points to -T - instead.
    const std::string dash_alone = "'-' is not a FILE; for a list of FILEs on standard input, use -T -";
    const struct {
        std::vector<std::string> args;
        std::string why;
    } usage_errors[] = {
        {{}, no_file},
        {{"-0", "-C", "."}, no_file},
        {{"--preamble", "-x"}, no_file},
        {{"-x"}, "unknown option '-x'"},
        {{"--bogus", "-x"}, "unknown option '--bogus'"},
        {{"--list"}, "--list is now unbundle -t (unbundle -tv for lines and bytes too)"},
        {{"--help=x"}, "option '--help' takes no argument"},
        {{"-"}, dash_alone},
        {{"--", "-x", "-"}, dash_alone},
        {{"--preamble"}, "option '--preamble' needs an argument"},
        {{"-T"}, "option '-T' needs an argument"},
        {{"--preamble", "-x", "--preamble", "-x", "-x"}, "--preamble given twice"},
        {{"-C", ".", "--directory=.", "--", "-x"}, "-C given twice"},
        {{"-C", "nowhere", "--", "-x"}, "-C nowhere: "s + std::strerror(ENOENT)},
        {{"-C", "-x", "--", "-x"}, "-C -x: "s + std::strerror(ENOTDIR)},
        {{"-x", "--help"}, "unknown option '-x'"},
        {{"--exclude=", "-x"}, "--exclude pattern '': the pattern is empty"},
        {{"--exclude", "a/../b", "-x"}, "--exclude pattern 'a/../b': a \"..\" component matches no member name"},
        {{"-o"}, "option '-o' needs an argument"},
        {{"-o", "a", "--output=b", "-x"}, "-o given twice"},
        {{"-o", "nowhere/a", "--", "-x"}, "-o nowhere/a: cannot write in its folder: "s + std::strerror(ENOENT)},
        {{"-o", ".", "--", "-x"}, "-o .: names a folder, not a file"},
        {{"-o", "-x/", "--", "-x"}, "-o -x/: names a folder, not a file"},
        {{"--chat", "--no-quote", "--", "-x"}, "--chat tells the reader to quote, which --no-quote turns off"},
    };
    // Each usage error exits with status 2 and writes nothing to standard output. "-x --help"
    // shows that an unknown option met first is reported before --help is reached.
    for (const auto& c : usage_errors) {
        Result r = box.run(BUNDLE_PATH, {.args = c.args});
        std::string shown = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // The mistake and the hint, not the whole usage.
        EXPECT_EQ(r.err, "bundle: " + c.why + "\nTry 'bundle --help'.\n") << shown;
    }
}

// Command lines as a user would type them, over one small tree:
//   tree/  Z  a-b  a/x  a/c/deep  a0  b     ("a/" sorts between "a-b" and "a0")
//   linked/  link -> real  pipe (a FIFO)  real  sub -> ../tree/a
//   to_dir -> tree/a   to_file -> tree/b   empty/
TEST(Bundle, CommandLines)
{
    Sandbox box;
    for (const char* dir : {"tree", "tree/a", "tree/a/c", "linked", "empty"})
        ASSERT_EQ(mkdir(box.path(dir).c_str(), 0755), 0);
    // Each file holds its last name component and a line feed: "a/c/deep" holds "deep\n".
    for (const char* name : {"Z", "a-b", "a/x", "a/c/deep", "a0", "b"})
        write_file(box.path("tree/"s + name), std::string(std::strrchr(name, '/') ? std::strrchr(name, '/') + 1 : name) + "\n");
    write_file(box.path("linked/real"), "real\n");
    ASSERT_EQ(symlink("real", box.path("linked/link").c_str()), 0);
    ASSERT_EQ(symlink("../tree/a", box.path("linked/sub").c_str()), 0);
    ASSERT_EQ(mkfifo(box.path("linked/pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink("tree/a", box.path("to_dir").c_str()), 0);
    ASSERT_EQ(symlink("tree/b", box.path("to_file").c_str()), 0);
    write_file(box.path("dos"), "a\r\n");
    write_file(box.path("unended"), "u");
    write_file(box.path("pre"), "preamble\n");
    // The blank line in the middle must be skipped as an empty entry.
    write_file(box.path("names"), "tree/b\n\ntree/a\n");
    // Zero-separated names with no final separator; without --null the whole is read as one name.
    write_file(box.path("names0"), "tree/b\0tree/Z"s);
    write_file(box.path("names-in-tree"), "a-b\nZ\n");
    for (const char* dir : {"vcs", "vcs/.git", "vcs/sub", "vcs/sub/.svn", "vcs/CVS"})
        ASSERT_EQ(mkdir(box.path(dir).c_str(), 0755), 0);
    // Each file again holds its own last name component, so expected members can be built the same
    // way.
    for (const char* name : {"vcs/.git/config", "vcs/.gitignore", "vcs/sub/.svn/entries", "vcs/sub/keep", "vcs/CVS/Root",
                             "vcs/sub/.hg"})
        write_file(box.path(name), std::string(std::strrchr(name, '/') + 1) + "\n");

    // Builds the expected members: a header of prefix plus name, then the name's last component
    // and a line feed. With no slash, rfind gives npos and npos + 1 is 0, so the whole name is
    // used: "a-b" holds "a-b\n".
    auto members = [](const std::string& prefix, std::vector<std::string> names) {
        std::string out;
        for (const std::string& name : names)
            out += "###" + prefix + name + "\n" + name.substr(name.rfind('/') + 1) + "\n";
        return out;
    };
    // Byte order of whole names: "Z" (0x5a) comes before every lowercase name, and "a-b" before
    // "a/c/deep" before "a0", since '-' is 0x2d, '/' is 0x2f and '0' is 0x30.
    const std::string tree = members("tree/", {"Z", "a-b", "a/c/deep", "a/x", "a0", "b"});
    const std::string end = "###EOF\n";
    // Refusal and skip messages for links in a walk share these endings, after the member's name.
    const std::string link = ": a symbolic link: links beneath a directory are not followed\n";
    const std::string skipped_link = ": skipped: a symbolic link: links beneath a directory are not followed\n";

    const struct {
        const char* what;
        std::vector<std::string> args;
        // Fed to bundle's standard input, for the cases that read a list with -T -.
        std::string input;
        // 0 on success; 1 when something was refused or could not be read.
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"a directory: every file beneath, in byte order of the whole names", {"tree"}, "", 0, tree + end, ""},
        {"a trailing slash doubles none", {"tree/"}, "", 0, tree + end, ""},
        {"trailing slashes", {"tree//"}, "", 0, tree + end, ""},
        {"a directory beneath", {"tree/a"}, "", 0, members("tree/a/", {"c/deep", "x"}) + end, ""},
        {"an empty directory and an empty list: a bundle without members", {"empty", "-T", "/dev/null"}, "", 0, end, ""},
        {"links met in a walk, and a FIFO, are refused",
         {"tree/b", "linked"},
         "",
         1,
         "",
         "bundle: linked/link" + link + "bundle: linked/pipe: not a regular file\nbundle: linked/sub" + link +
             refused_summary(3)},
        {"--skip-refused leaves them out",
         {"--skip-refused", "linked"},
         "",
         0,
         "###linked/real\nreal\n" + end,
         "bundle: linked/link" + skipped_link + "bundle: linked/pipe: skipped: not a regular file\nbundle: linked/sub" +
             skipped_link},
        {"operands that are links are followed",
         {"to_dir", "to_file"},
         "",
         0,
         members("to_dir/", {"c/deep", "x"}) + "###to_file\nb\n" + end,
         ""},
        {"-C: names as given", {"-C", "tree", ".", "b"}, "", 0, members("./", {"Z", "a-b", "a/c/deep", "a/x", "a0", "b"}) + "###b\nb\n" + end, ""},
        {"-C: the list and the preamble are taken from here",
         {"--directory=tree", "--preamble", "pre", "-T", "names-in-tree"},
         "",
         0,
         "preamble\n" + members("", {"a-b", "Z"}) + end,
         ""},
        {"-T in its place among the operands, empty entries left out",
         {"tree/Z", "-T", "names", "tree/b"},
         "",
         0,
         members("tree/", {"Z", "b", "a/c/deep", "a/x", "b"}) + end,
         ""},
        {"-T -", {"-T", "-"}, "to_file\ntree/a-b", 0, "###to_file\nb\n" + members("tree/", {"a-b"}) + end, ""},
        {"-T with CR LF lines, as Notepad saves them", {"-T", "-"}, "tree/b\r\n\r\ntree/Z\r", 0,
         members("tree/", {"b", "Z"}) + end, ""},
        {"--null", {"--null", "--files-from=names0"}, "", 0, members("tree/", {"b", "Z"}) + end, ""},
        {"-0 -T -", {"-0T", "-"}, "tree/b\0"s, 0, members("tree/", {"b"}) + end, ""},
        {"without --null a zero byte is part of the name",
         {"-T", "names0"},
         "",
         1,
         "",
         "bundle: tree/b\\x00tree/Z: refused: a zero byte in the name would cut it short\n" + refused_summary(1)},
        {"lists that cannot be read",
         {"tree/b", "-T", "nolist", "-T", "tree", "-T", "-"},
         std::string(9000, 'n'),
         1,
         "",
         "bundle: nolist: "s + std::strerror(ENOENT) + "\nbundle: tree: " + std::strerror(EISDIR) +
             "\nbundle: standard input:1: " + std::strerror(ENAMETOOLONG) + "\n"},
        {"options after operands",
         {"unended", "--add-final-newline", "tree/b", "--preamble", "pre"},
         "",
         0,
         "preamble\n###unended\nu\n###tree/b\nb\n" + end,
         "bundle: unended:1: the last line had no line feed; one was added\n"},
        {"--skip-refused: names, contents and kinds",
         {"tree/b", "dos", "a/../abs", "linked/pipe", "--skip-refused", "tree/Z"},
         "",
         0,
         members("tree/", {"b", "Z"}) + end,
         "bundle: dos:1: skipped: a carriage return would be dropped\n"
         "bundle: a/../abs: skipped: a \"..\" component would lead outside the folder it is unpacked into\n"
         "bundle: linked/pipe: skipped: not a regular file\n"},
        {"--skip-refused: a file that cannot be read still fails the run",
         {"--skip-refused", "tree/b", "missing", "dos"},
         "",
         1,
         "",
         "bundle: missing: "s + std::strerror(ENOENT) + "\nbundle: dos:1: skipped: a carriage return would be dropped\n"},
        {"--exclude: a folder at any depth is not walked", {"--exclude=a", "tree"}, "", 0,
         members("tree/", {"Z", "a-b", "a0", "b"}) + end, ""},
        {"--exclude: globs, and a slash anchors", {"--exclude=*0", "--exclude=tree/a/c", "--exclude=/b", "tree"}, "", 0,
         members("tree/", {"Z", "a-b", "a/x", "b"}) + end, ""},
        {"--exclude: ** across folders", {"--exclude=tree/**/deep", "--exclude=**/x", "tree"}, "", 0,
         members("tree/", {"Z", "a-b", "a0", "b"}) + end, ""},
        {"--exclude: a trailing slash for folders only", {"--exclude=c/", "--exclude=x/", "tree/a"}, "", 0,
         members("tree/a/", {"x"}) + end, ""},
        {"--exclude: operands and list entries too", {"--exclude=b", "tree/b", "-T", "names", "tree/Z"}, "", 0,
         members("tree/", {"a/c/deep", "a/x", "Z"}) + end, ""},
        {"--exclude: what it leaves out is not refused", {"--exclude=link", "--exclude=pipe", "--exclude=sub", "linked"},
         "", 0, "###linked/real\nreal\n" + end, ""},
        {"--exclude-vcs: their folders and files, not a project's ignore files", {"--exclude-vcs", "vcs"}, "", 0,
         "###vcs/.gitignore\n.gitignore\n###vcs/sub/keep\nkeep\n" + end, ""},
        {"a refused directory is reported once, not walked",
         {"--skip-refused", "tree/../tree", "tree/b"},
         "",
         0,
         members("tree/", {"b"}) + end,
         "bundle: tree/../tree: skipped: a \"..\" component would lead outside the folder it is unpacked into\n"},
        {"leading \"..\" components are dropped from names, and said once",
         {"../work/tree/b", "../work/tree/a", "tree/Z"},
         "",
         0,
         members("work/tree/", {"b", "a/c/deep", "a/x"}) + members("tree/", {"Z"}) + end,
         "bundle: member names are stored without their leading \"../\"\n"},
        {"every file left out: nothing written, and said",
         {"--skip-refused", "dos", "--exclude=Z", "tree/Z"},
         "",
         1,
         "",
         "bundle: dos:1: skipped: a carriage return would be dropped\n"
         "bundle: nothing was bundled: every file was left out; --crlf takes CR LF line ends as line ends\n"},
    };
    for (const auto& c : cases) {
        Result r = box.run_on(BUNDLE_PATH, c.input, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
}

// The bundle being written may stand in the directory walked, as with `bundle . > all.bundle`.
TEST(Bundle, ItsOwnOutputMetInAWalk)
{
    // Standard output is a file inside the walked folder, as with `bundle d > d/own.bundle`.
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
    write_file(box.path("d/a"), "a\n");
    const std::string own = box.path("d/own.bundle");
    // Each run truncates the file, so the walk always meets it empty, and its later content comes
    // from that run alone.
    auto to_own = [&] { dup2(open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1); };

    Result refused = box.run(BUNDLE_PATH, {.args = {"d"}, .in_child = to_own});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "bundle: d/own.bundle: is the standard output\n" + refused_summary(1));
    // A refused run writes nothing, so the file opened for output stays empty.
    EXPECT_EQ(read_file(own), "");

    Result skipped = box.run(BUNDLE_PATH, {.args = {"--skip-refused", "d"}, .in_child = to_own});
    EXPECT_EQ(skipped.status, 0);
    EXPECT_EQ(skipped.err, "bundle: d/own.bundle: skipped: is the standard output\n");
    // With --skip-refused, the output file is left out of its own bundle and the rest is written
    // into it.
    EXPECT_EQ(read_file(own), "###d/a\na\n###EOF\n");
}

// `bundle DIR` and unbundle in an empty folder give back the tree: its files, in its directories.
TEST(Bundle, DirectoryTreeBackThroughUnbundleIntoAnEmptyFolder)
{
    Sandbox box;
    // The source tree lives beside the sandbox's folder, not in it, so unbundle unpacks into a
    // folder that holds nothing.
    const std::string top = box.root() + "/from";
    Files originals{
        {"project/README", "Read me.\n"},
        {"project/empty", ""},
        {"project/src/main.c", "#include \"lib/util.h\"\nint main(void) { return 0; }\n"},
        {"project/src/lib/util.h", "#pragma once\n"},
        {"project/src/lib/with blank.txt", "## two\n\n"},
        {"project/docs/deep/er/notes.md", "# Notes\n"},
    };
    // "no files" is an empty folder. It holds no member, and only files are compared after the
    // round trip.
    for (const char* dir : {"", "/project", "/project/src", "/project/src/lib", "/project/docs", "/project/docs/deep",
                            "/project/docs/deep/er", "/project/no files"})
        ASSERT_EQ(mkdir((top + dir).c_str(), 0755), 0);
    for (const auto& [name, data] : originals)
        write_file(top + "/" + name, data);

    Result made = box.run(BUNDLE_PATH, {.args = {"project"}, .cwd = top});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // Confirms the unpack folder is empty before unbundle runs.
    ASSERT_TRUE(box.files().empty());
    Result back = box.run_on(UNBUNDLE_PATH, made.out);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err, "");
    // Every file, including the empty one and the one whose name has a space, comes back in its
    // folders.
    EXPECT_EQ(box.files(), originals);
}

// The contents of `name` beneath `dir`, reached one component at a time, so that a path longer
// than the system takes whole can still be read; "" when it cannot be.
std::string read_beneath(const std::string& dir, const std::string& name)
{
    // Each folder is opened relative to the one before it, so no single path passed to the system
    // grows longer than one component. For "a/b/c", "a" and then "b" are opened as folders, and
    // "c" as the file.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t start = 0, slash; fd >= 0 && (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
        // The old descriptor is closed whether or not the next open worked. A failure leaves fd at
        // -1 and ends the loop.
        int next = openat(fd, name.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    // A folder on the way that cannot be opened gives "".
    if (fd < 0)
        return "";
    // With no slash in name, rfind gives npos and npos + 1 is 0, so the whole name is opened in
    // dir.
    int file = openat(fd, name.substr(name.rfind('/') + 1).c_str(), O_RDONLY | O_CLOEXEC);
    close(fd);
    std::string data;
    char buf[4096];
    // Reads until end of file or an error. A file that cannot be opened gives "", the same as an
    // empty one.
    for (ssize_t n; file >= 0 && (n = read(file, buf, sizeof buf)) > 0;)
        data.append(buf, static_cast<std::size_t>(n));
    if (file >= 0)
        close(file);
    return data;
}

// A name far deeper than a path the system takes whole (25 folders of 200 bytes) fits a header line:
// bundle writes it, so unbundle lists and unpacks it, in every build, and bundle takes it back.
TEST(Bundle, DeepPathsMakeTheRoundTrip)
{
    std::string folders;
    // Each folder is 199 copies of one letter plus a slash: 200 bytes, 5000 in all.
    for (int i = 0; i < 25; ++i)
        folders += std::string(199, static_cast<char>('a' + i)) + "/";
    // The names must be longer than a path the system takes whole, or the test would prove nothing
    // about depth.
    ASSERT_GT(folders.size(), 4096u);
    // Two members: "file" and "z/other" beneath the same deep folders. Since 'f' sorts before 'z',
    // this is also the order bundle walks them in.
    const std::string bundle = "###deep/" + folders + "file\ndeep\n###deep/" + folders + "z/other\nz\n###EOF\n";

    Sandbox box;
    // -t only lists the member names, one per line, without unpacking.
    Result listed = box.run_on(UNBUNDLE_PATH, bundle, {.args = {"-t"}});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "deep/" + folders + "file\ndeep/" + folders + "z/other\n");
    Result unpacked = box.run_on(UNBUNDLE_PATH, bundle);
    EXPECT_EQ(unpacked.status, 0);
    EXPECT_EQ(unpacked.err, "");
    // The unpacked files are read one component at a time, because their full paths are too long
    // to open whole.
    EXPECT_EQ(read_beneath(box.dir(), "deep/" + folders + "file"), "deep\n");
    EXPECT_EQ(read_beneath(box.dir(), "deep/" + folders + "z/other"), "z\n");

    Result made = box.run(BUNDLE_PATH, {.args = {"deep"}});
    EXPECT_EQ(made.status, 0) << made.err;
    // Bundling the unpacked folder again must give back exactly the bundle it came from.
    EXPECT_EQ(made.out, bundle);
}

// --crlf carries CR LF files as text: unbundle gives them back with the line ends it writes
// (--eol=crlf: the same bytes). A CR anywhere else is still refused; --no-crlf, the default here,
// refuses them all.
TEST(Bundle, CrlfCarriesCrLfFilesAsText)
{
    Sandbox box;
    write_file(box.path("dos.txt"), "one\r\ntwo\r\n");
    write_file(box.path("mixed.txt"), "a\r\nb\n");
    write_file(box.path("lone"), "a\rb\n");
    Result exact = box.run(BUNDLE_PATH, {.args = {"dos.txt"}});
    EXPECT_EQ(exact.status, 1);
    // A prefix test: the carriage-return message comes first, and the refusal summary follows it.
    EXPECT_EQ(exact.err.rfind("bundle: dos.txt:1: a carriage return would be dropped\n", 0), 0u) << exact.err;
    Result made = box.run(BUNDLE_PATH, {.args = {"--crlf", "dos.txt", "mixed.txt"}});
    ASSERT_EQ(made.status, 0) << made.err;
    // With --crlf, CR LF line ends pass unchanged, and a file with both kinds of line end is taken
    // too.
    EXPECT_EQ(made.out, "###dos.txt\none\r\ntwo\r\n###mixed.txt\na\r\nb\n###EOF\n");
    Result lone = box.run(BUNDLE_PATH, {.args = {"--crlf", "lone"}});
    EXPECT_EQ(lone.status, 1);
    // Under --crlf, a CR that no line feed follows gets a message of its own.
    EXPECT_EQ(lone.err.rfind("bundle: lone:1: a carriage return that no line feed follows would be dropped\n", 0), 0u)
        << lone.err;
    // When both options are given, the last one decides, so "dos.txt" is refused again.
    EXPECT_EQ(box.run(BUNDLE_PATH, {.args = {"--crlf", "--no-crlf", "dos.txt"}}).status, 1) << "the last one wins";

    ASSERT_EQ(mkdir(box.path("copy").c_str(), 0755), 0);
    // --eol=crlf writes every line end as CR LF. "dos.txt" comes back the same, while "mixed.txt"
    // gains a CR on its LF-only line.
    Result back = box.run_on(UNBUNDLE_PATH, made.out, {.args = {"--eol=crlf", "-C", "copy"}});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(files_under(box.path("copy")), (Files{{"dos.txt", "one\r\ntwo\r\n"}, {"mixed.txt", "a\r\nb\r\n"}}));
}

// -o FILE: the bundle is written beside FILE and takes its name only when whole. FILE itself,
// met in a walk, is left out by what it is, not by its name.
TEST(Bundle, OutputFileTakesItsNameOnlyWhenWhole)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
    write_file(box.path("d/a"), "a\n");
    // The old FILE's mode, 0640, must survive each run, replaced or not.
    write_file(box.path("d/all.bundle"), "old\n", 0640);
    write_file(box.path("unended"), "u");
    ASSERT_EQ(symlink("d/all.bundle", box.path("alias").c_str()), 0);
    const std::string whole = "###d/a\na\n###EOF\n";

    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        // Each case's expected content of d/all.bundle after the run: the new bundle, or "old\n"
        // when the run wrote nothing there.
        std::string bundle;  // what d/all.bundle then holds
        std::string err;
        // Only the "-" case expects the bundle on standard output.
        std::string out = "";
    } cases[] = {
        {"the old FILE in the tree is left out", {"-o", "d/all.bundle", "d"}, 0, whole, ""},
        {"and so it is when it holds a bundle, which would be refused", {"--output=d/all.bundle", "d"}, 0, whole, ""},
        {"a refused run leaves FILE as it was", {"-o", "d/all.bundle", "unended", "d"}, 1, "old\n",
         "bundle: unended:1: the last line has no line feed and would gain one (--add-final-newline accepts this)\n" +
             refused_summary(1)},
        {"FILE named is refused", {"-o", "d/all.bundle", "d/all.bundle"}, 1, "old\n",
         "bundle: d/all.bundle: is the file the bundle is written to\n" + refused_summary(1)},
        {"so is a link to it", {"-o", "d/all.bundle", "alias"}, 1, "old\n",
         "bundle: alias: is the file the bundle is written to\n" + refused_summary(1)},
        {"\"-\" is standard output", {"-o", "-", "--exclude=all.bundle", "d"}, 0, "old\n", "", whole},
    };
    for (const auto& c : cases) {
        // FILE is reset before each case, so each case starts from the same "old\n" at mode 0640.
        write_file(box.path("d/all.bundle"), "old\n", 0640);
        Result r = box.run(BUNDLE_PATH, {.args = c.args});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        // Comparing the whole sandbox shows that no temporary file was left beside FILE. The link
        // is listed by its target.
        EXPECT_EQ(box.files(), (Files{{"d/a", "a\n"}, {"d/all.bundle", c.bundle}, {"alias", "-> d/all.bundle"},
                                      {"unended", "u"}}))
            << c.what << ": FILE, or something left beside it";
        EXPECT_EQ(mode_of(box.path("d/all.bundle")), 0640u) << c.what << ": a file replaced keeps its bits";
    }

    // The new file goes just outside the sandbox's folder. With umask 027, 0666 & ~027 gives 0640.
    Result fresh = box.run(BUNDLE_PATH, {.args = {"-o", "../new.bundle", "d/a"}, .in_child = [] { umask(027); }});
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(read_file(box.root() + "/new.bundle"), whole);
    EXPECT_EQ(mode_of(box.root() + "/new.bundle"), 0640u) << "a new file: 0666 less the umask";
}

// A hard link of FILE met in the walk is the bundle's own file too: left out, but said, as the
// user may not know it for the same file; and a run that leaves every file out writes no FILE.
TEST(Bundle, OutputFileUnderAnotherNameIsSaid)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("src").c_str(), 0755), 0);
    write_file(box.path("out.bundle"), "old\n");
    write_file(box.path("src/b.txt"), "b\n");
    // src/a.txt and out.bundle are hard links of one file, so the walk meets FILE under another
    // name.
    ASSERT_EQ(link(box.path("out.bundle").c_str(), box.path("src/a.txt").c_str()), 0);
    Result r = box.run(BUNDLE_PATH, {.args = {"-o", "out.bundle", "src"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "bundle: src/a.txt: left out: it is out.bundle (a hard link of it), which the bundle replaces\n");
    // The hard link is left out, and the bundle holds only src/b.txt.
    EXPECT_EQ(read_file(box.path("out.bundle")), "###src/b.txt\nb\n###EOF\n");

    write_file(box.path("out.bundle"), "old\n");
    // The first run put a new file in out.bundle's place, so the link is made again to make
    // src/a.txt the same file once more.
    ASSERT_EQ(unlink(box.path("src/a.txt").c_str()), 0);
    ASSERT_EQ(link(box.path("out.bundle").c_str(), box.path("src/a.txt").c_str()), 0);
    // With b.txt excluded and a.txt left out, nothing remains to bundle.
    Result none = box.run(BUNDLE_PATH, {.args = {"-o", "out.bundle", "--exclude=b.txt", "src"}});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "bundle: src/a.txt: left out: it is out.bundle (a hard link of it), which the bundle replaces\n"
                        "bundle: nothing was bundled: every file was left out; out.bundle was left as it was\n");
    // A run that bundles nothing leaves FILE as it was.
    EXPECT_EQ(read_file(box.path("out.bundle")), "old\n");
}

// Lines that begin with "###", or with ">"s and then "###", travel quoted and come back as they
// were, through extraction, -O and -tv alike; --no-quote refuses them instead.
TEST(Bundle, QuotedLinesComeBackThroughUnbundle)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("docs").c_str(), 0755), 0);
    // Each file mixes lines that need quoting with ones that do not: "> ###" has a space before
    // the hashes, so it is not a marker line and stays as it is.
    const Files files{
        {"docs/README.md", "# Title\n### Usage\n\n>###x\n> ###\n>>>###y\n###EOF\n"},
        {"docs/only.md", "###\n>###\n"},
        {"docs/plain.txt", "nothing to quote\n>#\n"},
        {"docs/crlf.md", "### a\r\n>### b\r\n"},
    };
    for (const auto& [name, data] : files)
        write_file(box.path(name), data);
    Result made = box.run(BUNDLE_PATH, {.args = {"--crlf", "docs"}});
    ASSERT_EQ(made.status, 0) << made.err;
    // One ">" is added to each line that begins with ">"s and then "###": ">>>###y" becomes
    // ">>>>###y". Members are in byte order, so "README.md" (uppercase 'R') comes first.
    EXPECT_EQ(made.out, DECLARATION + "###docs/README.md\n# Title\n>### Usage\n\n>>###x\n> ###\n>>>>###y\n>###EOF\n"
                                      "###docs/crlf.md\n>### a\r\n>>### b\r\n###docs/only.md\n>###\n>>###\n"
                                      "###docs/plain.txt\nnothing to quote\n>#\n###EOF\n");

    Sandbox copy;
    // A second sandbox, so that the unpacked files do not meet the originals.
    ASSERT_EQ(mkdir(copy.path("docs").c_str(), 0755), 0);
    // --eol=crlf turns every line end to CR LF, so only crlf.md, already CR LF, is compared with
    // its original.
    Result back = copy.run_on(UNBUNDLE_PATH, made.out, {.args = {"--eol=crlf", "-"}});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(read_file(copy.path("docs/crlf.md")), files.at("docs/crlf.md"));
    // -O writes the named members to standard output, unquoted and with LF line ends, in the order
    // asked.
    Result lf = copy.run_on(UNBUNDLE_PATH, made.out, {.args = {"-O", "-f", "-", "docs/README.md", "docs/only.md"}});
    EXPECT_EQ(lf.out, files.at("docs/README.md") + files.at("docs/only.md"));
    Result listed = copy.run_on(UNBUNDLE_PATH, made.out, {.args = {"-tv", "-f", "-", "docs/only.md"}});
    // Counts are for the unquoted file: 2 lines and 9 bytes ("###\n" and ">###\n"), not the 11
    // bytes the bundle carries.
    EXPECT_EQ(listed.out, "2\t9\tdocs/only.md\n");
    // -d compares the bundle with the files on disk. only.md was unpacked with CR LF, so the
    // comparison uses --eol=crlf too.
    Result compared = copy.run_on(UNBUNDLE_PATH, made.out, {.args = {"-d", "--eol=crlf", "-f", "-", "docs/crlf.md", "docs/only.md"}});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    EXPECT_EQ(compared.out, "") << "the files unpacked are what the bundle holds, once unquoted";

    Result plain = box.run(BUNDLE_PATH, {.args = {"docs/plain.txt"}});
    // Without a line that needs quoting, no declaration is written.
    EXPECT_EQ(plain.out, "###docs/plain.txt\nnothing to quote\n>#\n###EOF\n") << "nothing quoted, nothing declared";
    // --no-quote refuses only.md's first line, while plain.txt alone would have passed.
    Result unquoted = box.run(BUNDLE_PATH, {.args = {"--no-quote", "docs/plain.txt", "docs/only.md"}});
    EXPECT_EQ(unquoted.status, 1);
    EXPECT_EQ(unquoted.err, "bundle: docs/only.md:1: a line that begins with \"###\" would start a new member (bundle "
                            "quotes it without --no-quote)\n" + refused_summary(1));
    // Under --no-quote, ">###" is written as it is, since it does not begin with "###".
    write_file(box.path("docs/only.md"), ">###\n");
    Result as_they_stand = box.run(BUNDLE_PATH, {.args = {"--no-quote", "docs/only.md"}});
    EXPECT_EQ(as_they_stand.status, 0);
    EXPECT_EQ(as_they_stand.out, "###docs/only.md\n>###\n###EOF\n");
}

// The preamble's own lines are quoted too; a byte order mark that begins it is left out, as
// unbundle would drop it and read the line after it as a header; under --no-quote, a preamble
// that holds the declaration is refused, and --chat ends the preamble with the declaration.
TEST(Bundle, PreambleMarksAndDeclarations)
{
    Sandbox box;
    write_file(box.path("a.c"), "int a;\n");
    // A byte order mark before a "###" line: bundle drops the mark and quotes the line.
    write_file(box.path("marked"), "\xEF\xBB\xBF### Install\nrun it\n");
    write_file(box.path("declares"), "x\n" + DECLARATION);
    write_file(box.path("quoting"), "### Heading\n");
    Result marked = box.run(BUNDLE_PATH, {.args = {"--crlf", "--preamble", "marked", "a.c"}});
    EXPECT_EQ(marked.status, 0) << marked.err;
    EXPECT_EQ(marked.out, ">### Install\nrun it\n" + DECLARATION + "###a.c\nint a;\n###EOF\n");
    // unbundle lists only a.c, so the quoted preamble line was not read as a header.
    Result listed = box.run_on(UNBUNDLE_PATH, marked.out, {.args = {"-t"}});
    EXPECT_EQ(listed.out, "a.c\n");

    Result declares = box.run(BUNDLE_PATH, {.args = {"--preamble", "declares", "a.c"}});
    EXPECT_EQ(declares.status, 0);
    // The preamble's last line already is the declaration. Nothing in it needs quoting, so the
    // output is the preamble unchanged, with the declaration once.
    EXPECT_EQ(declares.out, "x\n" + DECLARATION + "###a.c\nint a;\n###EOF\n");
    Result refused = box.run(BUNDLE_PATH, {.args = {"--no-quote", "--preamble", "declares", "a.c"}});
    EXPECT_EQ(refused.status, 1);
    // This refusal is printed with no summary line after it.
    EXPECT_EQ(refused.err, "bundle: declares: refused: holds the line that declares quoting, which --no-quote leaves out\n");

    Result chat = box.run(BUNDLE_PATH, {.args = {"--chat", "--preamble", "quoting", "a.c"}});
    EXPECT_EQ(chat.status, 0);
    // The preamble's own "###" line is quoted before the chat text begins.
    ASSERT_TRUE(chat.out.starts_with(">### Heading\nThe files below are in the bundle format.")) << chat.out;
    EXPECT_TRUE(chat.out.ends_with("as it stands, before the first file:\n" + DECLARATION + "###a.c\nint a;\n###EOF\n"))
        << chat.out;
    // unbundle still finds only a.c after the chat text and the declaration.
    Result answer = box.run_on(UNBUNDLE_PATH, chat.out, {.args = {"-t"}});
    EXPECT_EQ(answer.out, "a.c\n");
}

// Names as tar stores them: a leading "/" is dropped, said once however many names lose it.
TEST(Bundle, AbsoluteNamesStoredWithoutTheirLeadingSlash)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("d").c_str(), 0755), 0);
    write_file(box.path("d/a"), "a\n");
    write_file(box.path("d/b"), "b\n");
    const std::string dir = box.path("d");
    // The stored form is the absolute path without its first "/".
    const std::string stored(dir.begin() + 1, dir.end());
    // The second operand begins with "//" and names d/a a second time.
    Result r = box.run(BUNDLE_PATH, {.args = {dir, "/" + dir + "/a"}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The walk of d gives a and b, then the operand gives a again, each under its stored name.
    const std::string want = "###" + stored + "/a\na\n###" + stored + "/b\nb\n###" + stored + "/a\na\n###EOF\n";
    EXPECT_EQ(r.out, want);
    // One message for each leading form dropped, "/" and "//", not one for each name.
    EXPECT_EQ(r.err, "bundle: member names are stored without their leading \"/\"\n"
                     "bundle: member names are stored without their leading \"//\"\n");
}

// -o naming a pipe (or a device: /dev/null) writes into it, as to standard output: replacing it by
// a file would, run by root against /dev/null, leave the system without its null device.
TEST(Bundle, OutputToAPipeIsWrittenIntoIt)
{
    Sandbox box;
    write_file(box.path("a"), "a\n");
    ASSERT_EQ(mkfifo(box.path("pipe").c_str(), 0644), 0);
    // Open for reading first, without waiting, so that bundle's open finds a reader, and the
    // pipe's buffer holds the little it writes; a pipe replaced by a file gives nothing here.
    int reader = open(box.path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Result r = box.run(BUNDLE_PATH, {.args = {"-o", "pipe", "a"}});
    char buf[64];
    // read gives -1 when the pipe is empty, so the guard below makes that "".
    ssize_t n = read(reader, buf, sizeof buf);
    close(reader);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "###a\na\n###EOF\n");
    struct stat st {};
    // lstat shows that the FIFO itself is still there, not a file that took its place.
    ASSERT_EQ(lstat(box.path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
    // No temporary file was left beside the pipe.
    EXPECT_EQ(box.files(), (Files{{"a", "a\n"}})) << "nothing left beside it";
}

// With -o, bundle writes a file of its own until the bundle is whole: whatever signal ends the run
// first removes it, as unbundle's member files are removed, and FILE stays as it was.
TEST(Bundle, EverySignalThatEndsTheRunRemovesTheOutputFile)
{
    // Each signal that ends the run gets a sandbox of its own.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM}) {
        Sandbox box;
        write_file(box.path("a"), "a\n");
        write_file(box.path("all.bundle"), "old\n");
        // The list comes from a pipe that stays open: the run waits there, its file begun.
        Child run = box.start(BUNDLE_PATH, {.args = {"-o", "all.bundle", "-T", "-"},
                                            .in_child = [] {
                                                // With no core file allowed, SIGQUIT cannot leave
                                                // one in the sandbox to upset the comparison of
                                                // files.
                                                rlimit no_core{0, 0};
                                                setrlimit(RLIMIT_CORE, &no_core);
                                            },
                                            .pipe_input = true});
        // One name is sent and the pipe stays open, so bundle waits for more names with its output
        // file already begun.
        ASSERT_TRUE(run.feed("a\n"));
        // The signal is sent only once the helper sees the process writing, so that the output
        // file exists.
        ASSERT_TRUE(wait_until([&] { return writing_member(run.pid()); })) << strsignal(sig);
        ASSERT_EQ(kill(run.pid(), sig), 0);
        Result r = run.wait();
        // The run must end by the signal itself, not exit with a status.
        EXPECT_EQ(r.signal, sig) << strsignal(sig);
        // all.bundle keeps its old content, and no temporary file remains.
        EXPECT_EQ(box.files(), (Files{{"a", "a\n"}, {"all.bundle", "old\n"}})) << strsignal(sig);
    }
}

// A reader that goes away never stops bundle: what it writes is written in full, and the exit
// status is 1.
TEST(Bundle, AReaderThatGoesAwayStopsNothing)
{
    Sandbox box;
    write_file(box.path("unended"), "u");
    write_file(box.path("a"), "a\n");
    // Makes a child hook that puts on fd the write end of a pipe whose read end is closed, so
    // every write there fails with EPIPE. If any step fails, the child exits with 126.
    auto gone = [](int fd) {
        return [fd] {
            int ends[2];
            if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], fd) != fd)
                _exit(126);
        };
    };
    // As in `bundle ... 2>&1 >out | head -1`: the messages' reader has left.
    Result messages = box.run(BUNDLE_PATH, {.args = {"--add-final-newline", "unended", "a"}, .in_child = gone(2)});
    // No signal: SIGPIPE does not end bundle, and its exit status carries the lost message.
    EXPECT_EQ(messages.signal, 0);
    EXPECT_EQ(messages.status, 1);
    // The bundle on standard output is whole although the warning could not be written.
    EXPECT_EQ(messages.out, "###unended\nu\n###a\na\n###EOF\n");

    Result written = box.run(BUNDLE_PATH, {.args = {"-o", "all.bundle", "--add-final-newline", "unended", "a"},
                                           .in_child = gone(2)});
    EXPECT_EQ(written.status, 1);
    // With -o, the file still gets the whole bundle while the run fails.
    EXPECT_EQ(read_file(box.path("all.bundle")), "###unended\nu\n###a\na\n###EOF\n");

    Result output = box.run(BUNDLE_PATH, {.args = {"a"}, .in_child = gone(1)});
    EXPECT_EQ(output.signal, 0);
    EXPECT_EQ(output.status, 1);
    // A failed write to standard output is reported on standard error, which still works here.
    EXPECT_EQ(output.err, "bundle: standard output: "s + std::strerror(EPIPE) + "\n");
}

TEST(Bundle, BashCompletesOptionsAndNames)
{
    Sandbox box;
    ASSERT_EQ(mkdir(box.path("bdir").c_str(), 0755), 0);
    write_file(box.path("b.txt"), "b\n");
    const struct {
        std::string words;
        int word;
        // Sorted, so the comparison does not depend on the order bash gives.
        std::vector<std::string> candidates;  // sorted
    } cases[] = {
        {"bundle --exc", 1, {"--exclude-vcs", "--exclude-vcs-ignores", "--exclude="}},
        {"bundle --exclude-vcs-", 1, {"--exclude-vcs-ignores"}},
        {"bundle --o", 1, {"--output="}},
        {"bundle --cr", 1, {"--crlf"}},
        {"bundle --n", 1, {"--no-crlf", "--no-quote", "--null"}},
        {"bundle -o b", 2, {"b.txt", "bdir"}},
        {"bundle --output = b", 3, {"b.txt", "bdir"}},
        {"bundle -T b", 2, {"b.txt", "bdir"}},
        {"bundle --preamble b", 2, {"b.txt", "bdir"}},
        {"bundle -C b", 2, {"bdir"}},
        {"bundle --exclude = b", 3, {}},
        {"bundle -0 b", 2, {"b.txt", "bdir"}},
    };
    // The words are given as bash splits them, with "=" a word of its own: "--output = b"
    // completes word 3. -C offers folders only, and --exclude offers no names.
    for (const auto& c : cases)
        EXPECT_EQ(bash_completes(box, COMPLETIONS_DIR "/bundle.bash", "_bundle", c.words, c.word), c.candidates)
            << c.words;
}

}  // namespace
