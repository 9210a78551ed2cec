// bundle --exclude-vcs-ignores, run as built: what a walk takes is what git leaves unignored, on
// generated trees and rule files, and rule files that cannot be used are reported while the walk
// goes on.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

using namespace test_support;

// git, found on PATH; "" when there is none.
std::string git_program()
{
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = folder + "/git";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// git as the test's own tool, with no configuration of the machine's or the user's: no global
// excludes file may take part.
Launch git_launch(const Sandbox& box, std::vector<std::string> args, const std::string& cwd)
{
    const std::string home = box.root();
    Launch launch{.args = std::move(args), .cwd = cwd};
    launch.in_child = [home] {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    };
    return launch;
}

// The names of the members of a bundle, in order.
std::vector<std::string> members(const std::string& bundle)
{
    std::vector<std::string> names;
    std::istringstream lines(bundle);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("###") && line != "###EOF")
            names.push_back(line.substr(3));
    }
    return names;
}

// A random tree of files and folders, with .gitignore files and .git/info/exclude holding random
// rules made of pieces that meet git's rules at their edges.
struct Tree {
    std::vector<std::string> folders;  // relative paths, parents first
    std::vector<std::string> files;
    std::string rules;                 // every rule file, for a failure's message
};

const char* const NAMES[] = {"a", "b", "ab", "x.o", "y.txt", "build", ".hidden", "#c", "!n", "[x]", "a b", "ba"};
const char* const PIECES[] = {"a",    "b",     "ab",   "*",     "?",   "**",       "a*",  "*.o", "*.txt",
                              "[ab]", "[!a]*", "build", "\\#c", "\\!n", "[[:alpha:]]*", "x.?", "a\\ b", "\\[x]",
                              "*b",   "b*",    "[a-b]", "[]a]", "a?",  "*[!.]*",   "\\*"};

std::string random_rule(std::mt19937& random)
{
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    if (chance(5))
        return "# a comment";
    if (chance(5))
        return "";
    std::string rule = chance(25) ? "!" : "";
    if (chance(20))
        rule += "/";
    const int count = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            rule += "/";
        rule += PIECES[random() % std::size(PIECES)];
    }
    if (chance(20))
        rule += "/";
    if (chance(10))
        rule += "  ";
    return rule;
}

// Now and then with CR LF line ends, or a byte order mark first, as some editors save them.
std::string random_rules(std::mt19937& random)
{
    const char* line_end = random() % 10 == 0 ? "\r\n" : "\n";
    std::string text = random() % 10 == 0 ? "\xEF\xBB\xBF" : "";
    const int count = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < count; ++i)
        text += random_rule(random) + line_end;
    return text;
}

Tree make_tree(std::mt19937& random, const std::string& top)
{
    Tree tree;
    std::vector<std::string> folders{""};
    const int count = 8 + static_cast<int>(random() % 16);
    for (int i = 0; i < count; ++i) {
        const std::string parent = folders[random() % folders.size()];
        const std::string name = parent + NAMES[random() % std::size(NAMES)];
        struct stat st{};
        if (lstat((top + "/" + name).c_str(), &st) == 0)
            continue;
        if (parent.size() < 12 && random() % 3 == 0) {
            EXPECT_EQ(mkdir((top + "/" + name).c_str(), 0755), 0) << name;
            folders.push_back(name + "/");
            tree.folders.push_back(name);
        } else {
            write_file(top + "/" + name, "x\n");
            tree.files.push_back(name);
        }
    }
    for (const std::string& folder : folders) {
        if (random() % 2 == 0)
            continue;
        const std::string name = folder + ".gitignore";
        const std::string rules = random_rules(random);
        write_file(top + "/" + name, rules);
        tree.files.push_back(name);
        tree.rules += "--- " + name + "\n" + rules;
    }
    if (random() % 2 == 0) {
        const std::string rules = random_rules(random);
        write_file(top + "/.git/info/exclude", rules);
        tree.rules += "--- .git/info/exclude\n" + rules;
    }
    return tree;
}

TEST(BundleIgnores, TakesWhatGitLeavesUnignored)
{
    const std::string git = git_program();
    ASSERT_NE(git, "") << "git is needed (scripts/ensure-deps --tests installs it)";
    Sandbox box;
    std::mt19937 random(24);
    for (int round = 0; round < 150; ++round) {
        const std::string top = box.path("t") + std::to_string(round);
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        Result init = box.run(git, git_launch(box, {"init", "-q"}, top));
        ASSERT_EQ(init.status, 0) << init.err;
        Tree tree = make_tree(random, top);
        // Named as well as met in the walk: named, it is taken whatever the rules say, and it
        // keeps the bundle from being empty.
        write_file(top + "/zz-named", "x\n");
        tree.files.push_back("zz-named");

        // What git ignores, asked path by path; a path beneath an ignored folder is not taken
        // whatever git says of it.
        std::string asked;
        for (const std::string& path : tree.folders)
            asked += path + '\0';
        for (const std::string& path : tree.files)
            asked += path + '\0';
        write_file(box.path("asked"), asked);
        Launch check = git_launch(box, {"check-ignore", "--no-index", "--stdin", "-z"}, top);
        check.stdin_path = box.path("asked");
        Result answer = box.run(git, check);
        ASSERT_TRUE(answer.status == 0 || answer.status == 1) << answer.err;
        std::set<std::string> ignored;
        std::istringstream said(answer.out);
        for (std::string path; std::getline(said, path, '\0');)
            ignored.insert(path);
        std::set<std::string> expected;
        for (const std::string& path : tree.files) {
            bool taken = !ignored.contains(path);
            for (std::size_t slash = path.find('/'); taken && slash != std::string::npos;
                 slash = path.find('/', slash + 1))
                taken = !ignored.contains(path.substr(0, slash));
            if (taken)
                expected.insert(path);
        }

        // From the top, and from a folder below it, where the rules above come from the way there
        // (--crlf: some rule files have CR LF line ends).
        Result made = box.run(BUNDLE_PATH, {.args = {"--crlf", "--exclude-vcs", "--exclude-vcs-ignores", ".", "zz-named"}, .cwd = top});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        std::vector<std::string> names = members(made.out);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "zz-named");
        names.pop_back();
        std::set<std::string> taken;
        for (const std::string& name : names)
            taken.insert(name.substr(2));  // "./"
        EXPECT_EQ(taken, expected) << "round " << round << ", rules:\n" << tree.rules;

        if (tree.folders.empty() || ignored.contains(tree.folders.front()))
            continue;
        const std::string& sub = tree.folders.front();
        Result part = box.run(BUNDLE_PATH, {.args = {"--crlf", "--exclude-vcs-ignores", sub, "zz-named"}, .cwd = top});
        ASSERT_EQ(part.status, 0) << part.err;
        std::set<std::string> part_expected{"zz-named"};
        for (const std::string& path : expected) {
            if (path.starts_with(sub + "/"))
                part_expected.insert(path);
        }
        names = members(part.out);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), part_expected)
            << "round " << round << ", walking " << sub << ", rules:\n" << tree.rules;
    }
}

}  // namespace

namespace {

TEST(BundleIgnores, RuleFilesThatCannotBeUsedAreReportedAndTheWalkGoesOn)
{
    Sandbox box;
    for (const char* folder : {"t", "t/.git", "t/.git/info", "t/fifo", "t/huge", "t/link", "t/locked"})
        ASSERT_EQ(mkdir(box.path(folder).c_str(), 0755), 0);
    // The rule files that cannot be used are ignored themselves, yet read all the same; the
    // rules around a bad one stand.
    write_file(box.path("t/.gitignore"), "/fifo/.gitignore\n[x\n*.o\n/huge/.gitignore\n/link/.gitignore\n/locked/.gitignore\n");
    write_file(box.path("t/.git/info/exclude"), "*.tmp\n");
    write_file(box.path("t/a.o"), "x\n");
    write_file(box.path("t/a.tmp"), "x\n");
    write_file(box.path("t/keep.c"), "x\n");
    ASSERT_EQ(mkfifo(box.path("t/fifo/.gitignore").c_str(), 0644), 0);
    std::string huge;
    while (huge.size() <= 1024 * 1024)
        huge += "y\n";
    write_file(box.path("t/huge/.gitignore"), huge);
    write_file(box.path("rules"), "y\n");
    ASSERT_EQ(symlink("../../rules", box.path("t/link/.gitignore").c_str()), 0);
    write_file(box.path("t/locked/.gitignore"), "y\n", 0);
    const bool can_lock = geteuid() != 0;  // root reads it all the same
    if (!can_lock)
        write_file(box.path("t/locked/.gitignore"), "", 0644);
    for (const char* folder : {"fifo", "huge", "link", "locked"})
        write_file(box.path("t/" + std::string(folder) + "/y"), "x\n");

    Result made = box.run(BUNDLE_PATH, {.args = {"--exclude-vcs", "--exclude-vcs-ignores", "t"}});
    std::string expected_err =
        "bundle: t/.gitignore:2: warning: a \"[\" has no \"]\": the rule is left out\n"
        "bundle: t/fifo/.gitignore: warning: not a regular file; its rules are not applied\n"
        "bundle: t/huge/.gitignore: warning: larger than 1 MiB; its rules are not applied\n"
        "bundle: t/link/.gitignore: warning: a symbolic link, not followed; its rules are not applied\n";
    if (can_lock)
        expected_err += "bundle: t/locked/.gitignore: warning: " + std::string(std::strerror(EACCES)) +
                        "; its rules are not applied\n";
    EXPECT_EQ(made.err, expected_err);
    EXPECT_EQ(made.status, 0);
    const std::vector<std::string> expected{"t/.gitignore", "t/fifo/y", "t/huge/y", "t/keep.c", "t/link/y",
                                            "t/locked/y"};
    EXPECT_EQ(members(made.out), expected);
}

TEST(BundleIgnores, WhatIsNamedIsTakenAndWalkedBeneath)
{
    Sandbox box;
    for (const char* folder : {"build", "src", "src/gen"})
        ASSERT_EQ(mkdir(box.path(folder).c_str(), 0755), 0);
    write_file(box.path(".gitignore"), "*.o\nbuild/\n/src/gen/\n");
    write_file(box.path("src/.gitignore"), "!keep.o\n");
    for (const char* file : {"a.o", "build/x", "build/y.o", "src/b.o", "src/c.c", "src/keep.o", "src/gen/g.c"})
        write_file(box.path(file), "x\n");
    write_file(box.path("list"), "a.o\nbuild\nsrc/gen\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> members;
    } cases[] = {
        // Named, a file is taken and a folder walked; beneath, the rules of the way there hold.
        {{"a.o", "build/x", "src"}, {"a.o", "build/x", "src/.gitignore", "src/c.c", "src/keep.o"}},
        {{"-T", "list"}, {"a.o", "build/x", "src/gen/g.c"}},
        {{"."}, {"./.gitignore", "./list", "./src/.gitignore", "./src/c.c", "./src/keep.o"}},
        {{"./src//"}, {"./src/.gitignore", "./src/c.c", "./src/keep.o"}},
        // Names start at -C's folder: the rules above it are not looked for.
        {{"-C", "src", "."}, {"./.gitignore", "./b.o", "./c.c", "./gen/g.c", "./keep.o"}},
    };
    for (const auto& one : cases) {
        std::vector<std::string> args{"--exclude-vcs-ignores"};
        args.insert(args.end(), one.args.begin(), one.args.end());
        Result made = box.run(BUNDLE_PATH, {.args = args});
        EXPECT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(members(made.out), one.members) << one.args.back();
    }
}

}  // namespace

namespace {

TEST(BundleIgnores, ARepositoryStartsItsOwnRules)
{
    Sandbox box;
    for (const char* folder : {"repo", "repo/.git", "repo/.git/info", "repo/sub", "wt", "plain"})
        ASSERT_EQ(mkdir(box.path(folder).c_str(), 0755), 0);
    write_file(box.path(".gitignore"), "*.o\n");
    write_file(box.path("repo/.git/info/exclude"), "*.tmp\n");
    write_file(box.path("repo/sub/.gitignore"), "!keep.tmp\n");
    write_file(box.path("wt/.git"), "gitdir: elsewhere\n");  // a worktree's
    for (const char* file : {"repo/a.o", "repo/b.tmp", "repo/sub/b.tmp", "repo/sub/keep.tmp", "wt/a.o", "plain/a.o",
                             "plain/c"})
        write_file(box.path(file), "x\n");
    Result made = box.run(BUNDLE_PATH, {.args = {"--exclude-vcs", "--exclude-vcs-ignores", "repo", "wt", "plain",
                                                 "repo/sub"}});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> expected{"repo/a.o",         "repo/sub/.gitignore", "repo/sub/keep.tmp", "wt/a.o",
                                            "plain/c",          "repo/sub/.gitignore", "repo/sub/keep.tmp"};
    EXPECT_EQ(members(made.out), expected);
}

}  // namespace

namespace {

TEST(BundleIgnores, ALinkIsMatchedAsAFile)
{
    Sandbox box;
    for (const char* folder : {"d", "t"})
        ASSERT_EQ(mkdir(box.path(folder).c_str(), 0755), 0);
    write_file(box.path("t/.gitignore"), "file-link\nfolder-link/\n");
    ASSERT_EQ(symlink("../t/.gitignore", box.path("t/file-link").c_str()), 0);
    ASSERT_EQ(symlink("../d", box.path("t/folder-link").c_str()), 0);
    // An ignored link is left out without a word; "folder-link/" names folders, and a link to
    // one is none, so it is met, and refused as any link beneath a folder is.
    Result made = box.run(BUNDLE_PATH, {.args = {"--exclude-vcs-ignores", "--skip-refused", "t"}});
    EXPECT_EQ(made.status, 0);
    EXPECT_EQ(made.err, "bundle: t/folder-link: skipped: a symbolic link: links beneath a directory are not followed\n");
    EXPECT_EQ(members(made.out), std::vector<std::string>{"t/.gitignore"});
}

}  // namespace
